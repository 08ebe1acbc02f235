#!/usr/bin/env python3
"""Merging the same 10 MB staging copy into a 20 MB pack archive and into a
2 GB one with `kestrane-tool qar merge` (the launcher's own merge). Goal: the
2 GB merge takes at most 1.2 times the 20 MB merge: the cost does not depend
on the installed archive's size. Second, the merge's throughput in content
bytes per second against the work it cannot skip: a minimal loop that only
deciphers and inflates the same entries from memory (kx-bench-pack
minimal-read). Goal: at least 0.5 of it, a time ratio of at most 2. The 2 GB archive is sparse (its entries are
holes; a merge never reads them), generated once and restored between rounds."""

import os
import random
import struct
import sys
import zipfile

import benchlib


def sparse_archive(path, entries, entry_size):
    """A zip archive of stored entries whose data are holes in a sparse file."""
    central = b""
    with open(path, "wb") as f:
        for i in range(entries):
            offset = f.tell()
            name = f"entry{i:06d}.bin".encode()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0x6000, 0x5A43, 0,
                                entry_size, entry_size, len(name), 0) + name)
            f.seek(entry_size, os.SEEK_CUR)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0x6000, 0x5A43, 0,
                                   entry_size, entry_size, len(name), 0, 0, 0, 0, 0, offset) + name
        start = f.tell()
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, entries, entries, len(central), start, 0))


def snapshot_tail(path):
    """The directory and end record, to put the archive back after a merge."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - 65557))
        tail = f.read()
    end = tail.rfind(b"PK\x05\x06")
    dir_size, dir_offset = struct.unpack("<II", tail[end + 12:end + 20])
    with open(path, "rb") as f:
        f.seek(dir_offset)
        saved = f.read()
    return dir_offset, saved


def restore(path, state):
    offset, saved = state
    with open(path, "r+b") as f:
        f.truncate(offset)
        f.seek(offset)
        f.write(saved)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = os.path.join(benchlib.WORK, "merge")
    os.makedirs(work, exist_ok=True)
    small = os.path.join(work, "small.qar")
    big = os.path.join(work, "big.qar")
    source = os.path.join(work, "delta.qar")
    if not os.path.exists(small):
        sparse_archive(small, 20, 1024 * 1024)
    if not os.path.exists(big):
        sparse_archive(big, 2048, 1024 * 1024)
    if not os.path.exists(source):
        content = benchlib.fresh(os.path.join(work, "delta-src"))
        rng = random.Random(7)
        for i in range(20):
            with open(os.path.join(content, f"item{i}.xml"), "wb") as f:
                f.write(b"".join(b"<item id=\"%d\"/>\n" % rng.randrange(10**9) for _ in range(14000)))
                f.write(os.urandom(250 * 1024))
        benchlib.run([benchlib.TOOL, "qar", "create", source, content])
    print(f"targets: {os.path.getsize(small) / 1e6:.0f} MB and {os.path.getsize(big) / 1e9:.2f} GB; "
          f"staging copy {os.path.getsize(source) / 1e6:.1f} MB packed")
    states = {p: snapshot_tail(p) for p in (small, big)}

    def merge(target):
        def job():
            restore(target, states[target])
            return benchlib.run([benchlib.TOOL, "qar", "merge", target, source])
        return job

    ratio, _, med = benchlib.compare("merge into 2 GB vs into 20 MB", merge(big), merge(small), rounds)
    print(f"  goal: 2 GB merge at most 1.2 x the 20 MB merge: {'met' if ratio <= 1.2 else 'MISSED'}; "
          f"peak memory {med['ours'][2]:.1f} MiB")

    helper = os.path.join(benchlib.BUILD, "bin", "kx-bench-pack")
    content = sum(i.file_size for i in zipfile.ZipFile(source).infolist())
    ratio, _, med = benchlib.compare("merge vs minimal decipher-and-inflate", merge(small),
                                     lambda: benchlib.run([helper, "minimal-read", source]), rounds)
    ours, floor = content / med["ours"][0], content / med["reference"][0]
    print(f"  content {content / 1e6:.1f} MB: merge {ours / 1e6:.0f} MB/s, "
          f"decipher-and-inflate {floor / 1e6:.0f} MB/s, {ours / floor:.2f} of it")
    print(f"  goal: at least 0.5 of it: {'met' if ratio <= 2.0 else 'MISSED'}")
    for p in (small, big):
        restore(p, states[p])


if __name__ == "__main__":
    main()
