#!/usr/bin/env python3
"""Applying a ~200 MB plain patch with the launcher (headless, the patch
already downloaded, nginx on 127.0.0.1 serving the lists) against
`unzip -o -q` of the same patch followed by `sync`. Goal: at most 1.1 times
that time, durability steps included; peak memory under 32 MB.

With --signed, the launcher with a release key (the manifest and its
signature checked, the lists and the patch hashed) runs against the same
launcher without one. Goal: checking costs at most 5 % of the apply time."""

import hashlib
import os
import shutil
import subprocess
import sys

import benchlib
from download import start_nginx

ROOT = benchlib.ROOT


def sign_release(server, work, tool):
    """A release manifest over the lists and the patch, signed with a fresh
    key; returns the key's base64 line for the configuration."""
    keys = os.path.join(work, "keys")
    shutil.rmtree(keys, ignore_errors=True)
    os.makedirs(keys)
    subprocess.run([tool, "keygen", os.path.join(keys, "k.pub"), os.path.join(keys, "k.key"),
                    "--no-password"], check=True, stdout=subprocess.DEVNULL)
    lines = ["kestrane-release 1", "serial 0", "expires 2000-01-01T00:00:00Z"]
    for name in ("revisions_v2.txt", "prepare_revision_v2.txt", "QAR_FOLDER/qar_file_list.txt",
                 "1.zip"):
        digest = hashlib.sha256()
        with open(os.path.join(server, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        lines.append(f"file {name} {os.path.getsize(os.path.join(server, name))} "
                     f"{digest.hexdigest()}")
    manifest = os.path.join(server, "release_manifest.txt")
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    # sign moves the serial and the expiry on.
    subprocess.run([tool, "sign", manifest, "--key", os.path.join(keys, "k.key")], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(keys, "k.pub")) as f:
        return f.read().splitlines()[1]


def main():
    args = [a for a in sys.argv[1:] if a != "--signed"]
    signed = len(args) < len(sys.argv) - 1
    rounds = int(args[0]) if args else 3
    work = os.path.join(benchlib.WORK, "apply")
    server = os.path.join(work, "server")
    patch = os.path.join(server, "1.zip")
    os.makedirs(os.path.join(server, "QAR_FOLDER"), exist_ok=True)
    # The same mixed content as the extraction benchmark.
    source_zip = os.path.join(benchlib.WORK, "extract.zip")
    if not os.path.exists(source_zip):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "extract.py"), "1"], check=True)
    if not os.path.exists(patch):
        shutil.copy(source_zip, patch)
    for name, text in (("revisions_v2.txt", "1.zip\n"), ("prepare_revision_v2.txt", ""),
                       ("QAR_FOLDER/qar_file_list.txt", "1\n")):
        with open(os.path.join(server, name), "w") as f:
            f.write(text)
    nginx, port = start_nginx(server, os.path.join(work, "nginx"))
    with open(os.path.join(ROOT, "dist", "updater.config.xml")) as f:
        config = f.read().replace("@REVISIONS@", f"http://127.0.0.1:{port}/")
    signed_config = None
    if signed:
        key = sign_release(server, work, os.path.join(benchlib.BUILD, "bin", "kestrane-tool"))
        signed_config = config.replace(
            "<URL Key=\"Revisions\"", f"<String Key=\"ReleaseKey\" Value=\"{key}\"/>\n    "
            "<URL Key=\"Revisions\"")
    install = os.path.join(work, "install")
    benchlib.headless_launcher(work)

    def lay(text=config):
        benchlib.drop_written(install)
        os.makedirs(install)
        shutil.copy(os.path.join(benchlib.BUILD, "bin", "kestrane-updater"), install)
        shutil.copy(patch, install)  # downloaded already: the server answers 416
        with open(os.path.join(install, "updater.config.xml"), "w") as f:
            f.write(text)
        with open(os.path.join(install, "updater.revision.txt"), "w") as f:
            f.write("0")
        os.sync()

    def ours():
        lay()
        return benchlib.run([os.path.join(install, "kestrane-updater")])

    def unzip():
        lay()
        return benchlib.run(["/bin/sh", "-c", f"unzip -o -q '{patch}' -d '{install}' && sync"])

    def ours_signed():
        lay(signed_config)
        return benchlib.run([os.path.join(install, "kestrane-updater")])

    try:
        if signed:
            ratio, _, med = benchlib.compare("apply a 200 MB patch, signed vs unsigned",
                                             ours_signed, ours, rounds)
            print(f"  goal: checking costs at most 5 % of the apply time: "
                  f"{'met' if ratio <= 1.05 else 'MISSED'}")
            return
        ratio, _, med = benchlib.compare("apply a 200 MB patch", ours, unzip, rounds)
        print(f"  goal: at most 1.1 x unzip and sync: {'met' if ratio <= 1.1 else 'MISSED'}; "
              f"peak memory {med['ours'][2]:.1f} MiB (goal < 32 MiB)")
        # A run pauses 100 ms at ten fixed points (after each list, after
        # connecting, after each file and sweep), one second in all.
        work_only = (med["ours"][0] - 1.0) / med["reference"][0]
        print(f"  ratio without the launcher's one second of fixed pauses: {work_only:.3f}")
    finally:
        nginx.terminate()
        nginx.wait()
        benchlib.drop_written(install)


if __name__ == "__main__":
    main()
