#!/usr/bin/env python3
"""Binary deltas: `kestrane-tool mkpatch --deltas` on trees made from two
consecutive releases of real software (a large npm package with big
generated files, and one that ships a native executable; fetched with
`npm pack` and cached, skipped with the reason when the registry cannot be
reached), and on a synthetic 300 MB asset file with a 5 MB region replaced
and 50 scattered small edits.

Figures:
- bytes a player fetches with deltas (the deltas, plus the full entries of
  changed files without one) against the full patch; goal at most 10 % on
  the synthetic file;
- our deltas against `zstd -19 --long=31 --patch-from` run per file on the
  real trees; goal within 1.2 times;
- mkpatch --deltas time against mkpatch without; goal at most 3 times;
- peak anonymous memory (RssAnon) of ApplyDelta rebuilding the 300 MB file
  (kx-bench-delta); goal under 64 MiB; with its time against unzip of the
  full entry;
- the headless launcher updating an installation of the synthetic tree from
  revision 1 to 2 served by nginx on 127.0.0.1, with the deltas against the
  same folder without them (fetch and apply together); goal at most 1.5
  times. KX_UPDATER points it at another build of the launcher.

Usage: delta.py [ROUNDS]"""

import os
import random
import re
import shutil
import subprocess
import sys
import tarfile

import benchlib
from download import start_nginx

# (label, package, old version, new version)
PACKAGES = [
    ("typescript (big generated JavaScript)", "typescript", "5.4.4", "5.4.5"),
    ("esbuild (a native executable)", "@esbuild/linux-x64", "0.20.1", "0.20.2"),
]
SYNTHETIC_SIZE = 300 << 20
DRIVER = os.path.join(benchlib.BUILD, "bin", "kx-bench-delta")
UPDATER = os.environ.get("KX_UPDATER", os.path.join(benchlib.BUILD, "bin", "kestrane-updater"))


def npm_tree(work, package, version):
    """The package's files, unpacked from `npm pack` once; None, said why, offline."""
    tree = os.path.join(work, "npm", f"{package.replace('/', '_')}-{version}")
    if os.path.isdir(tree):
        return tree
    cache = os.path.abspath(os.path.join(work, "npm", "packs"))
    os.makedirs(cache, exist_ok=True)
    done = subprocess.run(["npm", "pack", f"{package}@{version}", "--pack-destination", cache,
                           "--silent"], capture_output=True, text=True, cwd=cache)
    if done.returncode != 0:
        print(f"skipped {package}@{version}: npm pack failed: {done.stderr.strip()[-300:]}")
        return None
    tgz = os.path.join(cache, done.stdout.strip().splitlines()[-1])
    scratch = tree + ".part"
    shutil.rmtree(scratch, ignore_errors=True)
    with tarfile.open(tgz) as tar:
        tar.extractall(scratch, filter="data")
    os.rename(os.path.join(scratch, "package"), tree)
    shutil.rmtree(scratch)
    return tree


def synthetic_trees(work):
    """OLD and NEW holding one 300 MB asset file: 5 MB replaced, 50 small edits."""
    old = os.path.join(work, "synthetic", "old")
    new = os.path.join(work, "synthetic", "new")
    name = os.path.join("assets", "bundle.bin")
    if os.path.exists(os.path.join(new, name)):
        return old, new
    rng = random.Random(25)
    for root in (old, new):
        benchlib.fresh(os.path.join(root, "assets"))
    with open(os.path.join(old, name), "wb") as f:
        for _ in range(SYNTHETIC_SIZE // (16 << 20)):
            f.write(rng.randbytes(16 << 20))
    shutil.copy(os.path.join(old, name), os.path.join(new, name))
    with open(os.path.join(new, name), "r+b") as f:
        f.seek(120 << 20)
        f.write(rng.randbytes(5 << 20))
        for _ in range(50):
            f.seek(rng.randrange(SYNTHETIC_SIZE - 64))
            f.write(rng.randbytes(rng.randint(1, 64)))
    return old, new


def delta_lines(output):
    """(name, delta bytes, full entry bytes) of each delta mkpatch published."""
    return [(m[1], int(m[2]), int(m[3]))
            for m in re.finditer(r"^delta for (.*): (\d+) bytes instead of (\d+)$", output, re.M)]


def measure(label, old, new, work, rounds, reference_deltas):
    print(f"\n== {label}")
    size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(new) for f in fs)
    print(f"NEW: {size / 1e6:.1f} MB")
    base = os.path.join(work, "base")
    benchlib.fresh(base)
    empty = benchlib.fresh(os.path.join(work, "empty"))
    benchlib.run([benchlib.TOOL, "mkpatch", empty, old, base, "--revision", "1"])
    server = os.path.join(work, "server")

    def mkpatch(extra):
        def job():
            benchlib.drop_written(server)
            shutil.copytree(base, server)
            return benchlib.run([benchlib.TOOL, "mkpatch", old, new, server, "--revision", "2"]
                                + extra)
        return job

    ratio, _, _ = benchlib.compare("mkpatch --deltas against mkpatch without", mkpatch(["--deltas"]),
                                   mkpatch([]), rounds)
    print(f"  goal: at most 3 x: {'met' if ratio <= 3 else 'MISSED'}")

    benchlib.drop_written(server)
    shutil.copytree(base, server)
    out = subprocess.run([benchlib.TOOL, "mkpatch", old, new, server, "--revision", "2", "--deltas"],
                         capture_output=True, text=True, check=True).stdout
    deltas = delta_lines(out)
    patch = os.path.getsize(os.path.join(server, "2.zip"))
    delta_bytes = sum(d for _, d, _ in deltas)
    fetched = patch - sum(full for _, _, full in deltas) + delta_bytes
    print(f"full patch {patch} bytes; {len(deltas)} deltas of {delta_bytes} bytes; "
          f"a player fetches {fetched} bytes with deltas: {100.0 * fetched / patch:.2f} % "
          f"of the full patch")
    for name, d, full in deltas:
        print(f"  {name}: delta {d} bytes, full entry {full} bytes ({100.0 * d / full:.2f} %)")
    if reference_deltas and deltas:
        scratch = os.path.join(work, "zstd-reference")
        theirs = 0
        for name, _, _ in deltas:
            subprocess.run(["zstd", "-q", "-f", "-19", "--long=31",
                            f"--patch-from={os.path.join(old, name)}", os.path.join(new, name),
                            "-o", scratch], check=True, stderr=subprocess.DEVNULL)
            theirs += os.path.getsize(scratch)
        ratio = delta_bytes / theirs
        print(f"  ours {delta_bytes} bytes against zstd -19 --long=31 --patch-from {theirs}: "
              f"{ratio:.3f} (goal at most 1.2: {'met' if ratio <= 1.2 else 'MISSED'})")
    return server, fetched / patch


