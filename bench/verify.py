#!/usr/bin/env python3
"""A full `kestrane-updater --verify` of an installation (default 2 GB: plain
files and two pack archives, page cache warm) against `sha256sum` over the
same files, side by side. Goal: verify at least as fast (ratio at most 1.0).
Usage: verify.py [ROUNDS] [SIZE_MB]"""

import hashlib
import os
import random
import shutil
import subprocess
import sys
import zlib

import benchlib
from download import start_nginx

ROOT = benchlib.ROOT


def make_install(work, size_mb):
    """The tree and its release table, written here rather than by mkpatch:
    only the table matters to a verify."""
    tree = os.path.join(work, "install")
    table = os.path.join(work, "server", "tables", "1.txt")
    if os.path.exists(table):
        return tree, table
    rng = random.Random(7)
    words = [("".join(rng.choice("abcdefghij") for _ in range(rng.randint(3, 9)))).encode()
             for _ in range(400)]

    def content(i, size):
        if i % 2:
            return os.urandom(size)
        text = b" ".join(rng.choice(words) for _ in range(size // 5))
        return (text * (size // max(len(text), 1) + 1))[:size]

    benchlib.fresh(tree)
    lines = ["kestrane-table 1", "revision 1"]
    plain_mb = size_mb * 6 // 10
    for i in range(plain_mb // 4):  # files of 4 MB
        rel = f"data/d{i % 16}/f{i}.bin"
        data = content(i, 4 << 20)
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(data)
        lines.append(f"file - {len(data)} {hashlib.sha256(data).hexdigest()} {rel}")
    pack_mb = size_mb - plain_mb
    for p in range(2):  # two pack archives of entries of 1 MB
        folder = benchlib.fresh(os.path.join(work, f"pack{p}"))
        entries = []
        for i in range(pack_mb // 2):
            rel = f"kx/s{i % 10}/e{i}.dat"
            data = content(i, 1 << 20)
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
            entries.append(f"entry - {len(data)} {zlib.crc32(data):08x} "
                           f"{hashlib.sha256(data).hexdigest()} {rel}")
        pack = os.path.join(tree, "kx", f"p{p}.qar")
        os.makedirs(os.path.dirname(pack), exist_ok=True)
        benchlib.run([benchlib.TOOL, "qar", "create", pack, folder])
        shutil.rmtree(folder)
        lines.append(f"pack kx/p{p}.qar")
        lines.extend(entries)
    os.makedirs(os.path.dirname(table), exist_ok=True)
    with open(table, "w") as f:
        f.write("\n".join(lines) + "\n")
    return tree, table


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    work = os.path.join(benchlib.WORK, f"verify-{size_mb}")
    os.makedirs(work, exist_ok=True)
    tree, _ = make_install(work, size_mb)
    server = os.path.join(work, "server")
    for name in ("revisions_v2.txt", "prepare_revision_v2.txt"):
        open(os.path.join(server, name), "a").close()
    nginx, port = start_nginx(server, os.path.join(work, "nginx"))
    with open(os.path.join(ROOT, "dist", "updater.config.xml")) as f:
        config = f.read().replace("@REVISIONS@", f"http://127.0.0.1:{port}/")
    with open(os.path.join(tree, "updater.config.xml"), "w") as f:
        f.write(config)
    with open(os.path.join(tree, "updater.revision.txt"), "w") as f:
        f.write("1")
    shutil.copy(os.path.join(benchlib.BUILD, "bin", "kestrane-updater"), tree)
    os.environ.update(KESTRANE_START_PAUSE_MS="0", XDG_RUNTIME_DIR=os.path.join(work, "run"),
                      XDG_CONFIG_HOME=os.path.join(work, "cfg"))
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    files = [os.path.join(r, f) for r, _, fs in os.walk(tree) for f in fs
             if not f.startswith(("updater", "kestrane-"))]
    size = sum(os.path.getsize(f) for f in files)
    print(f"installation of {size / 1e6:.0f} MB in {len(files)} files; {os.cpu_count()} cores")
    listing = os.path.join(work, "files.txt")
    with open(listing, "w") as f:
        f.write("\0".join(files) + "\0")
    # Warm the page cache for both.
    subprocess.call(["/bin/sh", "-c", f"xargs -0 cat < '{listing}' > /dev/null"])

    def ours():
        return benchlib.run([os.path.join(tree, "kestrane-updater"), "--verify"])

    def sha256sum():
        return benchlib.run(["/bin/sh", "-c", f"xargs -0 sha256sum < '{listing}' > /dev/null"])

    try:
        ratio, _, med = benchlib.compare("full verify", ours, sha256sum, rounds)
        print(f"  goal: at most 1.0 x sha256sum over the same files: "
              f"{'met' if ratio <= 1.0 else 'MISSED'}; peak memory {med['ours'][2]:.1f} MiB")
    finally:
        nginx.terminate()
        nginx.wait()


if __name__ == "__main__":
    main()
