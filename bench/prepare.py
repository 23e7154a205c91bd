#!/usr/bin/env python3
"""Times velmora-prepare on a full mesh of 100 published tiles, side by
side in one run with the page cache warm, rounds alternating:

- on all cores, the tiles' folder against one plain read of the same files
  by cat (the goal: at most 3 times);
- on one core, the mesh's zip against inflating it alone, `unzip -p` to
  /dev/null (the goal: at most 1.5 times), and the same zip all the way to
  its body: velmora-prepare, then the converter on what it made (encoding
  1), against the same `unzip -p` (the goal: at most 1.5 times).

Prints the medians and the ratios; checks after every prepare that the 100
tiles are there.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pubtiles  # noqa: E402

GOAL_CAT = 3.0
GOAL_UNZIP = 1.5


def timed(cmd, one_core=None, **kw):
    pre = (lambda: os.sched_setaffinity(0, {one_core})) if one_core is not None else None
    start = time.perf_counter()
    subprocess.run(cmd, check=True, preexec_fn=pre, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--keep", help="reuse or keep the published tiles here")
    a = ap.parse_args()
    tool = os.path.join(os.path.abspath(a.build), "bin", "velmora-prepare")
    work = tempfile.mkdtemp(prefix="velmora-prepare-bench.")
    tiles = a.keep or os.path.join(work, "published")
    if not os.path.isdir(tiles) or len([n for n in os.listdir(tiles) if n.endswith(".xml")]) != 100:
        print("making 100 published tiles in %s ..." % tiles, flush=True)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(pubtiles.__file__), "pubtiles.py"),
                        "--out", tiles], check=True)
    files = sorted(os.path.join(tiles, n) for n in os.listdir(tiles) if n.endswith(".xml"))
    size = sum(os.path.getsize(f) for f in files)
    archive = os.path.join(work, "FG-GML-5339-45-DEM5A.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for f in files:
            z.write(f, os.path.basename(f))
    core = max(os.sched_getaffinity(0))
    out = os.path.join(work, "out")
    velmora = os.path.join(os.path.abspath(a.build), "bin", "velmora")
    conf = os.path.join(work, "conf")  # error records, if any, go to a hive of our own
    times = {k: [] for k in ("cat", "prepare", "unzip", "prepare-zip", "zip-bil")}

    def check():
        made = [n for n in os.listdir(os.path.join(out, "533945")) if n.endswith(".xml")]
        if len(made) != 100:
            sys.exit("prepare made %d tiles, not 100" % len(made))
        shutil.rmtree(out)

    with open(os.devnull, "wb") as null:
        timed(["cat"] + files + [archive], stdout=null)  # warm the cache
        for _ in range(a.rounds):
            times["cat"].append(timed(["cat"] + files, stdout=null))
            times["prepare"].append(timed([tool, "-o", out, tiles], stdout=null))
            check()
            times["unzip"].append(timed(["unzip", "-p", archive], one_core=core, stdout=null))
            times["prepare-zip"].append(timed([tool, "-o", out, archive], one_core=core, stdout=null))
            # The zip all the way to its body: the converter on what prepare made, on the same core.
            mesh = os.path.join(out, "533945")
            convert = timed([velmora], one_core=core, input=b"1\n", cwd=mesh, stdout=null,
                            env=dict(os.environ, XDG_CONFIG_HOME=conf))
            if os.path.getsize(os.path.join(mesh, "533945_H.bil")) != 1500 * 2250 * 4:
                sys.exit("the conversion of the prepared mesh made no whole body")
            times["zip-bil"].append(times["prepare-zip"][-1] + convert)
            check()
    m = {k: statistics.median(v) for k, v in times.items()}
    print("100 published tiles, %.1f MB (zip %.1f MB), %d rounds, %d cores allowed"
          % (size / 1e6, os.path.getsize(archive) / 1e6, a.rounds, len(os.sched_getaffinity(0))))
    print("all cores: cat (one read)        median %.4f s" % m["cat"])
    print("all cores: velmora-prepare       median %.4f s" % m["prepare"])
    print("           ratio prepare/cat:    %.2f (goal at most %.1f)" % (m["prepare"] / m["cat"], GOAL_CAT))
    print("one core:  unzip -p > /dev/null  median %.4f s" % m["unzip"])
    print("one core:  velmora-prepare zip   median %.4f s" % m["prepare-zip"])
    print("           ratio prepare/unzip:  %.2f (goal at most %.1f)" % (m["prepare-zip"] / m["unzip"], GOAL_UNZIP))
    print("one core:  prepare zip + velmora median %.4f s (encoding 1)" % m["zip-bil"])
    print("           ratio zip to .bil/unzip: %.2f (goal at most %.1f)" % (m["zip-bil"] / m["unzip"], GOAL_UNZIP))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
