#!/usr/bin/env python3
"""Pack archives: reading every live entry of a ~200 MB pack archive through
CPakZip::GetFile against a minimal loop that only deciphers and inflates the
same entries from memory, in one libdeflate call each as the reader does (goal: at least 0.8 of its throughput), and writing
the same content with `kestrane-tool qar create` against a minimal zlib
level-6 deflate loop over the same bytes (goal: at least 0.9 of its
throughput). Also compares the whole-buffer library (libdeflate) with zlib on
the same entries: deflating at level 6 (time and compressed size) and
inflating every entry of the pack archive."""

import os
import random
import subprocess
import sys

import benchlib

HELPER = os.path.join(benchlib.BUILD, "bin", "kx-bench-pack")


def make_content(folder):
    if os.path.isdir(folder):
        return
    rng = random.Random(3)
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(2, 10))) for _ in range(2000)]
    for d in range(30):
        sub = os.path.join(folder, f"data{d}")
        os.makedirs(sub)
        for i in range(60):
            with open(os.path.join(sub, f"item{i}.xml"), "w") as f:
                n = rng.randint(2000, 150000)
                while n > 0:
                    line = "<item name=\"" + " ".join(rng.choice(words) for _ in range(6)) + "\"/>\n"
                    f.write(line)
                    n -= len(line)
        with open(os.path.join(sub, "texture.dds"), "wb") as f:
            f.write(os.urandom(1024 * 1024) + bytes(rng.getrandbits(3) for _ in range(1024 * 1024)))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    content = os.path.join(benchlib.WORK, "pack-src")
    make_content(content)
    size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(content) for f in fs)
    pack = os.path.join(benchlib.WORK, "bench.qar")
    if not os.path.exists(pack):
        benchlib.run([benchlib.TOOL, "qar", "create", pack, content])
    print(f"content: {size / 1e6:.1f} MB, pack archive: {os.path.getsize(pack) / 1e6:.1f} MB")

    read_ratio, _, _ = benchlib.compare(
        "read", lambda: benchlib.run([HELPER, "read", pack]),
        lambda: benchlib.run([HELPER, "minimal-read", pack, "libdeflate"]), rounds)
    out = os.path.join(benchlib.WORK, "bench-written.qar")
    write_ratio, _, write_med = benchlib.compare(
        "write", lambda: benchlib.run([benchlib.TOOL, "qar", "create", out, content]),
        lambda: benchlib.run([HELPER, "minimal-deflate", content]), rounds)
    written = os.path.getsize(out)
    os.remove(out)

    deflate_ratio, _, deflate_med = benchlib.compare(
        "deflate whole files: libdeflate level 6 / zlib level 6",
        lambda: benchlib.run([HELPER, "minimal-deflate", content, "libdeflate", "6"]),
        lambda: benchlib.run([HELPER, "minimal-deflate", content]), rounds)
    inflate_ratio, _, _ = benchlib.compare(
        "inflate every entry: libdeflate / zlib",
        lambda: benchlib.run([HELPER, "minimal-read", pack, "libdeflate"]),
        lambda: benchlib.run([HELPER, "minimal-read", pack]), rounds)
    sizes = {name: int(subprocess.check_output([HELPER, "minimal-deflate", content] + extra))
             for name, extra in (("zlib 6", []), ("libdeflate 6", ["libdeflate", "6"]))}
    print(f"  deflated bytes: zlib 6 {sizes['zlib 6']}, libdeflate 6 {sizes['libdeflate 6']} "
          f"({sizes['libdeflate 6'] / sizes['zlib 6']:.3f}); qar create wrote {written}")
    print(f"  libdeflate time vs zlib: deflate {deflate_ratio:.3f}, inflate {inflate_ratio:.3f}")
    # Entries up to 4 MiB are deflated by libdeflate, larger ones by zlib.
    print(f"  write throughput vs the libdeflate loop: "
          f"{deflate_med['ours'][0] / write_med['ours'][0]:.3f}")
    # Throughput is the inverse of time over the same bytes.
    print(f"  read throughput vs limit: {1 / read_ratio:.3f} (goal >= 0.8: {'met' if 1 / read_ratio >= 0.8 else 'MISSED'})")
    print(f"  write throughput vs zlib: {1 / write_ratio:.3f} (goal >= 0.9: {'met' if 1 / write_ratio >= 0.9 else 'MISSED'})")


if __name__ == "__main__":
    main()
