#!/usr/bin/env python3
"""Times velmora-prepare on a full mesh of 100 published tiles against one
plain read of the same files by cat, alternating in one run with the page
cache warm. Prints the medians and the ratio prepare / cat (the goal is at
most 3); checks after every prepare that the 100 tiles are there.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pubtiles  # noqa: E402

GOAL = 3.0


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--keep", help="reuse or keep the published tiles here")
    a = ap.parse_args()
    tool = os.path.join(os.path.abspath(a.build), "tools", "velmora-prepare")
    work = tempfile.mkdtemp(prefix="velmora-prepare-bench.")
    tiles = a.keep or os.path.join(work, "published")
    if not os.path.isdir(tiles) or len(os.listdir(tiles)) != 100:
        print("making 100 published tiles in %s ..." % tiles, flush=True)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(pubtiles.__file__), "pubtiles.py"),
                        "--out", tiles], check=True)
    files = sorted(os.path.join(tiles, n) for n in os.listdir(tiles))
    size = sum(os.path.getsize(f) for f in files)
    out = os.path.join(work, "out")
    cat_times, prep_times = [], []
    with open(os.devnull, "wb") as null:
        timed(["cat"] + files, stdout=null)  # warm the cache
        for _ in range(a.rounds):
            cat_times.append(timed(["cat"] + files, stdout=null))
            shutil.rmtree(out, ignore_errors=True)
            prep_times.append(timed([tool, "-o", out, tiles], stdout=null))
            made = os.listdir(os.path.join(out, "533945"))
            if len(made) != 100:
                sys.exit("prepare made %d tiles, not 100" % len(made))
    cat_s, prep_s = statistics.median(cat_times), statistics.median(prep_times)
    print("100 published tiles, %.1f MB, %d rounds, %d cores" % (size / 1e6, a.rounds, os.cpu_count()))
    print("cat (one read):    median %.4f s" % cat_s)
    print("velmora-prepare:   median %.4f s" % prep_s)
    print("ratio prepare/cat: %.2f (goal at most %.0f)" % (prep_s / cat_s, GOAL))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
