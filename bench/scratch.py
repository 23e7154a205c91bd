#!/usr/bin/env python3
"""What velmora-batch leaves on disk and how long it takes, over N adjacent
meshes of synthetic downloads (one zip of 100 published tiles each):

- a fresh run converting in scratch folders (the default), the same with
  --keep-tiles, and with --against another build's batch (one that keeps
  the tiles), each into an OUTDIR of its own: wall and processor time and
  the bytes under OUTDIR after it;
- the same runs again with nothing changed: wall and processor time, and
  how many files under OUTDIR were written (a new inode or modification
  time);
- the default run with OUTDIR on a tmpfs (/dev/shm), where the scratch
  folder is then too: whether scratch on memory would be faster.

Rounds alternate the forms; medians are printed.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pubtiles  # noqa: E402
from scriptsupport import stamps_under  # noqa: E402


def meshes(n):
    """n second-level mesh codes, in rows of 8 from 5339-00."""
    return ["5339%d%d" % (k // 8, k % 8) for k in range(n)]


def make_zips(folder, n):
    os.makedirs(folder, exist_ok=True)
    zips = []
    for k, mesh in enumerate(meshes(n)):
        path = os.path.join(folder, "FG-GML-%s-%s-DEM5A.zip" % (mesh[:4], mesh[4:]))
        if not os.path.exists(path):
            with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
                for sq in ["%d%d" % (r, c) for r in range(10) for c in range(10)]:
                    third = mesh + sq
                    z.writestr(pubtiles.name(third), pubtiles.tile(third, pubtiles.terrain(third, seed=k + 1)))
            os.rename(path + ".part", path)
        zips.append(path)
    return zips


def du(folder):
    total = 0
    for base, _, names in os.walk(folder):
        for n in names:
            total += os.lstat(os.path.join(base, n)).st_blocks * 512
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--against", help="another build folder whose batch keeps the tiles")
    ap.add_argument("--meshes", type=int, default=16)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", help="reuse or keep the generated zips here")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velmora-bench-scratch.")
    shm = tempfile.mkdtemp(prefix="velmora-bench-scratch.", dir="/dev/shm") if os.path.isdir("/dev/shm") else None
    try:
        zips = make_zips(a.keep or os.path.join(work, "dl"), a.meshes)
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CONFIG_DIRS=work)

        def batch(build):
            b = os.path.abspath(build)
            return [os.path.join(b, "bin", "velmora-batch"), "--converter", os.path.join(b, "bin", "velmora"),
                    "-e", "1", "-j", str(a.jobs)]

        forms = {"scratch": (batch(a.build), work), "--keep-tiles": (batch(a.build) + ["--keep-tiles"], work)}
        if shm:
            forms["scratch, OUTDIR on tmpfs"] = (batch(a.build), shm)
        if a.against:
            forms["against (tiles kept)"] = (batch(a.against), work)
        fresh = {f: [] for f in forms}
        again = {f: [] for f in forms}
        cpu = {(f, t): [] for f in forms for t in ("fresh", "again")}
        sizes, written = {}, {}
        for _ in range(a.rounds):
            for name, (cmd, top) in forms.items():
                out = os.path.join(top, "out-" + name.replace(" ", "_").replace(",", ""))
                shutil.rmtree(out, ignore_errors=True)
                for times in (fresh, again):
                    before = stamps_under(out)
                    used = resource.getrusage(resource.RUSAGE_CHILDREN)
                    start = time.perf_counter()
                    subprocess.run(cmd + ["-o", out] + zips, check=True, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    times[name].append(time.perf_counter() - start)
                    now = resource.getrusage(resource.RUSAGE_CHILDREN)
                    cpu[(name, "fresh" if times is fresh else "again")].append(
                        now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime)
                    if times is fresh:
                        sizes[name] = du(out)
                    else:
                        now = stamps_under(out)
                        written[name] = sum(1 for p, v in now.items() if before.get(p) != v)
                shutil.rmtree(out, ignore_errors=True)
        print("%d meshes, one zip of 100 tiles each, -j %d, %d rounds (medians)" % (a.meshes, a.jobs, a.rounds))
        print("  (wall s / processor s)")
        for name in forms:
            print("  %-26s fresh %5.2f / %5.2f, %7.1f MB in OUTDIR; again %5.2f / %5.2f, %d files written" % (
                name, statistics.median(fresh[name]), statistics.median(cpu[(name, "fresh")]), sizes[name] / 1e6,
                statistics.median(again[name]), statistics.median(cpu[(name, "again")]), written[name]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
