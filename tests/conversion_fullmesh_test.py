#!/usr/bin/env python3
"""A whole second-level mesh, 100 generated tiles, converted once in each
encoding through pipes; the three runs are shared by every check here.

The expected body is computed here from the generator's grid of decimal
values (centimetres): the single nearest each decimal, then the encoding's
rounding in exact arithmetic. The generator's grid itself is checked against
the text of some tiles. GDAL then opens each output, directly and through the
VRT helper, and must see the header's placement and the same cells.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import reexec_with_numpy_and_gdal, DIALOGUE, script_arguments  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

gdal.UseExceptions()

ROWS, COLUMNS = 1500, 2250
NODATA_CM = -999900
HEADER = ("nrows 1500\r\nncols 2250\r\nnbands 1\r\nnbits %d\r\nbyteorder I\r\nlayout bil\r\n"
          "ulxmap 139.62502778\r\nulymap 35.74997223\r\nxdim 0.00005555555556\r\n"
          "ydim 0.00005555555556\r\nskipbytes 0\r\n\x1a")
XDIM = 0.00005555555556

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    print(("ok   " if cond else "FAIL ") + what)


def tile_name(square):
    return "FG-GML-5339-45-%02d-DEM5A-20161001.xml" % square


def expected_bodies(grid_path):
    cm = np.fromfile(grid_path, dtype="<i4").reshape(ROWS, COLUMNS)
    nodata = cm == NODATA_CM
    # Dividing the exact integer by 100 gives the double nearest the decimal;
    # its nearest single is the decimal's nearest single for these texts.
    x = (cm.astype(np.float64) / 100.0).astype(np.float32)
    wide = x.astype(np.float64)  # the products and sums below are exact
    enc1 = np.where(nodata, np.float32(-9999), x).astype("<f4")
    enc2 = np.where(nodata, -9999, np.floor(wide * 10 + 0.5)).astype("<i2")
    enc3 = np.where(nodata, -9999, np.floor(wide + 0.5)).astype("<i2")
    return cm, {1: enc1, 2: enc2, 3: enc3}


def tile_values_from_text(path):
    """A tile read the way the converter reads it, for the generator's own
    layout: the start point after the marker, then every <alti> value."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    start = (0, 0)
    for k, line in enumerate(lines):
        if b"<jps:startSequence>" in line:
            m = re.match(rb"<[^>]*>(\d+) (\d+)<", lines[k + 1])
            start = (int(m.group(1)), int(m.group(2)))
    values = [line[6:line.index(b"<", 6)].decode() for line in lines if line.startswith(b"<alti>")]
    return start, values


def run(args, folder, mode, cfg):
    home = os.path.join(cfg, "home")
    system = os.path.join(cfg, "system", "orvalis")
    os.makedirs(home)
    os.makedirs(system)
    with open(os.path.join(system, "system.reg"), "w") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s/lib/"\n'
                % args.build)
    env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=os.path.dirname(system), LC_ALL="C", LANG="C")
    env.pop("TERM", None)
    t0 = time.monotonic()
    p = subprocess.run([args.bin], input=b"%d\n" % mode, cwd=folder, env=env, capture_output=True, timeout=840)
    return p, time.monotonic() - t0, home


