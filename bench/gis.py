#!/usr/bin/env python3
"""The GIS outputs' speed, in ratios measured side by side in one run.

1. The writing step: velmora-batch --geotiff over a converted full mesh
   that is up to date (so the run is its check and the GeoTIFF), against
   gdal_translate of the same pair's VRT (velmora-vrt) to a COG with the
   same creation options; the Terrain-RGB and a reprojection beside them.
2. The one command on a full-mesh zip: velmora-batch -o OUTDIR ZIP without
   and with --geotiff (prepared and converted afresh each round), against
   the numpy + GDAL peer (numpy_peer.py) on the same 100 tiles unpacked.
Every timed run alternates with the others round by round; the cells are
compared once at the end.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pubtiles  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"


def afresh(cmd):
    """The note beside each map of the command of what it was made from
    removed, so that the batch writes the map again rather than find it up
    to date."""
    for w in cmd:
        if w.endswith(".tif") and os.path.exists(w + ".velmora"):
            os.remove(w + ".velmora")


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def convert(build, tiles, folder, encoding):
    os.makedirs(folder, exist_ok=True)
    for n in os.listdir(tiles):
        dst = os.path.join(folder, n)
        if not os.path.exists(dst):
            os.symlink(os.path.join(tiles, n), dst)
    for n in os.listdir(folder):
        if n.endswith((".bil", ".hdr")):
            os.remove(os.path.join(folder, n))
    env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=folder, XDG_CONFIG_DIRS=folder)
    subprocess.run([os.path.join(build, "bin", "velmora")], input=b"%d\n" % encoding, cwd=folder, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "533945_H.bil")


def pinned(cmd, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def report(name, times, base=None):
    m = statistics.median(times)
    line = "%-44s median %7.3f s  (%.3f..%.3f)" % (name, m, min(times), max(times))
    if base is not None:
        line += "  ratio %.2f" % (m / statistics.median(base))
    print(line)


SAME_CELLS = """
import sys
from osgeo import gdal
a, b = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2])
x, y = a.ReadAsArray(), b.ReadAsArray()
n = int((x != y).sum()) if x.shape == y.shape else -1
if n >= 0 and sys.argv[3] == "1":
    for i in range(1, a.RasterCount + 1):
        p, q = a.GetRasterBand(i), b.GetRasterBand(i)
        if p.GetOverviewCount() != q.GetOverviewCount():
            n = -1
            break
        for k in range(p.GetOverviewCount()):
            u, v = p.GetOverview(k).ReadAsArray(), q.GetOverview(k).ReadAsArray()
            n += int((u != v).sum()) if u.shape == v.shape else 10**9
