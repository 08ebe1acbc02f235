#!/usr/bin/env python3
"""Building a patch between two ~500 MB installation trees that differ in 5 %
of their files and pack entries, against `zip -r -q` of just the changed
files. Goal: at most 1.2 times that time, memory under 64 MB. The second
comparison gives mkpatch the previous revision's release table, as a
publisher's server folder holds it: OLD is not read. Goal: at most 1.1 times."""

import os
import random
import shutil
import subprocess
import sys

import benchlib


def make_trees(work):
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    changed = os.path.join(work, "changed")
    if os.path.isdir(new):
        return old, new, changed
    rng = random.Random(11)
    words = [("".join(rng.choice("abcdefghij") for _ in range(rng.randint(3, 9)))).encode() for _ in range(400)]
    benchlib.fresh(old)
    for i in range(300):  # 300 files of ~1 MB: half text, half incompressible
        folder = os.path.join(old, "data", f"d{i % 20}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.bin"), "wb") as f:
            if i % 2:
                f.write(os.urandom(1 << 20))
            else:
                f.write(b"\n".join(b" ".join(rng.choice(words) for _ in range(10)) for _ in range(16000)))
    for p in range(2):  # two pack archives of ~100 MB of content each
        content = benchlib.fresh(os.path.join(work, f"pack{p}-old"))
        for i in range(200):
            path = os.path.join(content, "kx", f"s{i % 10}", f"e{i}.dat")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(300 * 1024) + b" ".join(rng.choice(words) for _ in range(40000)))
        benchlib.run([benchlib.TOOL, "qar", "create", os.path.join(old, "kx", f"p{p}.qar"), content])
    shutil.copytree(old, new)
    benchlib.fresh(changed)
    # 5 % of the files change...
    for i in range(0, 300, 20):
        rel = os.path.join("data", f"d{i % 20}", f"f{i}.bin")
        with open(os.path.join(new, rel), "wb") as f:
            f.write(os.urandom(1 << 20))
        os.makedirs(os.path.dirname(os.path.join(changed, rel)), exist_ok=True)
        shutil.copy(os.path.join(new, rel), os.path.join(changed, rel))
    # ...and 5 % of the pack entries.
    for p in range(2):
        content = os.path.join(work, f"pack{p}-old")
        for i in range(0, 200, 20):
            path = os.path.join(content, "kx", f"s{i % 10}", f"e{i}.dat")
            with open(path, "wb") as f:
                f.write(os.urandom(300 * 1024))
            target = os.path.join(changed, f"pack{p}", "kx", f"s{i % 10}", f"e{i}.dat")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)
        os.remove(os.path.join(new, "kx", f"p{p}.qar"))
        benchlib.run([benchlib.TOOL, "qar", "create", os.path.join(new, "kx", f"p{p}.qar"), content])
    return old, new, changed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = os.path.join(benchlib.WORK, "mkpatch")
    os.makedirs(work, exist_ok=True)
    old, new, changed = make_trees(work)
    size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(new) for f in fs)
    print(f"trees of {size / 1e6:.0f} MB")
    out = os.path.join(work, "server")
    reference = os.path.join(work, "changed.zip")

    def ours():
        benchlib.drop_written(out)
        os.makedirs(out)
        return benchlib.run([benchlib.TOOL, "mkpatch", old, new, out, "--revision", "5"])

    def zip_changed():
        if os.path.exists(reference):
            os.remove(reference)
        return benchlib.run(["zip", "-r", "-q", reference, "."], cwd=changed)

    ratio, _, med = benchlib.compare("mkpatch of 5 % changes", ours, zip_changed, rounds)
    print(f"  goal: at most 1.2 x zip of the changed files: {'met' if ratio <= 1.2 else 'MISSED'}; "
          f"peak memory {med['ours'][2]:.1f} MiB (goal < 64 MiB)")

    # The table of OLD as revision 4, made once (a full patch from nothing).
    base = os.path.join(work, "server-base")
    table = os.path.join(base, "tables", "4.txt")
    if not os.path.exists(table):
        empty = benchlib.fresh(os.path.join(work, "empty"))
        benchlib.fresh(base)
        benchlib.run([benchlib.TOOL, "mkpatch", empty, old, base, "--revision", "4"])

    def ours_with_table():
        benchlib.drop_written(out)
        os.makedirs(os.path.join(out, "tables"))
        shutil.copy(table, os.path.join(out, "tables"))
        return benchlib.run([benchlib.TOOL, "mkpatch", old, new, out, "--revision", "5"])

    ratio, _, med = benchlib.compare("mkpatch of 5 % changes from the previous table",
                                     ours_with_table, zip_changed, rounds)
    print(f"  goal: at most 1.1 x zip of the changed files: {'met' if ratio <= 1.1 else 'MISSED'}; "
          f"peak memory {med['ours'][2]:.1f} MiB")


if __name__ == "__main__":
    main()