def main():
    args = script_arguments("bin", "source")
    top = tempfile.mkdtemp(prefix="velmora-mesh-")
    tiles = os.path.join(top, "tiles")
    grid = os.path.join(top, "grid")
    t0 = time.monotonic()
    subprocess.run([os.path.join(args.build, "tools", "maketiles"), "--out", tiles, "--mesh", "5339-45",
                    "--values-out", grid], check=True)
    print("tiles made in %.1f s" % (time.monotonic() - t0))
    names = sorted(os.listdir(tiles))
    check(names == [tile_name(s) for s in range(100)], "100 tiles named by their squares")

    # One folder per encoding, the tiles linked into each.
    folders = {}
    for mode in (1, 2, 3):
        folders[mode] = os.path.join(top, "mode%d" % mode)
        os.makedirs(folders[mode])
        for n in names:
            os.link(os.path.join(tiles, n), os.path.join(folders[mode], n))
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = dict(zip((1, 2, 3), pool.map(lambda m: run(args, folders[m], m, os.path.join(top, "cfg%d" % m)),
                                             (1, 2, 3))))

    cm, bodies = expected_bodies(grid)
    check(bool((cm == NODATA_CM).any()), "the terrain has no-data cells")
    check(bool(((cm < 0) & (cm != NODATA_CM)).any()), "the terrain has land below sea level")

    # The generator's grid against the text of a few tiles.
    for square in (0, 9, 23, 90, 99):
        start, values = tile_values_from_text(os.path.join(tiles, tile_name(square)))
        row0, col0 = (9 - square // 10) * 150, (square % 10) * 225
        texts = np.array([int(round(float(v) * 100)) for v in values], dtype=np.int64)
        block = cm[row0:row0 + 150, col0:col0 + 225].reshape(-1)[start[1] * 225 + start[0]:]
        check(start == (0, 0) and len(values) == 33750 and np.array_equal(block, texts),
              "generator's grid matches the text of tile %02d" % square)

    for mode in (1, 2, 3):
        p, seconds, home = runs[mode]
        folder = folders[mode]
        print("encoding %d: %.1f s, exit %d" % (mode, seconds, p.returncode))
        check(p.returncode == 0, "encoding %d: exit status 0 (stderr %r)" % (mode, p.stderr[-300:]))
        lines = p.stdout.decode("utf-8", errors="replace").split("\n")
        want = DIALOGUE + [" 1 or 2 or 3 ? %d" % mode] + names + ["標高データの出力",
                                                                  "533945_H.bil ファイル出力中", ""]
        check(lines == want, "encoding %d: transcript line by line" % mode)
        if lines != want:
            for k, (a, b) in enumerate(zip(lines, want)):
                if a != b:
                    print("     line %d: got %r, want %r" % (k + 1, a, b))
                    break
            print("     %d lines, want %d" % (len(lines), len(want)))
        check(sorted(os.listdir(folder)) == sorted(names + ["533945_H.bil", "533945_H.hdr"]),
              "encoding %d: exactly the two outputs made" % mode)
        bil = os.path.join(folder, "533945_H.bil")
        hdr = os.path.join(folder, "533945_H.hdr")
        if not (os.path.exists(bil) and os.path.exists(hdr)):
            check(False, "encoding %d: outputs exist" % mode)
            continue
        body = np.fromfile(bil, dtype=bodies[mode].dtype)
        check(os.path.getsize(bil) == ROWS * COLUMNS * (4 if mode == 1 else 2),
              "encoding %d: body size %d" % (mode, os.path.getsize(bil)))
        same = body.size == bodies[mode].size and body.tobytes() == bodies[mode].tobytes()
        if not same and body.size == bodies[mode].size:
            raw = np.uint32 if mode == 1 else np.uint16
            bad = np.flatnonzero(body.view(raw) != bodies[mode].reshape(-1).view(raw))
            r, c = divmod(int(bad[0]), COLUMNS)
            print("     %d cells differ; first at row %d, column %d: got %r, want %r, decimal %d cm"
                  % (bad.size, r + 1, c + 1, body[bad[0]], bodies[mode].reshape(-1)[bad[0]], cm[r, c]))
        check(same, "encoding %d: body bytes equal the expected grid" % mode)
        with open(hdr, "rb") as f:
            header = f.read()
        want_header = (HEADER % (32 if mode == 1 else 16)).encode()
        check(len(want_header) == 170 and header == want_header, "encoding %d: header's 170 bytes" % mode)
        check(not os.path.exists(os.path.join(home, "orvalis", "user.reg")), "encoding %d: no error record" % mode)

        # GDAL: the pair as it is (its EHdr reader), then through the VRT.
        ds = gdal.Open(bil)
        gt = ds.GetGeoTransform()
        want_gt = (139.62502778 - XDIM / 2, XDIM, 0.0, 35.74997223 + XDIM / 2, 0.0, -XDIM)
        check((ds.RasterXSize, ds.RasterYSize) == (2250, 1500), "encoding %d: GDAL sees 2250 x 1500" % mode)
        check(all(abs(a - b) < 1e-11 for a, b in zip(gt, want_gt)),
              "encoding %d: GDAL's geotransform %r is the header's" % (mode, gt))
        # Without a pixel type in the header GDAL takes the cells as unsigned
        # integers of nbits; the bits are the body's all the same. The VRT
        # below gives them their type.
        raw = np.uint32 if mode == 1 else np.uint16
        band = ds.GetRasterBand(1)
        check(gdal.GetDataTypeName(band.DataType) == ("UInt32" if mode == 1 else "UInt16"),
              "encoding %d: GDAL's own reader takes %s cells" % (mode, gdal.GetDataTypeName(band.DataType)))
        check(np.array_equal(band.ReadAsArray().view(raw), bodies[mode].view(raw)),
              "encoding %d: GDAL reads the pair's cells bit for bit" % mode)
        ds = None
        helper = subprocess.run([os.path.join(args.build, "tools", "velmora-vrt"), "-e", str(mode), hdr],
                                capture_output=True)
        vrt = os.path.join(folder, "533945_H.vrt")
        check(helper.returncode == 0 and os.path.exists(vrt), "encoding %d: VRT written" % mode)
        if not os.path.exists(vrt):
            continue
        ds = gdal.Open(vrt)
        band = ds.GetRasterBand(1)
        check((ds.RasterXSize, ds.RasterYSize) == (2250, 1500), "encoding %d: VRT 2250 x 1500" % mode)
        check(all(abs(a - b) < 1e-11 for a, b in zip(ds.GetGeoTransform(), want_gt)),
              "encoding %d: VRT geotransform" % mode)
        check(gdal.GetDataTypeName(band.DataType) == ("Float32" if mode == 1 else "Int16"),
              "encoding %d: VRT cell type %s" % (mode, gdal.GetDataTypeName(band.DataType)))
        check(band.GetNoDataValue() == -9999, "encoding %d: VRT no-data -9999" % mode)
        check((band.GetUnitType(), band.GetScale() or 1.0) == ("m", 0.1 if mode == 2 else 1.0),
              "encoding %d: VRT in metres (unit %r, scale %r)" % (mode, band.GetUnitType(), band.GetScale()))
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        check(srs.GetAuthorityCode(None) == "6668", "encoding %d: VRT coordinate system EPSG:6668" % mode)
        check(np.array_equal(band.ReadAsArray(), bodies[mode]), "encoding %d: VRT cells equal the expected" % mode)
        # A point on the map: the centre of row 1051, column 676 (tile 23's
        # north-west cell) lies at the header's origin plus whole cells.
        lon = 139.62502778 + 675 * XDIM
        lat = 35.74997223 - 1050 * XDIM
        inv = gdal.InvGeoTransform(ds.GetGeoTransform())
        px, py = gdal.ApplyGeoTransform(inv, lon, lat)
        check((int(px), int(py)) == (675, 1050), "encoding %d: map point of tile 23's corner" % mode)
        ds = None

    if failures:
        print("%d checks failed; folders kept in %s" % (len(failures), top))
        return 1
    shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
