#!/usr/bin/env python3
"""A whole second-level mesh, 100 generated tiles made once, converted in
each encoding through pipes, the three encodings' cases side by side.

The expected body is computed here from the generator's grid of decimal
values (centimetres): the single nearest each decimal, then the encoding's
rounding in exact arithmetic. The generator's grid itself is checked against
the text of some tiles. GDAL then opens each output, directly and through the
VRT helper, and must see the header's placement and the same cells.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, DIALOGUE, reexec_with_numpy_and_gdal, run_cases, script_arguments  # noqa: E402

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


def first_difference(lines, want):
    for k, (a, b) in enumerate(zip(lines, want)):
        if a != b:
            return "line %d: got %r, want %r; %d lines, want %d" % (k + 1, a, b, len(lines), len(want))
    return "%d lines, want %d" % (len(lines), len(want))


def run(env, folder, mode, cfg):
    home = os.path.join(cfg, "home")
    system = os.path.join(cfg, "system", "orvalis")
    os.makedirs(home)
    os.makedirs(system)
    with open(os.path.join(system, "system.reg"), "w") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s/lib/"\n'
                % env.build)
    e = dict(os.environ, XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=os.path.dirname(system), LC_ALL="C", LANG="C")
    e.pop("TERM", None)
    p = subprocess.run([env.program], input=b"%d\n" % mode, cwd=folder, env=e, capture_output=True, timeout=840)
    return p, home


def generator_grid(env, root):
    """The terrain has what the cases need, and the generator's grid is the
    text of a few tiles."""
    c = Check("generator_grid")
    tiles, names, cm = env.mesh()
    c.eq(names, [tile_name(s) for s in range(100)], "100 tiles named by their squares")
    c.true(bool((cm == NODATA_CM).any()), "the terrain has no-data cells")
    c.true(bool(((cm < 0) & (cm != NODATA_CM)).any()), "the terrain has land below sea level")
    for square in (0, 9, 23, 90, 99):
        start, values = tile_values_from_text(os.path.join(tiles, tile_name(square)))
        row0, col0 = (9 - square // 10) * 150, (square % 10) * 225
        texts = np.array([int(round(float(v) * 100)) for v in values], dtype=np.int64)
        block = cm[row0:row0 + 150, col0:col0 + 225].reshape(-1)[start[1] * 225 + start[0]:]
        c.true(start == (0, 0) and len(values) == 33750 and np.array_equal(block, texts),
               "generator's grid matches the text of tile %02d" % square)
    return c


def encoding(mode):
    def case(env, root):
        c = Check("encoding %d" % mode)
        tiles, names, cm = env.mesh()
        bodies = env.bodies()
        # The tiles linked into a folder of this encoding's own.
        folder = os.path.join(root, "tiles")
        os.makedirs(folder)
        for n in names:
            os.link(os.path.join(tiles, n), os.path.join(folder, n))
        p, home = run(env, folder, mode, os.path.join(root, "cfg"))
        c.eq(p.returncode, 0, "exit status (stderr %r)" % p.stderr[-300:])
        lines = p.stdout.decode("utf-8", errors="replace").split("\n")
        want = DIALOGUE + [" 1 or 2 or 3 ? %d" % mode] + names + ["標高データの出力",
                                                                  "533945_H.bil ファイル出力中", ""]
        c.true(lines == want, "transcript line by line: " + first_difference(lines, want))
        c.eq(sorted(os.listdir(folder)), sorted(names + ["533945_H.bil", "533945_H.hdr"]),
             "exactly the two outputs made")
        bil = os.path.join(folder, "533945_H.bil")
        hdr = os.path.join(folder, "533945_H.hdr")
        c.must(os.path.exists(bil) and os.path.exists(hdr), "outputs exist")
        body = np.fromfile(bil, dtype=bodies[mode].dtype)
        c.eq(os.path.getsize(bil), ROWS * COLUMNS * (4 if mode == 1 else 2), "body size")
        same = body.size == bodies[mode].size and body.tobytes() == bodies[mode].tobytes()
        where = ""
        if not same and body.size == bodies[mode].size:
            raw = np.uint32 if mode == 1 else np.uint16
            bad = np.flatnonzero(body.view(raw) != bodies[mode].reshape(-1).view(raw))
            r, col = divmod(int(bad[0]), COLUMNS)
            where = ": %d cells differ; first at row %d, column %d: got %r, want %r, decimal %d cm" % (
                bad.size, r + 1, col + 1, body[bad[0]], bodies[mode].reshape(-1)[bad[0]], cm[r, col])
        c.true(same, "body bytes equal the expected grid" + where)
        with open(hdr, "rb") as f:
            header = f.read()
        want_header = (HEADER % (32 if mode == 1 else 16)).encode()
        c.true(len(want_header) == 170 and header == want_header, "header's 170 bytes: %r" % header)
        c.true(not os.path.exists(os.path.join(home, "orvalis", "user.reg")), "no error record")

        # GDAL: the pair as it is (its EHdr reader), then through the VRT.
        ds = gdal.Open(bil)
        gt = ds.GetGeoTransform()
        want_gt = (139.62502778 - XDIM / 2, XDIM, 0.0, 35.74997223 + XDIM / 2, 0.0, -XDIM)
        c.eq((ds.RasterXSize, ds.RasterYSize), (2250, 1500), "GDAL's size of the pair")
        c.true(all(abs(a - b) < 1e-11 for a, b in zip(gt, want_gt)), "GDAL's geotransform %r is the header's" % (gt,))
        # Without a pixel type in the header GDAL takes the cells as unsigned
        # integers of nbits; the bits are the body's all the same. The VRT
        # below gives them their type.
        raw = np.uint32 if mode == 1 else np.uint16
        band = ds.GetRasterBand(1)
        c.eq(gdal.GetDataTypeName(band.DataType), "UInt32" if mode == 1 else "UInt16", "GDAL's own reader's cells")
        c.true(np.array_equal(band.ReadAsArray().view(raw), bodies[mode].view(raw)),
               "GDAL reads the pair's cells bit for bit")
        ds = None
        helper = subprocess.run([env.vrt, "-e", str(mode), hdr], capture_output=True)
        vrt = os.path.join(folder, "533945_H.vrt")
        c.must(helper.returncode == 0 and os.path.exists(vrt), "VRT written: %r" % helper.stderr)
        ds = gdal.Open(vrt)
        band = ds.GetRasterBand(1)
        c.eq((ds.RasterXSize, ds.RasterYSize), (2250, 1500), "VRT's size")
        c.true(all(abs(a - b) < 1e-11 for a, b in zip(ds.GetGeoTransform(), want_gt)), "VRT geotransform")
        c.eq(gdal.GetDataTypeName(band.DataType), "Float32" if mode == 1 else "Int16", "VRT cell type")
        c.eq(band.GetNoDataValue(), -9999, "VRT no-data")
        c.eq((band.GetUnitType(), band.GetScale() or 1.0), ("m", 0.1 if mode == 2 else 1.0),
             "VRT in metres (unit, scale)")
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        c.eq(srs.GetAuthorityCode(None), "6668", "VRT coordinate system EPSG")
        c.true(np.array_equal(band.ReadAsArray(), bodies[mode]), "VRT cells equal the expected")
        # A point on the map: the centre of row 1051, column 676 (tile 23's
        # north-west cell) lies at the header's origin plus whole cells.
        lon = 139.62502778 + 675 * XDIM
        lat = 35.74997223 - 1050 * XDIM
        inv = gdal.InvGeoTransform(ds.GetGeoTransform())
        px, py = gdal.ApplyGeoTransform(inv, lon, lat)
        c.eq((int(px), int(py)), (675, 1050), "map point of tile 23's corner")
        ds = None
        return c

    case.__name__ = "encoding_%d" % mode
    return case


CASES = [generator_grid] + [encoding(m) for m in (1, 2, 3)]


class Env:
    """The mesh and the bodies it must give, made once for all the cases."""

    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.program = os.path.abspath(args.bin)
        self.vrt = os.path.join(self.build, "bin", "velmora-vrt")
        self.top = tempfile.mkdtemp(prefix="velmora-mesh-tiles-")
        self.lock = threading.Lock()
        self._mesh = None
        self._bodies = None

    def mesh(self):
        """(tiles folder, tile names, the generator's grid in centimetres)."""
        with self.lock:
            if self._mesh is None:
                tiles = os.path.join(self.top, "tiles")
                grid = os.path.join(self.top, "grid")
                subprocess.run([os.path.join(self.build, "bin", "maketiles"), "--out", tiles, "--mesh", "5339-45",
                                "--values-out", grid], check=True)
                cm, self._bodies = expected_bodies(grid)
                self._mesh = tiles, sorted(os.listdir(tiles)), cm
            return self._mesh

    def bodies(self):
        self.mesh()
        return self._bodies


def main():
    args = script_arguments("bin", "source")
    env = Env(args)
    try:
        return run_cases(CASES, args.k, "velmora-mesh-", env)
    finally:
        shutil.rmtree(env.top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
