"""Helpers shared by the benchmarks: timing child processes with their peak
memory, medians, and cached generated inputs."""

import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# KX_TOOL points the benchmarks at another build of the tool.
TOOL = os.environ.get("KX_TOOL", os.path.join(BUILD, "bin", "kestrane-tool"))
WORK = os.environ.get("KX_BENCH_WORK", os.path.join(BUILD, "bench-work"))


def run(argv, cwd=None):
    """Runs a command; returns (wall seconds, cpu seconds, peak RSS in MiB).
    GNU time measures it: a child forked from Python would count Python's own
    pages in its peak."""
    report = os.path.join(WORK, ".time-report")
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + argv,
                           cwd=cwd, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if code != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    with open(report) as f:
        user, system, rss_kib = f.read().split()[-3:]
    return wall, float(user) + float(system), int(rss_kib) / 1024.0


def headless_launcher(work):
    """Launchers started from here on run in the terminal without a start
    pause, their lock and registry folders below work."""
    os.environ.update(KESTRANE_START_PAUSE_MS="0", XDG_RUNTIME_DIR=os.path.join(work, "run"),
                      XDG_CONFIG_HOME=os.path.join(work, "cfg"))
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def drop_written(path):
    """Removes a folder and flushes, so the next round starts from the same state."""
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def compare(name, ours, reference, rounds):
    """Runs both commands alternately for some rounds; prints medians and ratios."""
    results = {"ours": [], "reference": []}
    for _ in range(rounds):
        for key, job in (("ours", ours), ("reference", reference)):
            results[key].append(job())
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v),
               max(r[2] for r in v)) for k, v in results.items()}
    print(f"{name}: {rounds} rounds")
    for key in ("ours", "reference"):
        wall, cpu, rss = med[key]
        print(f"  {key:9}  median wall {wall:7.3f} s  median cpu {cpu:7.3f} s  peak rss {rss:7.1f} MiB")
    ratio = med["ours"][0] / med["reference"][0]
    cpu_ratio = med["ours"][1] / med["reference"][1] if med["reference"][1] else float("nan")
    print(f"  time ratio (ours / reference): {ratio:.3f}   cpu ratio: {cpu_ratio:.3f}")
    return ratio, cpu_ratio, med
