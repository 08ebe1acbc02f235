#!/usr/bin/env python3
"""Rebuilding a 1 GB pack archive of which 30 % of the entries are shadowed
by later copies, with `kestrane-tool qar optimize` (the launcher's own
optimisation, which swaps the rebuild in on the disk), against `cp` of the
same file followed by `sync`. Goal: at most 2 times. The archive is made once
(qar create, then a merge of new copies of 30 % of its entries) and put back
from a saved copy before every round."""

import os
import random
import shutil
import sys

import benchlib


def content(folder, count, seed, size):
    rng = random.Random(seed)
    for i in range(count):
        with open(os.path.join(folder, f"item{i:05d}.dat"), "wb") as f:
            text = b"".join(b"<item id=\"%d\" kind=\"%d\"/>\n" % (rng.randrange(10**9), i)
                            for _ in range(size // 64))
            f.write(text[:size // 2] + os.urandom(size - size // 2))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = os.path.join(benchlib.WORK, "optimize")
    os.makedirs(work, exist_ok=True)
    pristine = os.path.join(work, "pristine.qar")
    pack = os.path.join(work, "data.qar")
    copy = os.path.join(work, "copy.qar")
    if not os.path.exists(pristine):
        entries, size = 1000, 1_400_000
        base = benchlib.fresh(os.path.join(work, "base"))
        content(base, entries, 1, size)
        benchlib.run([benchlib.TOOL, "qar", "create", pristine + ".part", base])
        newer = benchlib.fresh(os.path.join(work, "newer"))
        content(newer, entries * 3 // 10, 2, size)
        benchlib.run([benchlib.TOOL, "qar", "create", os.path.join(work, "newer.qar"), newer])
        benchlib.run([benchlib.TOOL, "qar", "merge", pristine + ".part",
                      os.path.join(work, "newer.qar")])
        os.rename(pristine + ".part", pristine)
        shutil.rmtree(base)
        shutil.rmtree(newer)
    print(f"pack archive {os.path.getsize(pristine) / 1e9:.2f} GB, 30 % of its entries shadowed")

    def optimize():
        shutil.copyfile(pristine, pack)
        benchlib.run(["sync"])
        return benchlib.run([benchlib.TOOL, "qar", "optimize", pack])

    def cp_sync():
        if os.path.exists(copy):
            os.remove(copy)
        benchlib.run(["sync"])
        wall, cpu, rss = benchlib.run(["sh", "-c", f"cp '{pristine}' '{copy}' && sync"])
        return wall, cpu, rss

    ratio, _, med = benchlib.compare("optimize vs cp + sync", optimize, cp_sync, rounds)
    print(f"  goal: at most 2 x: {'met' if ratio <= 2.0 else 'MISSED'}; "
          f"peak memory {med['ours'][2]:.1f} MiB")
    for p in (pack, copy):
        if os.path.exists(p):
            os.remove(p)


if __name__ == "__main__":
    main()
