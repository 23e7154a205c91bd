#!/usr/bin/env python3
"""Times `velmora-batch --force` over 64 prepared meshes at -j 1, 2, 4 and 8,
rounds alternating the job counts, the page cache warm.

The meshes are one full mesh of 100 published tiles (`tests/pubtiles.py`)
prepared once by `velmora-prepare` and hard-linked into 64 folders, so the
tiles cost their disk once; every run converts all 64 again (encoding 1)
and writes each one's body, header, VRT, log and record. After every run
the summary must say all 64 converted.

Prints the median wall time of each job count, the speed-up over -j 1 (the
goal: -j 8 at least 4 times faster), the batch process's own processor time
at -j 8 (its threads, not the converters), and the load average before and
after: the machine is shared, and a busy neighbour shows in the figures.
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

MESHES = 64
JOBS = (1, 2, 4, 8)
GOAL = 4.0
SUMMARY = "velmora-batch: %d of %d meshes converted, 0 failed\n" % (MESHES, MESHES)


def run_batch(tool, velmora, folders, jobs, env):
    """Wall time of one batch."""
    cmd = [tool, "--converter", velmora, "--force", "-e", "1", "-j", str(jobs), *folders]
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         env=env)
    out, _ = p.communicate()
    wall = time.perf_counter() - start
    if p.returncode != 0 or out.decode() != SUMMARY:
        sys.exit("-j %d: status %d, %r" % (jobs, p.returncode, out.decode()))
    return wall


def batch_cpu(tool, velmora, folders, jobs, env):
    """The batch process's own user + system time, its threads' and not its
    converters': read from /proc/PID/stat once it has ended, before it is
    reaped (a reaped child's usage holds its children's)."""
    cmd = [tool, "--converter", velmora, "--force", "-e", "1", "-j", str(jobs), *folders]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         env=env)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    if p.wait() != 0:
        sys.exit("-j %d: status %d" % (jobs, p.returncode))
    return ticks / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", help="reuse or keep the published tiles here")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tool = os.path.join(build, "bin", "velmora-batch")
    velmora = os.path.join(build, "bin", "velmora")
    prepare = os.path.join(build, "bin", "velmora-prepare")
    work = tempfile.mkdtemp(prefix="velmora-batch-bench.")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "conf"))  # error records, if any, are ours
    try:
        tiles = a.keep or os.path.join(work, "published")
        if not os.path.isdir(tiles) or len([n for n in os.listdir(tiles) if n.endswith(".xml")]) != 100:
            print("making 100 published tiles in %s ..." % tiles, flush=True)
            subprocess.run([sys.executable, os.path.join(os.path.dirname(pubtiles.__file__), "pubtiles.py"),
                            "--out", tiles], check=True)
        prepared = os.path.join(work, "prepared")
        subprocess.run([prepare, "-o", prepared, tiles], check=True, stdout=subprocess.DEVNULL, env=env)
        mesh = os.path.join(prepared, "533945")
        names = sorted(os.listdir(mesh))
        folders = []
        for i in range(MESHES):
            folder = os.path.join(work, "meshes", "%02d" % i)
            os.makedirs(folder)
            for n in names:
                os.link(os.path.join(mesh, n), os.path.join(folder, n))
            folders.append(folder)
        load_before = os.getloadavg()
        run_batch(tool, velmora, folders, max(JOBS), env)  # warm: the cache, and the outputs there
        times = {j: [] for j in JOBS}
        for _ in range(a.rounds):
            for j in JOBS:
                times[j].append(run_batch(tool, velmora, folders, j, env))
        own = statistics.median(batch_cpu(tool, velmora, folders, max(JOBS), env) for _ in range(3))
        load_after = os.getloadavg()
        m = {j: statistics.median(v) for j, v in times.items()}
        print("%d prepared meshes (100 tiles each), --force -e 1, %d rounds, %d cores allowed"
              % (MESHES, a.rounds, len(os.sched_getaffinity(0))))
        for j in JOBS:
            print("-j %d  median %.3f s  (min %.3f, max %.3f)  %.2f x -j 1"
                  % (j, m[j], min(times[j]), max(times[j]), m[1] / m[j]))
        print("-j %d is %.2f x faster than -j 1 (goal at least %.1f)" % (max(JOBS), m[1] / m[max(JOBS)], GOAL))
        print("the batch process's own processor time at -j %d: %.3f s (%.1f ms a mesh)"
              % (max(JOBS), own, own * 1000 / MESHES))
        print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (*load_before, *load_after))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
