#!/usr/bin/env python3
"""Pack archives: reading every live entry of a ~200 MB pack archive through
CPakZip::GetFile against a minimal loop that only deciphers and inflates the
same entries from memory (goal: at least 0.8 of its throughput), and writing
the same content with `kestrane-tool qar create` against a minimal zlib
level-6 deflate loop over the same bytes (goal: at least 0.9 of its
throughput)."""

import os
import random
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
        lambda: benchlib.run([HELPER, "minimal-read", pack]), rounds)
    out = os.path.join(benchlib.WORK, "bench-written.qar")
    write_ratio, _, _ = benchlib.compare(
        "write", lambda: benchlib.run([benchlib.TOOL, "qar", "create", out, content]),
        lambda: benchlib.run([HELPER, "minimal-deflate", content]), rounds)
    os.remove(out)
    # Throughput is the inverse of time over the same bytes.
    print(f"  read throughput vs limit: {1 / read_ratio:.3f} (goal >= 0.8: {'met' if 1 / read_ratio >= 0.8 else 'MISSED'})")
    print(f"  write throughput vs zlib: {1 / write_ratio:.3f} (goal >= 0.9: {'met' if 1 / write_ratio >= 0.9 else 'MISSED'})")


if __name__ == "__main__":
    main()