def apply_memory(old, new, server, work, rounds):
    """ApplyDelta rebuilding the big file from the published delta."""
    name = "assets/bundle.bin"
    index = open(os.path.join(server, "deltas", "2.txt")).read()
    line = next(l for l in index.splitlines() if l.startswith("delta ") and l.endswith(" " + name))
    offset, size, new_size = int(line.split()[1]), int(line.split()[2]), int(line.split()[6])
    delta = os.path.join(work, "bundle.delta")
    with open(os.path.join(server, "deltas", "2.zip"), "rb") as f, open(delta, "wb") as d:
        f.seek(offset)
        d.write(f.read(size))
    out = os.path.join(work, "rebuilt.bin")
    unzipped = os.path.join(work, "unzipped")

    def ours():
        if os.path.exists(out):
            os.remove(out)
        os.sync()
        return benchlib.run([DRIVER, "apply", os.path.join(old, name), delta, out, str(new_size)])

    def unzip_full():
        benchlib.drop_written(unzipped)
        return benchlib.run(["unzip", "-o", "-q", os.path.join(server, "2.zip"), "-d", unzipped])

    ratio, _, _ = benchlib.compare("ApplyDelta of the 300 MB file against unzip of its full entry",
                                   ours, unzip_full, rounds)
    peak = subprocess.run([DRIVER, "apply", os.path.join(old, name), delta, out, str(new_size)],
                          capture_output=True, text=True, check=True).stdout.split()[-2]
    identical = subprocess.call(["cmp", "-s", out, os.path.join(new, name)]) == 0
    print(f"  rebuilt file identical: {identical}; peak anonymous memory {int(peak) / 1024:.1f} MiB "
          f"(goal under 64 MiB: {'met' if int(peak) < 64 * 1024 else 'MISSED'})")
    benchlib.drop_written(unzipped)


def launcher_update(old, server, work, rounds):
    """The launcher at revision 1 updating to 2: by deltas, and by the full
    patch (the same folder without its deltas)."""
    full = os.path.join(work, "server-full")
    shutil.rmtree(full, ignore_errors=True)
    shutil.copytree(server, full, ignore=shutil.ignore_patterns("deltas"), copy_function=os.link)
    nginx, port = start_nginx(work, os.path.join(work, "nginx"))
    with open(os.path.join(benchlib.ROOT, "dist", "updater.config.xml")) as f:
        template = f.read()
    install = os.path.join(work, "install")
    benchlib.headless_launcher(work)

    def update(folder):
        def job():
            benchlib.drop_written(install)
            shutil.copytree(old, install)
            shutil.copy(UPDATER, install)
            with open(os.path.join(install, "updater.config.xml"), "w") as f:
                f.write(template.replace("@REVISIONS@", f"http://127.0.0.1:{port}/{folder}/"))
            with open(os.path.join(install, "updater.revision.txt"), "w") as f:
                f.write("1")
            os.sync()
            return benchlib.run([os.path.join(install, "kestrane-updater")])
        return job

    try:
        ratio, _, med = benchlib.compare("launcher update by deltas against the full patch",
                                         update("server"), update("server-full"), rounds)
        print(f"  goal: at most 1.5 x: {'met' if ratio <= 1.5 else 'MISSED'}")
        with open(os.path.join(install, "updater.revision.txt")) as f:
            print(f"  installed revision after the last run: {f.read().strip()}")
    finally:
        nginx.terminate()
        nginx.wait()
        benchlib.drop_written(install)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = os.path.join(benchlib.WORK, "delta")
    os.makedirs(work, exist_ok=True)
    for label, package, before, after in PACKAGES:
        old, new = npm_tree(work, package, before), npm_tree(work, package, after)
        if old and new:
            measure(f"{label}: {package} {before} -> {after}", old, new,
                    os.path.join(work, package.replace("/", "_")), rounds, True)
    old, new = synthetic_trees(work)
    server, share = measure("synthetic 300 MB asset file", old, new,
                            os.path.join(work, "synthetic-run"), rounds, False)
    print(f"  goal: at most 10 % of the full patch: {'met' if share <= 0.10 else 'MISSED'}")
    apply_memory(old, new, server, work, rounds)
    launcher_update(old, server, os.path.join(work, "synthetic-run"), rounds)


if __name__ == "__main__":
    main()
