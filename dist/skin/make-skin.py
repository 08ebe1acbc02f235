#!/usr/bin/env python3
"""Draws the launcher's default skin: the window background, the button,
check box and progress bar images, and the label font (a copy of DejaVu Sans,
free, with its licence). Usage: make-skin.py RES_FOLDER

Sizes follow the window's layout at 1.5 pixels per dialog unit (566 x 506)."""

import os
import shutil
import struct
import subprocess
import sys
import zlib

W, H = 566, 506


def png(path, width, height, pixel):
    """Writes an RGBA PNG; pixel(x, y) gives (r, g, b, a)."""
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def bmp(path, width, height, pixel):
    """Writes a 24-bit BMP; pixel(x, y) gives (r, g, b)."""
    stride = (width * 3 + 3) & ~3
    data = b""
    for y in range(height - 1, -1, -1):
        row = b"".join(bytes(reversed(pixel(x, y)[:3])) for x in range(width))
        data += row + b"\x00" * (stride - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def button(base, width, height):
    """Normal, mouse-over and pressed images of a button, drawn at the
    control's own size: the frame lies on the first and last row and column."""
    for suffix, top, bottom, edge in (("", (64, 76, 54), (30, 36, 26), (150, 140, 60)),
                                      ("_over", (98, 114, 72), (50, 60, 38), (214, 196, 84)),
                                      ("_click", (26, 30, 22), (52, 62, 42), (214, 196, 84))):
        def pixel(x, y, top=top, bottom=bottom, edge=edge):
            if x in (0, width - 1) or y in (0, height - 1):
                return edge
            return mix(top, bottom, y / max(1, height - 1))
        bmp(f"{base}{suffix}.bmp", width, height, pixel)


def checkbox(base, size, checked):
    """A closed square with, when checked, a tick; drawn at its own size."""
    tick = [(3, 7), (4, 8), (5, 9), (6, 10), (7, 9), (8, 8), (9, 7), (10, 6), (11, 5)]
    for suffix, fill, edge in (("", (16, 18, 12), (170, 160, 70)), ("_over", (40, 44, 28), (230, 214, 96)),
                               ("_click", (8, 9, 6), (230, 214, 96))):
        def pixel(x, y, fill=fill, edge=edge):
            if x in (0, size - 1) or y in (0, size - 1):
                return edge + (255,)
            if checked and any(x == tx and ty - 1 <= y <= ty + 1 for tx, ty in tick):
                return (236, 220, 110, 255)
            return fill + (255,)
        png(f"{base}{suffix}.png", size, size, pixel)


# The band behind the labels, progress bars and buttons: dark enough that the
# labels' fixed colour (127, 127, 0) stands out at 4.5:1 or more.
BAND_TOP = 372
BAND = (8, 9, 7)


def main():
    res = sys.argv[1]
    os.makedirs(res, exist_ok=True)
    os.chdir(res)

    def background(x, y):
        if y >= BAND_TOP:
            # A thin gold rule divides the band from the picture above.
            return ((120, 104, 40) if y == BAND_TOP else BAND) + (255,)
        r, g, b = mix((22, 28, 20), (44, 50, 32), y / BAND_TOP)
        # A soft glow behind the game's name, left of the notice.
        d = ((x - 92) ** 2 + (y - 150) ** 2) ** 0.5
        if d < 120:
            r, g, b = mix((r, g, b), (72, 70, 38), (1 - d / 120) * 0.6)
        return (r, g, b, 255)

    png("background.png", W, H, background)
    bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
    regular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    # The game's name and a kestrel's wing on the left of the notice.
    subprocess.run(["convert", "background.png",
                    "-fill", "#c8b250", "-stroke", "none",
                    "-draw", "polygon 92,70 150,112 118,118 140,150 96,132 92,160 88,132 44,150 66,118 34,112",
                    "-fill", "#e6d27a", "-draw", "polygon 92,86 112,116 92,128 72,116",
                    "-font", bold, "-pointsize", "26", "-fill", "#e6d27a",
                    "-gravity", "NorthWest", "-annotate", "+16+196", "KESTRANE",
                    "-font", regular, "-pointsize", "13", "-fill", "#a89c64",
                    "-annotate", "+50+236", "LAUNCHER",
                    "-quality", "92", "background.jpg"], check=True)
    os.remove("background.png")
    # Controls at 1.5 pixels per dialog unit.
    button("close_button", 72, 29)
    button("option_button", 78, 29)
    button("gamestart_button", 153, 57)
    # The two check boxes differ in size (17 x 18 and 15 x 16): images that fit
    # both are drawn unscaled.
    checkbox("checkBox", 15, False)
    checkbox("checkBoxChecked", 15, True)
    bmp("progBarPatchProcess.bmp", 318, 11,
        lambda x, y: (70, 66, 36) if x in (0, 317) or y in (0, 10) else (20, 22, 16))
    bmp("progBarPatchProcess2.bmp", 318, 11, lambda x, y: mix((200, 180, 60), (120, 100, 20), y / 10))
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    shutil.copy(font, "2002.ttf")
    licence = "/usr/share/doc/fonts-dejavu-core/copyright"
    if os.path.exists(licence):
        shutil.copy(licence, "2002.ttf.LICENSE")


if __name__ == "__main__":
    main()
