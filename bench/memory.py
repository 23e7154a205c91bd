#!/usr/bin/env python3
"""The batch's peak resident memory, over 1, 16 and 64 meshes.

Synthetic downloads: one zip of 100 published 5 m tiles (`tests/pubtiles.py`)
per second-level mesh of first-level mesh 5339, in a block 8 meshes wide,
and a 10 m tile (DEM10B, 1125 x 750 cells) per mesh in a zip of its own.
Each run is the one command on a fresh OUTDIR:

    velmora-batch -e 1 -j J -o OUTDIR [--memory MB] ZIP... --geotiff|--terrain-rgb OUT.tif

the 10 m grids with --geotiff alone. The figure is the batch's peak
resident memory as wait4 gives it: the largest of the batch process (its
threads, GDAL's among them) and each converter it ran (some 28 MiB, far
below), so in effect the batch's own. Each run must end with status 0.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pubtiles  # noqa: E402

WIDTH = 8  # meshes in a row of the block
SQUARES = ["%d%d" % (r, c) for r in range(10) for c in range(10)]


def mesh_codes(count):
    return ["5339%d%d" % (k // WIDTH, k % WIDTH) for k in range(count)]


def make_downloads(folder, count):
    """The 5 m zips and the 10 m zips of the first `count` meshes; the
    heights of a square are the same in every mesh, so they are made once."""
    os.makedirs(folder, exist_ok=True)
    terrain = {}
    ten = None
    for mesh in mesh_codes(count):
        five = os.path.join(folder, "FG-GML-%s-%s-DEM5A.zip" % (mesh[:4], mesh[4:]))
        if not os.path.exists(five):
            with zipfile.ZipFile(five + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
                for sq in SQUARES:
                    if sq not in terrain:
                        terrain[sq] = pubtiles.terrain("5339" + "00" + sq)
                    z.writestr(pubtiles.name(mesh + sq), pubtiles.tile(mesh + sq, terrain[sq]))
            os.rename(five + ".part", five)
        grid = os.path.join(folder, "FG-GML-%s-%s-DEM10B.zip" % (mesh[:4], mesh[4:]))
        if not os.path.exists(grid):
            if ten is None:
                ten = pubtiles.terrain("53390000", count=1125 * 750)
            with zipfile.ZipFile(grid + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
                z.writestr("FG-GML-%s-%s-DEM10B-20161001.xml" % (mesh[:4], mesh[4:]),
                           pubtiles.tile(mesh, ten, product="DEM10B", grid=(1124, 749)))
            os.rename(grid + ".part", grid)


def peak(cmd, env):
    """The peak resident memory of `cmd` in MiB, as wait4 tells it."""
    with tempfile.TemporaryFile() as log:
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log, stdin=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        log.seek(0)
        err = log.read().decode(errors="replace")
    if p.returncode != 0:
        sys.exit("%s: status %d\n%s" % (" ".join(cmd), p.returncode, err))
    return usage.ru_maxrss / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", help="reuse or keep the downloads here")
    ap.add_argument("--counts", default="1,16,64")
    ap.add_argument("--jobs", default="1,8")
    ap.add_argument("--kinds", default="geotiff,terrain-rgb,dem10b")
    ap.add_argument("--memory", help="velmora-batch's --memory MB (default: none given)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tool = os.path.join(build, "bin", "velmora-batch")
    counts = [int(c) for c in a.counts.split(",")]
    work = tempfile.mkdtemp(prefix="velmora-memory-bench.")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "conf"))
    try:
        downloads = a.keep or os.path.join(work, "downloads")
        print("making the downloads of %d meshes in %s ..." % (max(counts), downloads), flush=True)
        make_downloads(downloads, max(counts))
        print("%-12s %6s %4s %12s" % ("outputs", "meshes", "-j", "peak MiB"))
        for kind in a.kinds.split(","):
            for count in counts:
                for jobs in [int(j) for j in a.jobs.split(",")]:
                    meshes = mesh_codes(count)
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    product = "DEM10B" if kind == "dem10b" else "DEM5A"
                    zips = [os.path.join(downloads, "FG-GML-%s-%s-%s.zip" % (m[:4], m[4:], product)) for m in meshes]
                    option = "--terrain-rgb" if kind == "terrain-rgb" else "--geotiff"
                    cmd = [tool, "-e", "1", "-j", str(jobs), "-o", out, *zips, option, os.path.join(work, "map.tif")]
                    if a.memory:
                        cmd += ["--memory", a.memory]
                    print("%-12s %6d %4d %12.1f" % (kind, count, jobs, peak(cmd, env)), flush=True)
        shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
