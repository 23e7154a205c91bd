#!/usr/bin/env python3
"""The VRT helper on small pairs made here in the converter's header form:
cell type by nbits, byte order, no-data, placement, coordinate system, where
the VRT goes, and what it refuses. GDAL reads each VRT back."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import reexec_with_numpy_and_gdal  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

gdal.UseExceptions()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    print(("ok   " if cond else "FAIL ") + what)


def header(rows, cols, bits, ulx, uly, dim, order="I"):
    lines = ["nrows %d" % rows, "ncols %d" % cols, "nbands 1", "nbits %d" % bits, "byteorder " + order,
             "layout bil", "ulxmap %s" % ulx, "ulymap %s" % uly, "xdim %s" % dim, "ydim %s" % dim, "skipbytes 0"]
    return ("\r\n".join(lines) + "\r\n").encode() + b"\x1a"


def pair(folder, stem, cells, bits, ulx="139.62502778", uly="35.74997223", dim="0.00005555555556", order="I"):
    os.makedirs(folder, exist_ok=True)
    rows, cols = len(cells), len(cells[0])
    fmt = ("<" if order == "I" else ">") + ("f" if bits == 32 else "h")
    with open(os.path.join(folder, stem + "_H.bil"), "wb") as f:
        for row in cells:
            for v in row:
                f.write(struct.pack(fmt, v))
    with open(os.path.join(folder, stem + "_H.hdr"), "wb") as f:
        f.write(header(rows, cols, bits, ulx, uly, dim, order))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--build", required=True)
    ap.add_argument("--source")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "velmora-vrt")
    top = tempfile.mkdtemp(prefix="velmora-vrt-")

    def helper(*a):
        return subprocess.run([tool, *a], capture_output=True)

    # Singles, and 16-bit integers, each with a no-data cell.
    singles = [[1.5, -9999.0, 123.44999694824219], [0.0, -0.5, 3276.5]]
    integers = [[1234, -9999, -12], [32767, -32768, 0]]
    for stem, cells, bits, dtype, np_type, enc in (("533945", singles, 32, "Float32", np.float32, []),
                                                   ("644100", integers, 16, "Int16", np.int16, ["-e", "3"])):
        folder = os.path.join(top, stem)
        pair(folder, stem, cells, bits)
        hdr = os.path.join(folder, stem + "_H.hdr")
        before = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
        p = helper(*enc, hdr)
        vrt = os.path.join(folder, stem + "_H.vrt")
        check(p.returncode == 0 and os.path.exists(vrt), "%s: VRT beside the pair" % stem)
        check(all(open(os.path.join(folder, n), "rb").read() == b for n, b in before.items()),
              "%s: the pair is left as it was" % stem)
        ds = gdal.Open(vrt)
        band = ds.GetRasterBand(1)
        check((ds.RasterXSize, ds.RasterYSize) == (3, 2), "%s: size" % stem)
        check(gdal.GetDataTypeName(band.DataType) == dtype, "%s: cell type %s" % (stem, dtype))
        check(band.GetNoDataValue() == -9999, "%s: no-data -9999" % stem)
        check(np.array_equal(band.ReadAsArray(), np.array(cells, dtype=np_type)), "%s: cells" % stem)
        d = 0.00005555555556
        want = (139.62502778 - d / 2, d, 0.0, 35.74997223 + d / 2, 0.0, -d)
        check(all(abs(a - b) < 1e-12 for a, b in zip(ds.GetGeoTransform(), want)),
              "%s: transform from the corner of the north-west cell" % stem)
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        check(srs.GetAuthorityCode(None) == "6668", "%s: JGD2011 by default" % stem)
        # The centre of the north-west cell is the header's map point.
        x, y = gdal.ApplyGeoTransform(ds.GetGeoTransform(), 0.5, 0.5)
        check(abs(x - 139.62502778) < 1e-12 and abs(y - 35.74997223) < 1e-12, "%s: map point is a cell centre" % stem)
        stats = band.ComputeRasterMinMax(False)
        check(band.GetUnitType() == "m" and band.GetScale() in (None, 1.0) and not band.GetOffset(),
              "%s: metres, unscaled" % stem)
        real = [v for row in cells for v in row if v != -9999]
        check(stats == (min(real), max(real)), "%s: no-data left out of the statistics" % stem)
        ds = None
        # Asking again keeps the VRT unless told otherwise.
        with open(vrt, "rb") as f:
            first = f.read()
        p = helper(*enc, hdr)
        check(p.returncode == 1 and b"exists" in p.stderr, "%s: an existing VRT is kept" % stem)
        p = helper(*enc, "--force", "--srs", "EPSG:4326", os.path.join(folder, stem + "_H.bil"))
        check(p.returncode == 0, "%s: --force, named by the body" % stem)
        ds = gdal.Open(vrt)
        check(osr.SpatialReference(wkt=ds.GetProjection()).GetAuthorityCode(None) == "4326",
              "%s: coordinate system given" % stem)
        ds = None
        with open(vrt, "rb") as f:
            check(f.read() != first, "%s: --force replaced the VRT" % stem)

    # A big-endian pair, and a VRT written elsewhere.
    folder = os.path.join(top, "other")
    pair(folder, "111111", [[1, 2], [-9999, 300]], 16, order="M")
    out = os.path.join(top, "elsewhere", "x.vrt")
    os.makedirs(os.path.dirname(out))
    p = helper("-e", "3", "--out", out, os.path.join(folder, "111111_H.hdr"))
    check(p.returncode == 0, "VRT in another folder")
    ds = gdal.Open(out)
    check(np.array_equal(ds.GetRasterBand(1).ReadAsArray(), np.array([[1, 2], [-9999, 300]], dtype=np.int16)),
          "big-endian cells, body found from another folder")
    ds = None

    # 10 cm cells: GDAL's scale gives metres, and no-data stays out of it.
    folder = os.path.join(top, "decimetres")
    pair(folder, "555555", [[1234, -9999], [-12, 32767]], 16)
    p = helper(os.path.join(folder, "555555_H.hdr"))
    check(p.returncode == 1 and b"-e 2 or -e 3" in p.stderr and not os.path.exists(os.path.join(folder, "555555_H.vrt")),
          "refused: 16-bit cells without their encoding")
    p = helper("-e", "1", os.path.join(folder, "555555_H.hdr"))
    check(p.returncode == 1 and b"not encoding 1" in p.stderr, "refused: 16-bit cells named as encoding 1")
    p = helper("-e", "2", os.path.join(folder, "555555_H.hdr"))
    check(p.returncode == 0, "10 cm VRT written")
    ds = gdal.Open(os.path.join(folder, "555555_H.vrt"))
    band = ds.GetRasterBand(1)
    check((band.GetScale(), band.GetOffset(), band.GetUnitType()) == (0.1, 0.0, "m"), "10 cm: scale 0.1, unit m")
    unscaled = gdal.Translate("", ds, format="MEM", unscale=True, outputType=gdal.GDT_Float32)
    got = unscaled.GetRasterBand(1).ReadAsArray()
    check(np.allclose(got[got != unscaled.GetRasterBand(1).GetNoDataValue()], [123.4, -1.2, 3276.7], atol=1e-4),
          "10 cm: unscaled to metres %r" % got.tolist())
    unscaled = None
    ds = None

    # Refusals: no body, an unknown cell size, no header.
    folder = os.path.join(top, "bad")
    pair(folder, "222222", [[1.0]], 32)
    os.remove(os.path.join(folder, "222222_H.bil"))
    p = helper(os.path.join(folder, "222222_H.hdr"))
    check(p.returncode == 1 and b"no raster body" in p.stderr, "refused: no body")
    pair(folder, "333333", [[1]], 16)
    with open(os.path.join(folder, "333333_H.hdr"), "wb") as f:
        f.write(header(1, 1, 8, "1", "1", "1"))
    p = helper(os.path.join(folder, "333333_H.hdr"))
    check(p.returncode == 1 and b"nbits" in p.stderr and not os.path.exists(os.path.join(folder, "333333_H.vrt")),
          "refused: 8-bit cells")
    p = helper()
    check(p.returncode == 2 and b"usage: velmora-vrt" in p.stderr, "refused: nothing named")

    # A VRT name that is a link to a file elsewhere: --force replaces the
    # link, and the file it pointed to stays as it was.
    folder = os.path.join(top, "linked")
    pair(folder, "444444", [[1.0]], 32)
    target = os.path.join(top, "elsewhere.txt")
    with open(target, "w") as f:
        f.write("keep")
    os.symlink(target, os.path.join(folder, "444444_H.vrt"))
    p = helper(os.path.join(folder, "444444_H.hdr"))
    check(p.returncode == 1 and b"exists" in p.stderr, "a link in the VRT's place is kept without --force")
    p = helper("--force", os.path.join(folder, "444444_H.hdr"))
    check(p.returncode == 0 and not os.path.islink(os.path.join(folder, "444444_H.vrt")) and
          open(target).read() == "keep", "--force replaces the link, not what it points to")
    check(not [n for n in os.listdir(folder) if n.startswith(".velmora-tmp-")], "no temporary left")

    if failures:
        print("%d checks failed; kept %s" % (len(failures), top))
        return 1
    shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