print(n)
"""


def same_cells(a, b, overviews=False):
    """Cells that differ (-1: another shape); with `overviews`, those of every overview level too."""
    out = subprocess.run([SYSTEM_PYTHON, "-c", SAME_CELLS, a, b, "1" if overviews else "0"], capture_output=True,
                         check=True)
    return int(out.stdout)


def writing_step(a, work, tiles):
    tool = os.path.join(a.build, "bin", "velmora-batch")
    vrt = os.path.join(a.build, "bin", "velmora-vrt")
    print("== the writing step, full mesh 5339-45 (2250 x 1500 cells)")
    for e in (1, 2):
        folder = os.path.join(work, "e%d" % e)
        body = convert(a.build, tiles, folder, e)
        subprocess.run([vrt, "-e", str(e), "--force", body], check=True, stdout=subprocess.DEVNULL)
        pair_vrt = body[:-4] + ".vrt"
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=folder, XDG_CONFIG_DIRS=folder)
        # The batch's own conversion, recorded, so every timed run finds it up to date.
        batch = [tool, "--converter", os.path.join(a.build, "bin", "velmora"), "-e", str(e)]
        for n in os.listdir(folder):
            if n.endswith((".bil", ".hdr", ".vrt")):
                os.remove(os.path.join(folder, n))
        subprocess.run(batch + [folder], check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours, theirs = os.path.join(work, "ours%d.tif" % e), os.path.join(work, "theirs%d.tif" % e)
        rgb, warped = os.path.join(work, "rgb%d.tif" % e), os.path.join(work, "warped%d.tif" % e)
        both, both_rgb = os.path.join(work, "both%d.tif" % e), os.path.join(work, "bothrgb%d.tif" % e)
        os.makedirs(os.path.join(work, "against"), exist_ok=True)
        runs = {
            "velmora-batch --geotiff": batch + ["--geotiff", ours, folder],
            "gdal_translate -of COG (same VRT)": ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE",
                                                  "-co", "PREDICTOR=YES", "-co", "NUM_THREADS=ALL_CPUS", "-co",
                                                  "OVERVIEW_RESAMPLING=BILINEAR", pair_vrt, theirs],
            "velmora-batch --terrain-rgb": batch + ["--terrain-rgb", rgb, folder],
            "velmora-batch --geotiff --crs EPSG:6677": batch + ["--geotiff", warped, "--crs", "EPSG:6677", folder],
            "velmora-batch --geotiff --terrain-rgb --crs": batch + ["--geotiff", both, "--terrain-rgb", both_rgb,
                                                                    "--crs", "EPSG:6677", folder],
        }
        if a.against:
            old = [os.path.join(a.against, "bin", "velmora-batch")] + batch[1:]
            for k in list(runs):
                if k.startswith("velmora-batch"):
                    runs[k + " (against)"] = old + [w.replace(work, work + "/against") if w.endswith(".tif") else w
                                                    for w in runs[k][len(batch):]]
        times = {k: [] for k in runs}
        for k, cmd in runs.items():  # warm
            afresh(cmd)
            timed(cmd, env=env, stderr=subprocess.DEVNULL)
        for _ in range(a.rounds):
            for k, cmd in runs.items():
                afresh(cmd)
                times[k].append(timed(cmd, env=env, stderr=subprocess.DEVNULL))
        base = times["gdal_translate -of COG (same VRT)"]
        print("-e %d:" % e)
        for k in runs:
            report("  " + k, times[k], None if k.startswith("gdal_translate") else base)
        print("  cells differing between the two GeoTIFFs: %d" % same_cells(ours, theirs))
        print("  cells differing between the warped GeoTIFF alone and beside the Terrain-RGB: %d"
              % same_cells(warped, both))
        if a.against:
            for f in (ours, rgb, warped, both, both_rgb):
                print("  cells differing from the other build's %s, with its overviews: %d"
                      % (os.path.basename(f), same_cells(f, f.replace(work, work + "/against"), True)))
        if e == 1:
            deflate_levels(a, pair_vrt, work)


def deflate_levels(a, pair_vrt, work):
    """The COG of the same VRT at each DEFLATE level (GDAL's libdeflate), interleaved: time and size."""
    out = os.path.join(work, "level.tif")
    cmd = ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=YES", "-co",
           "NUM_THREADS=ALL_CPUS", "-co", "OVERVIEW_RESAMPLING=BILINEAR", pair_vrt, out]
    levels = (1, 3, 6, 9, 12)
    times, sizes = {k: [] for k in levels}, {}
    for _ in range(a.rounds):
        for k in levels:
            times[k].append(timed(pinned(cmd[:-2] + ["-co", "LEVEL=%d" % k] + cmd[-2:], a.cpus)))
            sizes[k] = os.path.getsize(out)
    print("  DEFLATE levels, gdal_translate -of COG of the -e 1 VRT:")
    for k in levels:
        report("    LEVEL=%d, %d bytes" % (k, sizes[k]), times[k], times[1])


