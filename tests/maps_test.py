#!/usr/bin/env python3
"""The maps of velmora-batch from outside: published tiles and zips made in a
temporary folder, given to the real batch with --geotiff, --terrain-rgb and
--crs, and every output read back through GDAL and through rasterio: the
coordinate system, transform, data type, scale, unit, no-data, COG layout,
and every cell against the tiles' own values; Terrain-RGB decoded cell by
cell; a reprojected output at known points; 10 m and 1 m tiles written
straight from their GML; the merges and outputs the batch must refuse; the
bar on a terminal while GDAL writes, and Ctrl+C then."""
import os
import re
import signal
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, all_stopped, read_until, reexec_with_numpy_and_gdal, run_cases,  # noqa: E402
                           script_arguments, stamp, start_at_terminal, ToolEnv, wait_until)

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
import rasterio  # noqa: E402
import rasterio.warp  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

import pubtiles  # noqa: E402
from pubtiles import COLUMNS, ROWS, terrain, tile  # noqa: E402

gdal.UseExceptions()
NO_DATA = -9999
MESH_ROWS, MESH_COLUMNS = 1500, 2250
CELL = 1 / 18000  # 0.2" in degrees
WEST, NORTH = 139.625, 35.75  # mesh 533945's north-west corner
# Squares of each mesh, and the one tile that starts late and stops early.
SQUARES = {"533945": ["00", "45", "99"], "533946": ["09", "90"]}
PARTIAL = ("53394545", (10, 4), 3000)
# Values that round in every way Terrain-RGB and the 16-bit cells can.
EDGES = ["144.90", "144.95", "0.04", "0.05", "-0.05", "-0.06", "3276.7", "12.25", "-12.25"]
EDGE_SQUARE = "53394690"




