#!/usr/bin/env python3
"""The GIS outputs read by a second client (rasterio): two meshes made by
the real converter, merged into a GeoTIFF and a Terrain-RGB and reprojected;
the tags, the transform and every cell against the converter's bodies."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import reexec_with_numpy_and_gdal, scratch_env, test_arguments  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
import rasterio  # noqa: E402
import rasterio.warp  # noqa: E402

ARGS = None
NO_DATA = -9999
ROWS, COLUMNS = 1500, 2250


def convert(top, mesh, squares, encoding):
    """The converter's body for generated tiles of `mesh`, as an array."""
    folder = os.path.join(top, "%s-%d" % (mesh, encoding))
    subprocess.run([os.path.join(ARGS.build, "tools", "maketiles"), "--out", folder, "--mesh", mesh,
                    "--squares", squares], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([ARGS.bin], input=b"%d\n" % encoding, cwd=folder, env=scratch_env(folder), check=True,
                   stdout=subprocess.DEVNULL)
    body = os.path.join(folder, mesh.replace("-", "") + "_H.bil")
    cells = np.fromfile(body, dtype="<f4" if encoding == 1 else "<i2").reshape(ROWS, COLUMNS)
    return body, cells


class SecondClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="velmora-gis-rasterio-")
        cls.west_body, cls.west = convert(cls.top, "5339-45", "00,45,99", 2)
        cls.east_body, cls.east = convert(cls.top, "5339-46", "09,90", 2)
        cls.tool = os.path.join(ARGS.build, "tests", "programs", "gis_write")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def write(self, *options):
        p = subprocess.run([self.tool, "-e", "2", *options, self.east_body, self.west_body], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def merged(self):
        both = np.full((ROWS, 2 * COLUMNS), NO_DATA, dtype=np.int16)
        both[:, :COLUMNS] = self.west
        both[:, COLUMNS:] = self.east
        return both

    def test_geotiff_and_terrain_rgb(self):
        tif, rgb = os.path.join(self.top, "m.tif"), os.path.join(self.top, "m-rgb.tif")
        self.write("--geotiff", tif, "--terrain-rgb", rgb)
        want = self.merged()
        with rasterio.open(tif) as src:
            self.assertEqual(src.crs.to_epsg(), 6668)
            self.assertEqual((src.width, src.height, src.count), (2 * COLUMNS, ROWS, 1))
            t = src.transform
            self.assertAlmostEqual(t.c, 139.625, places=12)
            self.assertAlmostEqual(t.f, 35.75, places=12)
            self.assertAlmostEqual(t.a, 1 / 18000, places=15)
            self.assertAlmostEqual(t.e, -1 / 18000, places=15)
            self.assertEqual((t.b, t.d), (0, 0))
            self.assertEqual(src.dtypes, ("int16",))
            self.assertEqual(src.scales, (0.1,))
            self.assertEqual(src.offsets, (0.0,))
            self.assertEqual(src.units, ("m",))
            self.assertEqual(src.nodata, NO_DATA)
            self.assertEqual(src.tags(ns="IMAGE_STRUCTURE").get("LAYOUT"), "COG")
            self.assertEqual(src.compression.name, "deflate")
            self.assertTrue(src.overviews(1))
            got = src.read(1)
            self.assertEqual(int((got != want).sum()), 0)
            # Heights in metres through the scale, at the centre of a cell.
            x, y = src.xy(700, 1700)
            value = next(src.sample([(x, y)]))[0] * src.scales[0]
            self.assertAlmostEqual(value, self.west[700, 1700] / 10, places=6)
        with rasterio.open(rgb) as src:
            self.assertEqual(src.count, 4)
            self.assertEqual(src.dtypes, ("uint8",) * 4)
            self.assertEqual(src.crs.to_epsg(), 6668)
            self.assertEqual(src.tags(ns="IMAGE_STRUCTURE").get("LAYOUT"), "COG")
            self.assertEqual([c.name for c in src.colorinterp], ["red", "green", "blue", "alpha"])
            r, g, b, a = (band.astype(np.int64) for band in src.read())
        height = -10000 + (r * 65536 + g * 256 + b) * 0.1
        valid = want != NO_DATA
        self.assertTrue(valid.any() and (~valid).any())
        self.assertTrue(np.array_equal(a == 0, ~valid))
        self.assertTrue(np.array_equal(a[valid], np.full(int(valid.sum()), 255)))
        self.assertLess(float(np.abs(height[valid] - want[valid] / 10).max()), 1e-6)

    def test_reprojected_at_known_points(self):
        tif = os.path.join(self.top, "p.tif")
        self.write("--geotiff", tif, "--crs", "EPSG:6677", "--resampling", "nearest")
        lats = 35.6667 + np.arange(20) * 0.004
        lons = 139.626 + np.arange(20) * 0.0123
        with rasterio.open(tif) as src:
            self.assertEqual(src.crs.to_epsg(), 6677)
            self.assertEqual(src.dtypes, ("int16",))
            self.assertEqual(src.nodata, NO_DATA)
            self.assertEqual(src.scales, (0.1,))
            xs, ys = rasterio.warp.transform("EPSG:6668", "EPSG:6677", list(lons), list(lats))
            got = [v[0] for v in src.sample(zip(xs, ys))]
        want = self.merged()
        checked = 0
        for lat, lon, v in zip(lats, lons, got):
            col, row = (lon - 139.625) * 18000, (35.75 - lat) * 18000
            # The warper's approximate transform: skip points near a cell edge.
            if min(col % 1, 1 - col % 1, row % 1, 1 - row % 1) < 0.2:
                continue
            checked += 1
            self.assertEqual(v, want[int(row), int(col)], "at %.5f %.5f" % (lat, lon))
        self.assertGreater(checked, 5)


if __name__ == "__main__":
    ARGS, rest = test_arguments()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
