#!/usr/bin/env python3
"""kestrane-tool sign with a password-protected key against minisign -S with
the same key, side by side over several rounds. Nearly all the time is the
key derivation (scrypt at minisign's limits: 1 GiB), so the goal is that we
derive it once per key and command: CPU time ratio at most 1.05 (on a
shared, loaded machine the wall time is mostly waiting for a core; both
ratios are printed). The same for two keys in one command against two
minisign runs."""

import os
import sys

import benchlib

PASSWORD = "bench password"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = benchlib.fresh(os.path.join(benchlib.WORK, "sign"))
    os.environ["KESTRANE_KEY_PASSWORD"] = PASSWORD
    keys = []
    for name in ("a", "b"):
        key = os.path.join(work, name + ".key")
        benchlib.run([benchlib.TOOL, "keygen", os.path.join(work, name + ".pub"), key])
        keys.append(key)
    message = os.path.join(work, "release_notes.txt")
    with open(message, "w") as f:
        f.write("release notes\n" * 1000)
    answer = os.path.join(work, "password")
    with open(answer, "w") as f:
        f.write(PASSWORD + "\n")

    def minisign(key):
        return ["sh", "-c", f"minisign -S -s '{key}' -m '{message}' <'{answer}' >/dev/null 2>&1"]

    _, ratio1, _ = benchlib.compare(
        "sign, one key", lambda: benchlib.run([benchlib.TOOL, "sign", message, "--key", keys[0]]),
        lambda: benchlib.run(minisign(keys[0])), rounds)

    def two_minisign():
        first = benchlib.run(minisign(keys[0]))
        second = benchlib.run(minisign(keys[1]))
        return tuple(a + b for a, b in zip(first[:2], second[:2])) + (max(first[2], second[2]),)

    _, ratio2, _ = benchlib.compare(
        "sign, two keys",
        lambda: benchlib.run([benchlib.TOOL, "sign", message, "--key", keys[0], "--key", keys[1]]),
        two_minisign, rounds)
    print(f"  goal: cpu ratio <= 1.05: one key {'met' if ratio1 <= 1.05 else 'MISSED'}, "
          f"two keys {'met' if ratio2 <= 1.05 else 'MISSED'}")


if __name__ == "__main__":
    main()