def downloads(a, work):
    print("== the one command on a full-mesh zip (100 published tiles of mesh 5339-45) to a GeoTIFF")
    published = os.path.join(work, "published")
    os.makedirs(published, exist_ok=True)
    for sq in ["%d%d" % (r, c) for r in range(10) for c in range(10)]:
        mesh = "533945" + sq
        with open(os.path.join(published, pubtiles.name(mesh)), "wb") as f:
            f.write(pubtiles.tile(mesh, pubtiles.terrain(mesh)))
    files = sorted(os.path.join(published, n) for n in os.listdir(published))
    archive = os.path.join(work, "FG-GML-5339-45-DEM5A.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for f in files:
            z.write(f, os.path.basename(f))
    out, ours, peer = os.path.join(work, "prepared"), os.path.join(work, "ours.tif"), os.path.join(work, "peer.tif")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CONFIG_DIRS=work)
    command = [os.path.join(a.build, "bin", "velmora-batch"), "--converter", os.path.join(a.build, "bin", "velmora"),
               "-e", "1", "-o", out]

    def one_command(geotiff, cmd=command, tif=ours):
        shutil.rmtree(out, ignore_errors=True)
        afresh([tif])
        start = time.perf_counter()
        subprocess.run(pinned(cmd + (["--geotiff", tif] if geotiff else []) + [archive], a.cpus), check=True,
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start

    against = ([os.path.join(a.against, "bin", "velmora-batch"), "--converter",
                os.path.join(a.against, "bin", "velmora")] + command[3:]) if a.against else None
    theirs = os.path.join(work, "against-ours.tif")
    peer_cmd = pinned([SYSTEM_PYTHON, os.path.join(HERE, "numpy_peer.py"), peer] + files, a.cpus)
    times = {"without": [], "with": [], "peer": [], "against without": [], "against with": []}
    one_command(True)
    timed(peer_cmd)
    for _ in range(a.rounds):
        times["without"].append(one_command(False))
        times["with"].append(one_command(True))
        if against:
            times["against without"].append(one_command(False, against, theirs))
            times["against with"].append(one_command(True, against, theirs))
        times["peer"].append(timed(peer_cmd))
    print("  (on cpus %s)" % (a.cpus or "all"))
    report("velmora-batch -o OUTDIR ZIP", times["without"])
    report("velmora-batch -o OUTDIR --geotiff F ZIP", times["with"], times["without"])
    if against:
        report("  against: velmora-batch -o OUTDIR ZIP", times["against without"])
        report("  against: velmora-batch -o OUTDIR --geotiff F ZIP", times["against with"], times["against without"])
        print("  cells differing between the two builds' GeoTIFFs, with their overviews: %d"
              % same_cells(ours, theirs, True))
    report("numpy + GDAL peer (tiles unpacked)", times["peer"], times["with"])
    print("  (ratio of the GeoTIFF run to the batch alone: goal at most 1.3; of the peer to the GeoTIFF run:"
          " goal at least 5)")
    print("  cells differing between the peer's GeoTIFF and ours: %d" % same_cells(ours, peer))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--against", help="another build folder, timed in the same rounds and its outputs compared")
    ap.add_argument("--cpus", help="taskset's list of cores for the timed runs of the one command and the levels")
    ap.add_argument("--skip-writing", action="store_true", help="time the one command only")
    ap.add_argument("--keep", help="reuse or keep the generated 5 m tiles here")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="velmora-gis-bench.")
    tiles = a.keep or os.path.join(work, "tiles")
    if not os.path.isdir(tiles) or len([n for n in os.listdir(tiles) if n.endswith(".xml")]) != 100:
        subprocess.run([os.path.join(a.build, "bin", "maketiles"), "--out", tiles, "--mesh", "5339-45"],
                       check=True, stdout=subprocess.DEVNULL)
    print("%d cores, load %.2f %.2f %.2f" % ((os.cpu_count(),) + os.getloadavg()))
    if a.against:
        a.against = os.path.abspath(a.against)
    if not a.skip_writing:
        writing_step(a, work, tiles)
    downloads(a, work)
    print("load after: %.2f %.2f %.2f" % os.getloadavg())
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
