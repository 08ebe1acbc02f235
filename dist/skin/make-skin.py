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
    """Normal, mouse-over and pressed images of a rounded button."""
    for suffix, top, bottom in (("", (70, 84, 60), (38, 46, 32)), ("_over", (96, 112, 74), (52, 62, 40)),
                                ("_click", (34, 40, 28), (62, 74, 50))):
        def pixel(x, y, top=top, bottom=bottom):
            edge = x in (0, width - 1) or y in (0, height - 1)
            return (150, 140, 60) if edge else mix(top, bottom, y / max(1, height - 1))
        bmp(f"{base}{suffix}.bmp", width, height, pixel)


def checkbox(base, size, checked):
    for suffix, fill in (("", (40, 44, 30)), ("_over", (64, 70, 44)), ("_click", (24, 26, 18))):
        def pixel(x, y, fill=fill):
            if x in (0, size - 1) or y in (0, size - 1):
                return (170, 160, 70, 255)
            c = size / 2
            if checked and abs(x - c) + abs(y - c) < size / 3:
                return (210, 200, 90, 255)
            return fill + (255,)
        png(f"{base}{suffix}.png", size, size, pixel)


def main():
    res = sys.argv[1]
    os.makedirs(res, exist_ok=True)
    os.chdir(res)

    def background(x, y):
        t = y / H
        r, g, b = mix((24, 30, 22), (58, 64, 40), t)
        # A lighter band behind the progress bars and buttons.
        if y > 370:
            r, g, b = mix((r, g, b), (80, 84, 56), 0.4)
        return (r, g, b, 255)

    png("background.png", W, H, background)
    subprocess.run(["convert", "background.png", "-quality", "90", "background.jpg"], check=True)
    os.remove("background.png")
    # Controls at 1.5 pixels per dialog unit.
    button("close_button", 72, 29)
    button("option_button", 78, 29)
    button("gamestart_button", 153, 57)
    checkbox("checkBox", 17, False)
    checkbox("checkBoxChecked", 17, True)
    bmp("progBarPatchProcess.bmp", 318, 11, lambda x, y: (20, 22, 16))
    bmp("progBarPatchProcess2.bmp", 318, 11, lambda x, y: mix((200, 180, 60), (120, 100, 20), y / 10))
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    shutil.copy(font, "2002.ttf")
    licence = "/usr/share/doc/fonts-dejavu-core/copyright"
    if os.path.exists(licence):
        shutil.copy(licence, "2002.ttf.LICENSE")


if __name__ == "__main__":
    main()
