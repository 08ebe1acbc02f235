#!/usr/bin/env python3
"""kestrane-tool zip extract against unzip -o -q of the same ~200 MB archive of
mixed files, side by side over several rounds. Goal: our median time at most
0.9 of unzip's, peak memory under 16 MB."""

import os
import random
import subprocess
import sys

import benchlib


def make_archive(path):
    if os.path.exists(path):
        return
    src = benchlib.fresh(os.path.join(benchlib.WORK, "extract-src"))
    rng = random.Random(1)
    words = [("".join(rng.choice("abcdefghij") for _ in range(rng.randint(3, 9)))) for _ in range(500)]
    for i in range(6):  # text, compresses well
        with open(os.path.join(src, f"text{i}.txt"), "w") as f:
            for _ in range(200000):
                f.write(" ".join(rng.choice(words) for _ in range(9)) + "\n")
    os.makedirs(os.path.join(src, "media"))
    for i in range(10):  # already compressed data
        with open(os.path.join(src, "media", f"blob{i}.bin"), "wb") as f:
            f.write(os.urandom(10 * 1024 * 1024))
    for d in range(40):  # many small files
        folder = os.path.join(src, "small", f"d{d}")
        os.makedirs(folder)
        for i in range(100):
            with open(os.path.join(folder, f"f{i}.dat"), "wb") as f:
                size = rng.randint(1000, 40000)
                f.write(bytes(rng.choice(b"abcdefgh \n") for _ in range(size // 4)) + os.urandom(size - size // 4))
    subprocess.run(["zip", "-q", "-r", path, "."], cwd=src, check=True)
    benchlib.drop_written(src)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    os.makedirs(benchlib.WORK, exist_ok=True)
    archive = os.path.join(benchlib.WORK, "extract.zip")
    make_archive(archive)
    print(f"archive: {os.path.getsize(archive) / 1e6:.1f} MB")
    out = os.path.join(benchlib.WORK, "extract-out")

    def ours():
        benchlib.drop_written(out)
        return benchlib.run([benchlib.TOOL, "zip", "extract", archive, out])

    def unzip():
        benchlib.drop_written(out)
        return benchlib.run(["unzip", "-o", "-q", archive, "-d", out])

    ratio, _, med = benchlib.compare("extract", ours, unzip, rounds)
    benchlib.drop_written(out)
    print(f"  goal: time ratio <= 0.9: {'met' if ratio <= 0.9 else 'MISSED'}; "
          f"peak memory < 16 MiB: {'met' if med['ours'][2] < 16 else 'MISSED'}")


if __name__ == "__main__":
    main()