def batch(env, root, *args):
    r = subprocess.run([env.tool("velmora-batch"), "--converter", env.bin, *args], env=env.session(root),
                       capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


# ------------------------------------------------------------ downloads


def tuples_of(mesh):
    if mesh == PARTIAL[0]:
        return terrain(mesh, count=PARTIAL[2], start=PARTIAL[1]), PARTIAL[1]
    if mesh == EDGE_SQUARE:
        return [("地表面", EDGES[k % len(EDGES)]) for k in range(COLUMNS * ROWS)], (0, 0)
    return terrain(mesh), (0, 0)


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    return path


def five_metre_downloads(root, srs=None):
    """A zip per mesh, the second inside a bulk zip as the agency gives them;
    and the heights they hold, in metres (NaN where none), over both meshes.
    `srs` names the coordinate system of mesh 533946's tiles."""
    heights = np.full((MESH_ROWS, 2 * MESH_COLUMNS), np.nan)
    inputs = []
    for m, (second, squares) in enumerate(SQUARES.items()):
        files = []
        for sq in squares:
            mesh = second + sq
            tuples, start = tuples_of(mesh)
            extra = {"srs": srs} if srs and second == "533946" else {}
            files.append((pubtiles.name(mesh), tile(mesh, tuples, start=start, **extra)))
            top, left = (9 - int(sq[0])) * ROWS, m * MESH_COLUMNS + int(sq[1]) * COLUMNS
            first = start[1] * COLUMNS + start[0]
            for k, (_, v) in enumerate(tuples):
                if v != "-9999.":
                    i = first + k
                    heights[top + i // COLUMNS, left + i % COLUMNS] = float(np.float32(v))
        name = "FG-GML-%s-%s-DEM5A.zip" % (second[:4], second[4:])
        inputs.append(write_zip(os.path.join(root, name), files))
    with open(inputs[1], "rb") as f:
        inner = f.read()
    os.remove(inputs[1])
    inputs[1] = write_zip(os.path.join(root, "bulk.zip"), [(os.path.basename(inputs[1]), inner)])
    return inputs, heights


def grid_tile(root, name, mesh, product, columns, rows, start, count, envelope=None):
    """A tile of another resolution; its heights (NaN where none)."""
    rnd = np.random.default_rng(7)
    values = ["%.2f" % v for v in rnd.uniform(-20, 900, count)]
    tuples = [("地表面", v) for v in values]
    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
    with open(os.path.join(root, name), "wb") as f:
        f.write(tile(mesh, tuples, start=start, product=product, grid=(columns - 1, rows - 1), envelope=envelope))
    heights = np.full(rows * columns, np.nan)
    first = start[1] * columns + start[0]
    heights[first:first + count] = [float(np.float32(v)) for v in values]
    return heights.reshape(rows, columns)


# ------------------------------------------------------------ expected cells


def cells(heights, encoding):
    """The cells of `encoding` for heights in metres, as the converter makes
    them: singles; 10 cm or 1 m, the nearest unit, halves upwards."""
    valid = ~np.isnan(heights)
    wide = np.where(valid, heights, 0)
    if encoding == 1:
        return np.where(valid, wide, NO_DATA).astype(np.float32)
    scaled = wide * 10 if encoding == 2 else wide
    return np.where(valid, np.floor(scaled + 0.5), NO_DATA).astype(np.int16)


def terrain_codes(cell_values, encoding, heights=None):
    """Terrain-RGB's code of each cell, -1 on no-data. From singles, the
    tiles' own centimetres (heights as their texts say) rounded to tenths,
    halves upwards; from 10 cm or 1 m cells, those cells."""
    c = cell_values.astype(np.float64)
    if encoding == 1:
        cm = np.round(np.where(np.isnan(heights), 0, heights) * 100)
        return np.where(c == NO_DATA, -1, np.floor((cm + 5) / 10) + 100000).astype(np.int64)
    tenths = {2: 1, 3: 10}[encoding]
    return np.where(c == NO_DATA, -1, np.floor(c * tenths + 0.5) + 100000).astype(np.int64)


# ------------------------------------------------------------ reading the outputs


def read_both(path):
    """The file through GDAL and through rasterio, as one description each."""
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    by_gdal = {
        "epsg": int(ds.GetSpatialRef().GetAuthorityCode(None)),
        "transform": ds.GetGeoTransform(),
        "size": (ds.RasterXSize, ds.RasterYSize, ds.RasterCount),
        "type": gdal.GetDataTypeName(band.DataType),
        # GDAL tells no scale or offset as None: 1 and 0.
        "scale": band.GetScale() or 1.0, "offset": band.GetOffset() or 0.0, "unit": band.GetUnitType(),
        "nodata": band.GetNoDataValue(),
        "layout": ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"),
        "compression": ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"),
        "overviews": band.GetOverviewCount(),
        "colours": [gdal.GetColorInterpretationName(ds.GetRasterBand(b + 1).GetColorInterpretation())
                    for b in range(ds.RasterCount)],
        "cells": ds.ReadAsArray(),
    }
    ds = None
    with rasterio.open(path) as src:
        t = src.transform
        by_rasterio = {
            "epsg": src.crs.to_epsg(),
            "transform": (t.c, t.a, t.b, t.f, t.d, t.e),
            "size": (src.width, src.height, src.count),
            "type": {"float32": "Float32", "int16": "Int16", "uint8": "Byte"}[src.dtypes[0]],
            "scale": src.scales[0], "offset": src.offsets[0], "unit": src.units[0] or "",
            "nodata": src.nodata,
            "layout": src.tags(ns="IMAGE_STRUCTURE").get("LAYOUT"),
            "compression": src.compression.name.upper() if src.compression else None,
            "overviews": len(src.overviews(1)),
            "colours": [c.name.capitalize() for c in src.colorinterp],
            "cells": src.read() if src.count > 1 else src.read(1),
        }
    return {"GDAL": by_gdal, "rasterio": by_rasterio}


def check_heights(c, path, want, encoding, epsg, west, north, xdim, ydim):
    for client, got in read_both(path).items():
        at = "%s %s" % (os.path.basename(path), client)
        c.eq(got["epsg"], epsg, at + ": EPSG")
        c.eq(got["size"], (want.shape[1], want.shape[0], 1), at + ": size")
        t = got["transform"]
        c.true(abs(t[0] - west) < 1e-12 and abs(t[3] - north) < 1e-12, at + ": corner %r" % (t,))
        c.true(abs(t[1] - xdim) < 1e-15 and abs(t[5] + ydim) < 1e-15 and t[2] == 0 and t[4] == 0,
               at + ": cell size %r" % (t,))
        c.eq(got["type"], "Float32" if encoding == 1 else "Int16", at + ": type")
        c.eq(got["scale"], 0.1 if encoding == 2 else 1.0, at + ": scale")
        c.eq(got["offset"], 0.0, at + ": offset")
        c.eq(got["unit"], "m", at + ": unit")
        c.eq(got["nodata"], NO_DATA, at + ": no-data")
        c.eq(got["layout"], "COG", at + ": layout")
        c.eq(got["compression"], "DEFLATE", at + ": compression")
        c.true(got["overviews"] > 0 or max(want.shape) <= 512, at + ": overviews")
        c.eq(int((got["cells"] != want).sum()), 0, at + ": cells differing from the tiles'")


def check_terrain(c, path, want_cells, encoding, epsg, heights=None):
    codes = terrain_codes(want_cells, encoding, heights)
    for client, got in read_both(path).items():
        at = "%s %s" % (os.path.basename(path), client)
        c.eq(got["epsg"], epsg, at + ": EPSG")
        c.eq(got["size"][2], 4, at + ": bands")
        c.eq(got["type"], "Byte", at + ": type")
        c.eq(got["layout"], "COG", at + ": layout")
        c.eq(got["colours"], ["Red", "Green", "Blue", "Alpha"], at + ": colours")
        r, g, b, a = (band.astype(np.int64) for band in got["cells"])
        valid = codes >= 0
        c.true(np.array_equal(a == 0, ~valid), at + ": alpha 0 exactly on no-data")
        c.true(np.array_equal(a[valid], np.full(int(valid.sum()), 255)), at + ": alpha 255 elsewhere")
        decoded = r * 65536 + g * 256 + b
        c.eq(int((decoded[valid] != codes[valid]).sum()), 0, at + ": cells decoding to another height")


# ------------------------------------------------------------ the cases


def merged_case(encoding):
    def case(env, root):
        c = Check("merged_e%d" % encoding)
        inputs, heights = five_metre_downloads(root)
        tif, rgb = os.path.join(root, "m.tif"), os.path.join(root, "m-rgb.tif")
        status, out, err = batch(env, root, "-e", str(encoding), "-o", os.path.join(root, "out"), "--geotiff", tif,
                                 "--terrain-rgb", rgb, *inputs)
        c.eq(status, 0, "exit status: " + err)
        c.true("velmora-batch: written --geotiff %s and --terrain-rgb %s (2 meshes)" % (tif, rgb) in out.splitlines(), "summary: " + out)
        want = cells(heights, encoding)
        check_heights(c, tif, want, encoding, 6668, WEST, NORTH, CELL, CELL)
        check_terrain(c, rgb, want, encoding, 6668, heights)
        # The rounding edges, as the file says them: 144.90 is 144.9, not
        # 144.8; halves upwards as the texts say them, though a single may
        # lie below its half (144.95 is 144.9499..., and 145.0; -0.05 is
        # 0.0; 12.25 is 12.3, -12.25 is -12.2); from 10 cm cells, those
        # cells, which round the single (144.9 and -0.1).
        if encoding != 3:
            r, g, b, _ = (band.astype(np.int64) for band in read_both(rgb)["GDAL"]["cells"])
            codes = (r * 65536 + g * 256 + b)[0, MESH_COLUMNS:MESH_COLUMNS + len(EDGES)]
            want_edges = {1: [144.9, 145.0, 0.0, 0.1, 0.0, -0.1, 3276.7, 12.3, -12.2],
                          2: [144.9, 144.9, 0.0, 0.1, -0.1, -0.1, 3276.7, 12.3, -12.2]}[encoding]
            c.eq([round(-10000 + int(x) * 0.1, 6) for x in codes], want_edges, "Terrain-RGB heights at the edges")
        return c
    case.__name__ = "merged_e%d" % encoding
    return case


def reprojected(env, root):
    """--crs EPSG:6677: nearest cells at known points, and with bilinear no
    height blended with no-data."""
    c = Check("reprojected")
    inputs, heights = five_metre_downloads(root)
    want = cells(heights, 2)
    near, smooth = os.path.join(root, "near.tif"), os.path.join(root, "bilinear.tif")
    for path, method in ((near, "nearest"), (smooth, "bilinear")):
        status, out, err = batch(env, root, "-e", "2", "-o", os.path.join(root, "out"), "--geotiff", path, "--crs",
                                 "EPSG:6677", "--resampling", method, *inputs)
        c.eq(status, 0, method + ": exit status: " + err)
        c.true(("velmora-batch: written --geotiff %s (2 meshes, EPSG:6677)" % path) in out.splitlines(), method + ": " + out)
    lats = 35.6667 + np.arange(40) * 0.002
    lons = 139.626 + np.arange(40) * 0.0061
    with rasterio.open(near) as src:
        c.eq(src.crs.to_epsg(), 6677, "EPSG")
        c.eq((src.dtypes[0], src.nodata, src.scales[0], src.units[0]), ("int16", NO_DATA, 0.1, "m"), "tags")
        c.eq(src.tags(ns="IMAGE_STRUCTURE").get("LAYOUT"), "COG", "layout")
        xs, ys = rasterio.warp.transform("EPSG:6668", "EPSG:6677", list(lons), list(lats))
        got = [v[0] for v in src.sample(zip(xs, ys))]
    checked = nodata_seen = 0
    for lat, lon, v in zip(lats, lons, got):
        col, row = (lon - WEST) * 18000, (NORTH - lat) * 18000
        # The warper's approximate transform: skip points near a cell edge.
        if min(col % 1, 1 - col % 1, row % 1, 1 - row % 1) < 0.2:
            continue
        checked += 1
        expect = want[int(row), int(col)]
        nodata_seen += expect == NO_DATA
        c.eq(v, expect, "at %.5f %.5f" % (lat, lon))
    c.true(checked > 10 and nodata_seen > 0, "points checked: %d, %d of them no-data" % (checked, nodata_seen))
    ds = gdal.Open(smooth)
    band = ds.GetRasterBand(1)
    c.eq(int(ds.GetSpatialRef().GetAuthorityCode(None)), 6677, "bilinear: EPSG")
    values = ds.ReadAsArray()
    valid = values[values != NO_DATA]
    lowest, highest = want[want != NO_DATA].min(), want.max()
    c.true(valid.size > 0 and valid.min() >= lowest and valid.max() <= highest,
           "bilinear heights %d..%d outside the tiles' %d..%d (no-data blended in)" %
           (valid.min(), valid.max(), lowest, highest))
    c.eq(band.GetNoDataValue(), NO_DATA, "bilinear: no-data")
    return c


def same_bytes_at_any_jobs(env, root):
    """The files' bytes, not only their cells, are those of every run: the
    writer's threads follow -j, and no count of them changes a byte."""
    c = Check("same_bytes_at_any_jobs")
    inputs, _ = five_metre_downloads(root)
    for crs in ((), ("--crs", "EPSG:6677")):
        written = {}
        for jobs in ("1", "4"):
            tif, rgb = (os.path.join(root, "j%s%s.tif" % (jobs, k)) for k in ("", "-rgb"))
            status, out, err = batch(env, root, "-e", "1", "-j", jobs, "-o", os.path.join(root, "out" + jobs),
                                     "--geotiff", tif, "--terrain-rgb", rgb, *crs, *inputs)
            c.eq(status, 0, "%s -j %s: exit status: %s" % (crs, jobs, err))
            written[jobs] = [open(path, "rb").read() for path in (tif, rgb)]
        for name, one, four in zip(("GeoTIFF", "Terrain-RGB"), written["1"], written["4"]):
            c.true(len(one) > 0 and one == four, "%s %s: -j 1 and -j 4 wrote other bytes" % (crs, name))
    return c


def ten_metre(env, root):
    """A DEM10B tile written straight from its GML, placed by its square."""
    c = Check("ten_metre")
    heights = grid_tile(root, "dl/FG-GML-5339-46-DEM10B-20161001.xml", "533946", "DEM10B", 1125, 750, (7, 2),
                        1125 * 740)
    tif = os.path.join(root, "ten.tif")
    zipped = write_zip(os.path.join(root, "ten.zip"),
                       [("FG-GML-5339-46-DEM10B-20161001.xml", open(os.path.join(root, "dl",
                                                                                  "FG-GML-5339-46-DEM10B-20161001.xml"),
                                                                     "rb").read())])
    status, out, err = batch(env, root, "-e", "1", "-o", os.path.join(root, "out"), "--geotiff", tif, zipped)
    c.eq(status, 0, "exit status: " + err)
    c.true(("velmora-batch: written --geotiff %s (0 meshes, 1 grid)" % tif) in out.splitlines(), "summary: " + out)
    c.eq(os.path.exists(os.path.join(root, "out", "533946")), False, "no mesh folder for a 10 m tile")
    check_heights(c, tif, cells(heights, 1), 1, 6668, 139.75, NORTH, 1 / 9000, 1 / 9000)
    rgb = os.path.join(root, "ten-rgb.tif")
    status, out, err = batch(env, root, "-e", "2", "-o", os.path.join(root, "out"), "--terrain-rgb", rgb, zipped)
    c.eq(status, 0, "Terrain-RGB: exit status: " + err)
    check_terrain(c, rgb, cells(heights, 2), 2, 6668)
    return c


def one_metre_by_envelope(env, root):
    """A DEM1A tile whose code names no square: placed by its envelope."""
    c = Check("one_metre_by_envelope")
    south, west = 35.7, 139.7
    # As the tile writes them, to nine decimals: the envelope is all that
    # places the grid.
    north, east = round(south + 30 / 3600, 9), round(west + 45 / 3600, 9)
    envelope = ((south, west), (north, east))
    heights = grid_tile(root, "dl/FG-GML-5339-45-77-DEM1A-20200101.xml", "5339457712", "DEM1A", 2250, 1500,
                        (0, 0), 2250 * 1500, envelope=envelope)
    tif = os.path.join(root, "one.tif")
    status, out, err = batch(env, root, "-e", "3", "-o", os.path.join(root, "out"), "--geotiff", tif,
                             os.path.join(root, "dl"))
    c.eq(status, 0, "exit status: " + err)
    # The cells are their whole number of 0.0001" (0.02" each way), not the
    # envelope's decimals divided.
    check_heights(c, tif, cells(heights, 3), 3, 6668, west, north, 200 / 36e6, 200 / 36e6)
    return c


# Started from a small process of its own: a child started straight from
# this one shares its memory until it runs the program, and the kernel
# counts this process's peak, grown by the other cases' rasters, as the
# child's.
PEAK_OF = """
import os, sys
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_DUP2, 1, 2)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_of_batch(env, root, *args):
    """The exit status and the peak resident set (KiB) of one velmora-batch."""
    r = subprocess.run([sys.executable, "-c", PEAK_OF, env.tool("velmora-batch"), "--converter", env.bin, *args],
                       env=env.session(root), stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    status, peak = r.stdout.split()
    return int(status), int(peak)


def grids_cost_no_memory_each(env, root):
    """8 DEM10B grids at the corners of first-level meshes 5339 to 5341, then
    all 192 of them: one output of the same size either way (it streams),
    and the 184 grids more (620 MB of cells) grow the peak only by what
    writing more cells of data takes, far less than their cells."""
    c = Check("grids_cost_no_memory_each")
    with open(os.path.join(env.build, "CMakeCache.txt")) as f:
        if "VELMORA_SANITIZE:BOOL=ON" in f.read():
            return c  # the sanitizers' shadow memory is no measure of the program's own
    peaks = []
    for squares in ([0, 7, 56, 63, 64, 127, 128, 191], range(192)):
        count = len(squares)
        folder = os.path.join(root, "grids%d" % count)
        for k in squares:
            mesh = "53%d%d%d" % (39 + k // 64, k // 8 % 8, k % 8)
            grid_tile(root, os.path.join(folder, "FG-GML-%s-%s-DEM10B-20161001.xml" % (mesh[:4], mesh[4:])), mesh,
                      "DEM10B", 1125, 750, (0, 0), 10)
        status, peak = peak_of_batch(env, root, "-e", "1", "-o", os.path.join(root, "out"), "--geotiff",
                                     os.path.join(root, "m%d.tif" % count), folder)
        c.eq(status, 0, "%d grids: exit status" % count)
        peaks.append(peak)
    c.true(peaks[1] < peaks[0] + 256 * 1024, "peaks of %d and %d KiB" % tuple(peaks))
    c.true(peaks[1] < 512 * 1024, "peak of %d KiB" % peaks[1])
    return c


def bands(path):
    """Every band's cells through GDAL."""
    ds = gdal.Open(path)
    return [ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)]


# A 2 x 4 block of meshes of one tile each: each body is its whole square,
# so the merge is 9000 x 3000 cells (108 MB of singles, as many of colours).
BLOCK = ["533944", "533945", "533946", "533947", "533954", "533955", "533956", "533957"]
SMALL_BUDGET_MB = 64
# Room for the heights held and, were they not counted, for the colours
# beside them: 148 MB each, with the writer's thread.
ROOM_FOR_ONE_MB = 200
# What the batch holds beside the writing's budget: its own code and GDAL's,
# and two bodies read back at a time for a mesh's record.
BESIDE_BUDGET_MB = 96


def memory_bounds_the_maps(env, root):
    """The merge of a block of meshes as a GeoTIFF and as Terrain-RGB with
    --memory 64 (both outputs then stream) and 200 (the heights are held,
    and the colours, which would not fit beside them, stream): each run's
    peak stays within its budget and what the batch holds beside it, far
    below what holding the merge takes, and every cell of both outputs is
    the default budget's."""
    c = Check("memory_bounds_the_maps")
    with open(os.path.join(env.build, "CMakeCache.txt")) as f:
        if "VELMORA_SANITIZE:BOOL=ON" in f.read():
            return c  # the sanitizers' shadow memory is no measure of the program's own
    zips = []
    for mesh in BLOCK:
        square = mesh + "45"
        name = "FG-GML-%s-%s-DEM5A.zip" % (mesh[:4], mesh[4:])
        zips.append(write_zip(os.path.join(root, name), [(pubtiles.name(square), tile(square, terrain(square)))]))
    out_dir = os.path.join(root, "out")
    made = {}
    for budget in (SMALL_BUDGET_MB, ROOM_FOR_ONE_MB, None):
        tifs = [os.path.join(root, "%s-%s.tif" % (kind, budget)) for kind in ("heights", "colours")]
        options = ["--memory", str(budget)] if budget else []
        status, peak = peak_of_batch(env, root, "-e", "1", "-j", "1", "-o", out_dir, *zips, "--geotiff", tifs[0],
                                     "--terrain-rgb", tifs[1], *options)
        c.eq(status, 0, "--memory %s: exit status" % budget)
        made[budget] = (tifs, peak)
    for budget in (SMALL_BUDGET_MB, ROOM_FOR_ONE_MB):
        c.true(made[budget][1] < (budget + BESIDE_BUDGET_MB) * 1024,
               "peak of %d KiB with --memory %s" % (made[budget][1], budget))
        for tif, default_tif, count in zip(made[budget][0], made[None][0], (1, 4)):
            a, b = bands(tif), bands(default_tif)
            c.eq([x.shape for x in a], [(3000, 9000)] * count, os.path.basename(tif) + ": bands")
            c.true(all(np.array_equal(x, y) for x, y in zip(a, b)), os.path.basename(tif) + ": cells the default's")
    return c


def up_to_date_meshes_included(env, root):
    c = Check("up_to_date_meshes_included")
    inputs, heights = five_metre_downloads(root)
    out_dir = os.path.join(root, "out")
    status, out, err = batch(env, root, "-e", "3", "-o", out_dir, *inputs)
    c.eq(status, 0, "first run: " + err)
    tif = os.path.join(root, "later.tif")
    status, out, err = batch(env, root, "-e", "3", "--geotiff", tif, os.path.join(out_dir, "533945"),
                             os.path.join(out_dir, "533946"))
    c.eq(status, 0, "second run: " + err)
    c.true("velmora-batch: 2 of 2 meshes converted (2 up to date), 0 failed" in out.splitlines(), "summary: " + out)
    check_heights(c, tif, cells(heights, 3), 3, 6668, WEST, NORTH, CELL, CELL)
    return c


def two_systems_alone(root):
    """A JGD2011 mesh and a JGD2000 mesh, each alone."""
    return [[x] for x in five_metre_downloads(root, srs="jgd2000")[0]]


def five_over_ten_alone(root):
    """Two 5 m meshes, and a 10 m grid over the second, where most of the 5 m
    cells are no-data."""
    inputs, _ = five_metre_downloads(root)
    grid_tile(root, "ten/FG-GML-5339-46-DEM10B-20161001.xml", "533946", "DEM10B", 1125, 750, (7, 2), 1125 * 740)
    return [inputs, [os.path.join(root, "ten")]]


def merged_across(name, make, overlapping):
    """--crs EPSG:6677 over inputs of two systems or two resolutions: one
    GeoTIFF at the finest input's cells, each of whose cells, away from the
    edges of the inputs' cells, is the one each input warped alone (nearest)
    has there, the finer input's where two have heights (on some cells, when
    `overlapping`)."""
    def case(env, root):
        c = Check(name)
        groups = make(root)
        out_dir = os.path.join(root, "out")
        merged = os.path.join(root, "merged.tif")
        status, out, err = batch(env, root, "-e", "2", "-o", out_dir, "--geotiff", merged, "--crs", "EPSG:6677",
                                 "--resampling", "nearest", *[x for g in groups for x in g])
        c.eq(status, 0, "exit status: " + err + out)
        if status != 0:
            return c
        alone = []
        for k, inputs in enumerate(groups):
            own = os.path.join(root, "alone%d.tif" % k)
            status, out, err = batch(env, root, "-e", "2", "-o", out_dir, "--geotiff", own, *inputs)
            c.eq(status, 0, "input %d alone: exit status: %s" % (k, err))
            suggested = gdal.Warp("", own, format="MEM", dstSRS="EPSG:6677").GetGeoTransform()[1]
            alone.append((own, suggested))
        ds = gdal.Open(merged)
        t = ds.GetGeoTransform()
        c.eq(int(ds.GetSpatialRef().GetAuthorityCode(None)), 6677, "EPSG")
        cell = t[1]
        c.true(abs(cell - min(s for _, s in alone)) < 1e-9 and t[5] == -cell, "cells %r, not the finest of %r" %
               (t, [s for _, s in alone]))
        got = ds.ReadAsArray()
        ds = None
        warped = []
        for own, suggested in alone:
            w = gdal.Warp("", own, format="MEM", dstSRS="EPSG:6677", xRes=cell, yRes=cell, targetAlignedPixels=True,
                          resampleAlg="near")
            src = gdal.Open(own)
            systems = [w.GetSpatialRef().Clone(), src.GetSpatialRef().Clone()]
            for srs in systems:
                srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
            to_own = osr.CoordinateTransformation(*systems)
            warped.append((w.GetGeoTransform(), w.ReadAsArray(), src.GetGeoTransform(), to_own, suggested))
        checked, seen, both = 0, [0] * len(warped), 0
        for row in range(3, got.shape[0], 11):
            for col in range(5, got.shape[1], 13):
                x, y = t[0] + (col + 0.5) * cell, t[3] - (row + 0.5) * cell
                values, near_edge = [], False
                for k, (wt, cells_k, st, to_own, suggested) in enumerate(warped):
                    lon, lat = to_own.TransformPoint(x, y)[:2]
                    sc, sr = (lon - st[0]) / st[1], (lat - st[3]) / st[5]
                    near_edge |= min(sc % 1, 1 - sc % 1, sr % 1, 1 - sr % 1) < 0.2
                    i, j = round((x - wt[0]) / cell - 0.5), round((wt[3] - y) / cell - 0.5)
                    v = cells_k[j, i] if 0 <= j < cells_k.shape[0] and 0 <= i < cells_k.shape[1] else NO_DATA
                    if v != NO_DATA:
                        values.append((suggested, k, v))
                if near_edge:
                    continue
                if len(values) > 1 and values[0][0] == values[1][0]:
                    continue  # two inputs of one cell size on one cell: the seam
                checked += 1
                both += len(values) > 1
                want = min(values)[2] if values else NO_DATA
                if values:
                    seen[min(values)[1]] += 1
                c.eq(got[row, col], want, "at row %d, column %d" % (row, col))
        c.true(checked > 1000 and all(n > 50 for n in seen), "cells checked: %d, from each input %r" % (checked, seen))
        c.true(both > 50 or not overlapping, "cells where the finer input covers the other: %d" % both)
        return c
    case.__name__ = name
    return case


# Refused merges and outputs: what makes them, the options, the line that
# must say why on standard output, and the target that must stay as it was.
def five_and_ten(root):
    inputs, _ = five_metre_downloads(root)
    grid_tile(root, "ten/FG-GML-5339-55-DEM10B-20161001.xml", "533955", "DEM10B", 1125, 750, (0, 0), 100)
    return inputs + [os.path.join(root, "ten")]


def two_systems(root):
    return five_metre_downloads(root, srs="jgd2000")[0]


def missing_folder(root):
    return five_metre_downloads(root)[0]


def ends_of_japan(root):
    """10 m tiles of 5339-45 and 6845-54, nine degrees apart: mostly empty
    cells between them."""
    for mesh in ("533945", "684554"):
        grid_tile(root, "far/FG-GML-%s-%s-DEM10B-20161001.xml" % (mesh[:4], mesh[4:]), mesh, "DEM10B", 1125, 750,
                  (0, 0), 100)
    return [os.path.join(root, "far")]


REFUSED = [
    ("five_and_ten_metres", five_and_ten, "m.tif",
     r"velmora-batch: --geotiff {tif} not written: cannot merge two resolutions into one output: 533945_H.bil has 5 m cells "
     r"\(0.2\" x 0.2\"\), FG-GML-5339-55-DEM10B-20161001.xml 10 m cells \(0.4\" x 0.4\"\); give --crs EPSG:N to "
     r"merge them at the finer one, or write one output per resolution$"),
    ("two_coordinate_systems", two_systems, "m.tif",
     r"velmora-batch: --geotiff {tif} not written: cannot merge two coordinate systems into one output: 533945_H.bil is in "
     r"EPSG:6668, 533946_H.bil in EPSG:4612; give --crs EPSG:N to reproject every input to one$"),
    ("output_cannot_be_written", missing_folder, "no/such/folder/m.tif", r"velmora-batch: --geotiff {tif} not written: "),
    # Refused before a cell is written, whatever it would cost.
    ("merge_above_the_cells_allowed", ends_of_japan, "m.tif",
     r"velmora-batch: --geotiff {tif} not written: the merged raster would be 54000 x 91500 = 4941000000 cells, more than "
     r"the 4000000000 an output may have \(--max-cells\)$"),
    ("merge_above_max_cells", missing_folder, "m.tif",
     r"velmora-batch: --geotiff {tif} not written: the merged raster would be 4500 x 1500 = 6750000 cells, more than "
     r"the 6749999 an output may have \(--max-cells\)$", ["--max-cells", "6749999"]),
    ("crs_not_horizontal", missing_folder, "m.tif",
     r"velmora-batch: --geotiff {tif} not written: cannot reproject to EPSG:4978: it is not a 2D horizontal coordinate system "
     r"\(a geocentric one\)$", ["--crs", "EPSG:4978"]),
]


# What stands for a GeoTIFF an earlier run wrote: the batch replaces only a
# file that begins as a TIFF does.
EARLIER_MAP = b"II*\x00 an earlier map"


def refused_case(name, make, target, line, options=()):
    def case(env, root):
        c = Check(name)
        inputs = make(root)
        tif = os.path.join(root, target)
        if os.path.isdir(os.path.dirname(tif)):
            with open(tif, "wb") as f:
                f.write(EARLIER_MAP)
        status, out, err = batch(env, root, "-e", "1", "-o", os.path.join(root, "out"), "--geotiff", tif, *options,
                                 *inputs)
        c.eq(status, 1, "exit status")
        pattern = line.replace("{tif}", re.escape(tif))
        c.true(any(re.match(pattern, x) for x in out.splitlines()), "no line %r in %r" % (pattern, out))
        if os.path.isdir(os.path.dirname(tif)):
            c.eq(open(tif, "rb").read(), EARLIER_MAP, "the earlier file as it was")
            c.eq(sorted(os.listdir(os.path.dirname(tif))),
                 sorted(n for n in os.listdir(os.path.dirname(tif)) if not n.startswith(".velmora-tmp")),
                 "no temporary left")
        return c
    case.__name__ = name
    return case






# ------------------------------------------------------------ maps that split

# Meshes in two first-level meshes: two in 5339, one in 5340 east of them.
SPLIT_SQUARES = {"533945": ["00", "45"], "533946": ["09"], "534040": ["00"]}


def split_downloads(root, seed=1, only=None):
    """A zip per mesh of SPLIT_SQUARES (or of `only`), in a folder of its own;
    the zips' paths."""
    folder = os.path.join(root, "downloads-%d" % seed)
    os.makedirs(folder, exist_ok=True)
    zips = []
    for second, squares in SPLIT_SQUARES.items():
        if only and second not in only:
            continue
        files = [(pubtiles.name(second + sq), tile(second + sq, terrain(second + sq, seed=seed))) for sq in squares]
        zips.append(write_zip(os.path.join(folder, "FG-GML-%s-%s-DEM5A.zip" % (second[:4], second[4:])), files))
    return zips


def window_of(c, merged, part, at):
    """Checks that `part` holds the cells of `merged` where its transform
    puts it; its size (columns, rows)."""
    m, p = gdal.Open(merged), gdal.Open(part)
    mt, pt = m.GetGeoTransform(), p.GetGeoTransform()
    c.true(pt[1] == mt[1] and pt[5] == mt[5], at + ": cell size %r, the merged map's %r" % (pt, mt))
    col, row = round((pt[0] - mt[0]) / mt[1]), round((pt[3] - mt[3]) / mt[5])
    size = (p.RasterXSize, p.RasterYSize)
    c.true(col >= 0 and row >= 0 and col + size[0] <= m.RasterXSize and row + size[1] <= m.RasterYSize,
           at + ": inside the merged map")
    for b in range(1, p.RasterCount + 1):
        got = p.GetRasterBand(b).ReadAsArray()
        want = m.GetRasterBand(b).ReadAsArray(col, row, size[0], size[1])
        c.true(want is not None and np.array_equal(got, want), at + ": band %d differs from the merged map's" % b)
    c.eq(p.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG", at + ": layout")
    return size




def split_case(field, files):
    """--geotiff and --terrain-rgb with `field`: a map pair per group, each
    of its meshes only, cells equal to the merged maps' (read through GDAL),
    and --mosaic over the GeoTIFFs equal to the merged GeoTIFF; `files` maps
    each group to its size in meshes (columns, rows)."""
    def case(env, root):
        c = Check("split_by_" + field)
        out_dir, maps = os.path.join(root, "out"), os.path.join(root, "maps")
        os.makedirs(maps)
        merged, merged_rgb = os.path.join(root, "merged.tif"), os.path.join(root, "merged-rgb.tif")
        status, out, err = batch(env, root, "-e", "2", "-o", out_dir, "--geotiff", merged, "--terrain-rgb", merged_rgb,
                                 *split_downloads(root))
        c.must(status == 0, "merged: exit status %d: %s" % (status, err))
        folders = [os.path.join(out_dir, m) for m in SPLIT_SQUARES]
        tif, rgb, vrt = (os.path.join(maps, "{%s}%s" % (field, x)) for x in (".tif", "-rgb.tif", ""))
        vrt = os.path.join(maps, "all.vrt")
        status, out, err = batch(env, root, "-j", "4", "-e", "2", "--geotiff", tif, "--terrain-rgb", rgb, "--mosaic",
                                 vrt, *folders)
        c.must(status == 0, "split: exit status %d: %s" % (status, err))
        lines = out.splitlines()
        for group, columns in files.items():
            at_tif, at_rgb = (os.path.join(maps, group + x) for x in (".tif", "-rgb.tif"))
            meshes = sum(m.startswith(group) for m in SPLIT_SQUARES)
            line = "velmora-batch: written --geotiff %s and --terrain-rgb %s (%d mesh%s)" % (
                at_tif, at_rgb, meshes, "" if meshes == 1 else "es")
            c.true(line in lines, "no %r in %r" % (line, out))
            for made, whole in ((at_tif, merged), (at_rgb, merged_rgb)):
                if c.true(os.path.isfile(made), made + " made"):
                    c.eq(window_of(c, whole, made, group), (columns * MESH_COLUMNS, MESH_ROWS), group + ": size")
        c.eq(sorted(n for n in os.listdir(maps) if n.endswith(".tif")),
             sorted(g + x for g in files for x in (".tif", "-rgb.tif")), "the maps made")
        c.true("mosaic: %s (%d maps)" % (vrt, len(files)) in lines, "mosaic line: " + out)
        text = open(vrt).read()
        c.true('relativeToVRT="1"' in text and root not in text, "the mosaic names its maps relative to itself")
        mosaic, whole = gdal.Open(vrt), gdal.Open(merged)
        c.eq((mosaic.RasterXSize, mosaic.RasterYSize), (whole.RasterXSize, whole.RasterYSize), "mosaic: size")
        c.eq(mosaic.GetGeoTransform(), whole.GetGeoTransform(), "mosaic: transform")
        c.true(np.array_equal(mosaic.ReadAsArray(), whole.ReadAsArray()), "mosaic: cells differ from the merged map's")
        c.eq(mosaic.GetRasterBand(1).GetScale(), 0.1, "mosaic: scale")
        return c
    case.__name__ = "split_by_" + field
    return case


def split_up_to_date(env, root):
    """A map whose inputs are unchanged is left as it is (same inode and
    modification time); a changed, removed or added mesh, other options, a
    touched map or --force write it again, and only it."""
    c = Check("split_up_to_date")
    out_dir = os.path.join(root, "out")
    # The tiles kept, so that --force can convert the mesh folders again.
    status, out, err = batch(env, root, "-e", "1", "--keep-tiles", "-o", out_dir, *split_downloads(root))
    c.must(status == 0, "prepared: " + err)
    folders = [os.path.join(out_dir, m) for m in SPLIT_SQUARES]
    pattern = os.path.join(root, "{mesh1}.tif")
    west, east = os.path.join(root, "5339.tif"), os.path.join(root, "5340.tif")

    def run(step, *args, inputs=folders, status_wanted=0):
        status, out, err = batch(env, root, "-e", "1", "--geotiff", pattern, *args, *inputs)
        c.eq(status, status_wanted, "%s: exit status: %s" % (step, err))
        return out.splitlines()

    run("first")
    before = {p: stamp(p) for p in (west, east)}
    steps = [
        # step, arguments, inputs, the maps written again, a line
        ("nothing changed", [], folders, [], "velmora-batch: --geotiff %s up to date (2 meshes)" % west),
        ("another resampling", ["--crs", "EPSG:6668", "--resampling", "nearest"], folders, [west, east], None),
        ("back", [], folders, [west, east], "velmora-batch: written --geotiff %s (1 mesh)" % east),
        ("a mesh removed", [], folders[1:], [west], "velmora-batch: written --geotiff %s (1 mesh)" % west),
        ("the mesh added back", [], folders, [west], "velmora-batch: --geotiff %s up to date (1 mesh)" % east),
        ("--force", ["--force"], folders, [west, east], None),
    ]
    for step, args, inputs, rewritten, line in steps:
        lines = run(step, *args, inputs=inputs)
        for p in (west, east):
            now = stamp(p)
            c.eq(now != before[p], p in rewritten, "%s: %s written again" % (step, os.path.basename(p)))
            before[p] = now
        if line:
            c.true(line in lines, "%s: no %r in %r" % (step, line, lines))
    # A mesh changed: its tiles taken again, so only its map is written.
    subprocess.run([env.tool("velmora-prepare"), "--force", "-o", out_dir,
                    *split_downloads(root, seed=2, only=["534040"])], env=env.session(root), capture_output=True,
                   check=True)
    lines = run("a mesh changed")
    c.eq(stamp(west), before[west], "a mesh changed: 5339.tif as it was")
    c.true(stamp(east) != before[east], "a mesh changed: 5340.tif written again")
    c.true("velmora-batch: written --geotiff %s (1 mesh)" % east in lines, "a mesh changed: " + repr(lines))
    # A map touched since is written again; a sidecar's name taken by a file
    # of the user's is never written over, nor is the map.
    os.utime(west, ns=(1, 1))
    run("touched")
    c.true(stamp(west)[1] != 1, "a touched map written again")
    mine = west + ".velmora"
    with open(mine, "w") as f:
        f.write("my notes\n")
    os.utime(west, ns=(1, 1))
    lines = run("a file at the sidecar's name", status_wanted=1)
    c.eq(open(mine).read(), "my notes\n", "the user's file as it was")
    c.eq(stamp(west)[1], 1, "the map not written")
    c.true(any(x.startswith("velmora-batch: --geotiff %s not written: %s is not" % (west, mine)) for x in lines),
           "why: %r" % lines)
    return c


def split_grids(env, root):
    """10 m grids go to the map of the mesh they lie in; a grid's map is up
    to date while its cells are the same, and written again when they
    change."""
    c = Check("split_grids")
    ten = os.path.join(root, "ten")
    for mesh in ("533945", "534040"):
        grid_tile(root, "ten/FG-GML-%s-%s-DEM10B-20161001.xml" % (mesh[:4], mesh[4:]), mesh, "DEM10B", 1125, 750,
                  (0, 0), 1125 * 750)
    pattern = os.path.join(root, "{mesh1}.tif")
    west, east = os.path.join(root, "5339.tif"), os.path.join(root, "5340.tif")
    args = ("-e", "1", "-o", os.path.join(root, "out"), "--geotiff", pattern, ten)
    status, out, err = batch(env, root, *args)
    c.must(status == 0, "first: " + out + err)
    for tif in (west, east):
        c.true("velmora-batch: written --geotiff %s (0 meshes, 1 grid)" % tif in out.splitlines(), "first: " + out)
        ds = gdal.Open(tif)
        c.eq((ds.RasterXSize, ds.RasterYSize), (1125, 750), os.path.basename(tif) + ": its grid alone")
    stamps = {t: stamp(t) for t in (west, east)}
    status, out, err = batch(env, root, *args)
    c.eq([t for t in (west, east) if stamp(t) != stamps[t]], [], "nothing changed: no map written again")
    c.true("velmora-batch: --geotiff %s up to date (0 meshes, 1 grid)" % east in out.splitlines(), "again: " + out)
    grid_tile(root, "ten/FG-GML-5340-40-DEM10B-20161001.xml", "534040", "DEM10B", 1125, 750, (0, 0), 1000)
    status, out, err = batch(env, root, *args)
    c.eq([t for t in (west, east) if stamp(t) != stamps[t]], [east], "a grid changed: its map alone written again")
    return c


def split_names_checked(env, root):
    """A name a field makes is checked as a given one: never over a file of
    another kind."""
    c = Check("split_names_checked")
    out_dir = os.path.join(root, "out")
    taken = os.path.join(root, "5340.tif")
    with open(taken, "wb") as f:
        f.write(b"PK\x03\x04 a zip")
    status, out, err = batch(env, root, "-e", "1", "-o", out_dir, "--geotiff", os.path.join(root, "{mesh1}.tif"),
                             *split_downloads(root))
    c.eq(status, 1, "exit status: " + err)
    c.eq(open(taken, "rb").read(), b"PK\x03\x04 a zip", "the zip as it was")
    c.true(not os.path.exists(os.path.join(root, "5339.tif")), "no map written")
    c.true(any(x.startswith("velmora-batch: --geotiff %s not written: --geotiff took '%s'" % (
        os.path.join(root, "{mesh1}.tif"), taken)) for x in out.splitlines()), "why: " + out)
    return c


def pty_batch(env, root, *args):
    return start_at_terminal([env.tool("velmora-batch"), "--converter", env.bin, *args], env.session(root))


def bar_and_ctrl_c_while_writing(env, root):
    """On a terminal the bar follows GDAL's writing; Ctrl+C then stops it,
    leaves no file and no temporary, and the batch ends with 130."""
    c = Check("bar_and_ctrl_c_while_writing")
    inputs, _ = five_metre_downloads(root)
    out_dir = os.path.join(root, "out")
    status, out, err = batch(env, root, "-e", "1", "-o", out_dir, *inputs)
    c.eq(status, 0, "the meshes converted first: " + err)
    folders = [os.path.join(out_dir, m) for m in SQUARES]
    tif = os.path.join(root, "m.tif")
    p, master = pty_batch(env, root, "-e", "1", "--geotiff", tif, "--crs", "EPSG:6677", *folders)
    try:
        shown = read_until(master, rb"\] writing [^\r]*, 100%", 300)
        out, _ = p.communicate(timeout=300)
    finally:
        os.close(master)
    c.eq(p.returncode, 0, "exit status")
    c.true(re.search(rb"\[#{0,30}-{1,30}\] writing " + re.escape(tif.encode()) + rb", \d+%", shown),
           "the bar while writing: %r" % shown[-400:])
    c.true(os.path.exists(tif), "written")
    os.remove(tif)
    # Ctrl+C while the GeoTIFF is being written: the run is held still once
    # its bar shows the writing under way and its temporary is seen, so the
    # key is known to come before the end of the writing however fast that
    # is; it is seen at the writing's next step. A run that got past its
    # last steps before it could be held is run again.
    temporaries = lambda: [n for n in os.listdir(root) if n.startswith(".velmora-tmp")]  # noqa: E731
    caught = False
    for attempt in range(5):
        p, master = pty_batch(env, root, "-e", "1", "--geotiff", tif, "--crs", "EPSG:6677", *folders)
        try:
            shown = read_until(master, rb"\] writing [^\r]*, [1-8]?\d%", 300)
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGSTOP)
                wait_until(lambda: all_stopped(p.pid), 60)
                caught = bool(temporaries()) and not re.search(rb", (9\d|100)%", shown)
                if caught:
                    os.killpg(p.pid, signal.SIGINT)
                os.killpg(p.pid, signal.SIGCONT)
            out, _ = p.communicate(timeout=300)
        finally:
            os.close(master)
        if caught:
            break
        if os.path.exists(tif):
            os.remove(tif)
    c.must(caught, "the writing held still while under way")
    c.eq(p.returncode, 130, "exit status after Ctrl+C")
    c.true(("velmora-batch: --geotiff %s not written: interrupted" % tif) in out.decode().splitlines(), "summary: %r" % out)
    c.eq(sorted(n for n in os.listdir(root) if n.startswith(".velmora-tmp") or n.startswith("m.tif")), [],
         "nothing left of the GeoTIFF")
    return c


USAGE = [
    (["--crs", "EPSG:6677"], "--crs, --resampling and --max-cells are for --geotiff and --terrain-rgb"),
    (["--max-cells", "100"], "--crs, --resampling and --max-cells are for --geotiff and --terrain-rgb"),
    (["--geotiff", "a.tif", "--max-cells", "0"],
     "--max-cells takes a whole number from 1 to 9223372036854775807, not '0'"),
    (["--geotiff", "a.tif", "--crs", "6677"], "the CRS is EPSG:N, not '6677'"),
    (["--geotiff", "a.tif", "--resampling", "lanczos"], "resampling is nearest, bilinear or cubic, not 'lanczos'"),
    (["--geotiff", "a.tif", "--terrain-rgb", "a.tif"],
     "--geotiff took 'a.tif' and --terrain-rgb took 'a.tif': two outputs cannot be one file"),
    (["--geotiff", "maps/{foo}.tif"], "--geotiff 'maps/{foo}.tif': {foo} is not a field (a name splits by {mesh1} or "
     "{mesh})"),
    (["--terrain-rgb", "{mesh1}{Mesh}.tif"], "--terrain-rgb '{mesh1}{Mesh}.tif': {Mesh} is not a field (a name splits "
     "by {mesh1} or {mesh})"),
    (["--geotiff", "{mesh1}/a.tif"], "--geotiff '{mesh1}/a.tif': {mesh1} and {mesh} go in the file's name, not a "
     "folder's"),
    (["--geotiff", "{mesh1}.tif", "--terrain-rgb", "rgb.tif"],
     "--geotiff and --terrain-rgb split alike: give both names the same field, or neither"),
    (["--geotiff", "{mesh1}.tif", "--terrain-rgb", "{mesh}-rgb.tif"],
     "--geotiff and --terrain-rgb split alike: give both names the same field, or neither"),
    (["--geotiff", "{mesh1}.tif", "--mosaic", "{mesh1}.vrt"], "--mosaic makes one file: '{mesh1}.vrt' holds a field"),
    (["--geotiff", "{mesh1}.tif", "--terrain-rgb", "{mesh1}.tif"],
     "--geotiff took '{mesh1}.tif' and --terrain-rgb took '{mesh1}.tif': two outputs cannot be one file"),
]


def usage_errors(env, root):
    c = Check("usage_errors")
    os.makedirs(os.path.join(root, "mesh"))
    for options, why in USAGE:
        status, out, err = batch(env, root, "-e", "1", *options, os.path.join(root, "mesh"))
        c.eq(status, 2, "%s: exit status" % options)
        c.eq(err.splitlines()[0] if err else "", "velmora-batch: " + why, "%s: message" % options)
        c.true("Try 'velmora-batch --help'" in err, "%s: where the usage is" % options)
    return c


CASES = [merged_case(e) for e in (1, 2, 3)] + [refused_case(*row) for row in REFUSED] + [
    merged_across("two_systems_merged", two_systems_alone, False),
    merged_across("five_over_ten_merged", five_over_ten_alone, True),
    reprojected, same_bytes_at_any_jobs, ten_metre, one_metre_by_envelope, grids_cost_no_memory_each,
    memory_bounds_the_maps,
    up_to_date_meshes_included, usage_errors, bar_and_ctrl_c_while_writing, split_case("mesh1", {"5339": 2, "5340": 1}),
    split_case("mesh", {"533945": 1, "533946": 1, "534040": 1}), split_up_to_date, split_grids, split_names_checked,
]


def main():
    args = script_arguments("bin", "build")
    return run_cases(CASES, args.k, "velmora-maps-", ToolEnv(args))


if __name__ == "__main__":
    sys.exit(main())
