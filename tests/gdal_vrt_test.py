#!/usr/bin/env python3
"""The VRT helper on small pairs made here in the converter's header form:
cell type by nbits, byte order, no-data, placement, coordinate system, where
the VRT goes, and what it refuses. GDAL reads each VRT back."""
import os
import struct
import subprocess
import sys


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, reexec_with_numpy_and_gdal, run_cases, script_arguments  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

gdal.UseExceptions()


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


# Singles, and 16-bit integers, each with a no-data cell.
PAIRS = [
    ("533945", [[1.5, -9999.0, 123.44999694824219], [0.0, -0.5, 3276.5]], 32, "Float32", np.float32, []),
    ("644100", [[1234, -9999, -12], [32767, -32768, 0]], 16, "Int16", np.int16, ["-e", "3"]),
]


def pair_case(stem, cells, bits, dtype, np_type, enc):
    def case(env, root):
        c = Check(stem)
        folder = os.path.join(root, stem)
        pair(folder, stem, cells, bits)
        hdr = os.path.join(folder, stem + "_H.hdr")
        before = {n: read(os.path.join(folder, n)) for n in os.listdir(folder)}
        p = env.helper(*enc, hdr)
        vrt = os.path.join(folder, stem + "_H.vrt")
        c.must(p.returncode == 0 and os.path.exists(vrt), "%s: VRT beside the pair" % stem)
        c.true(all(read(os.path.join(folder, n)) == b for n, b in before.items()),
               "%s: the pair is left as it was" % stem)
        ds = gdal.Open(vrt)
        band = ds.GetRasterBand(1)
        c.eq((ds.RasterXSize, ds.RasterYSize), (3, 2), "%s: size" % stem)
        c.eq(gdal.GetDataTypeName(band.DataType), dtype, "%s: cell type" % stem)
        c.eq(band.GetNoDataValue(), -9999, "%s: no-data" % stem)
        c.true(np.array_equal(band.ReadAsArray(), np.array(cells, dtype=np_type)), "%s: cells" % stem)
        d = 0.00005555555556
        want = (139.62502778 - d / 2, d, 0.0, 35.74997223 + d / 2, 0.0, -d)
        c.true(all(abs(a - b) < 1e-12 for a, b in zip(ds.GetGeoTransform(), want)),
               "%s: transform from the corner of the north-west cell" % stem)
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        c.eq(srs.GetAuthorityCode(None), "6668", "%s: JGD2011 by default" % stem)
        # The centre of the north-west cell is the header's map point.
        x, y = gdal.ApplyGeoTransform(ds.GetGeoTransform(), 0.5, 0.5)
        c.true(abs(x - 139.62502778) < 1e-12 and abs(y - 35.74997223) < 1e-12, "%s: map point is a cell centre" % stem)
        stats = band.ComputeRasterMinMax(False)
        c.true(band.GetUnitType() == "m" and band.GetScale() in (None, 1.0) and not band.GetOffset(),
               "%s: metres, unscaled" % stem)
        real = [v for row in cells for v in row if v != -9999]
        c.eq(stats, (min(real), max(real)), "%s: no-data left out of the statistics" % stem)
        ds = None
        # Asking again keeps the VRT unless told otherwise.
        first = read(vrt)
        p = env.helper(*enc, hdr)
        c.true(p.returncode == 1 and b"exists" in p.stderr, "%s: an existing VRT is kept" % stem)
        p = env.helper(*enc, "--force", "--srs", "EPSG:4326", os.path.join(folder, stem + "_H.bil"))
        c.must(p.returncode == 0, "%s: --force, named by the body" % stem)
        ds = gdal.Open(vrt)
        c.eq(osr.SpatialReference(wkt=ds.GetProjection()).GetAuthorityCode(None), "4326",
             "%s: coordinate system given" % stem)
        ds = None
        c.true(read(vrt) != first, "%s: --force replaced the VRT" % stem)
        return c

    case.__name__ = "pair_%s_%s" % (stem, dtype)
    return case


def big_endian_elsewhere(env, root):
    """A big-endian pair, and a VRT written elsewhere."""
    c = Check("big_endian_elsewhere")
    folder = os.path.join(root, "other")
    pair(folder, "111111", [[1, 2], [-9999, 300]], 16, order="M")
    out = os.path.join(root, "elsewhere", "x.vrt")
    os.makedirs(os.path.dirname(out))
    p = env.helper("-e", "3", "--out", out, os.path.join(folder, "111111_H.hdr"))
    c.must(p.returncode == 0, "VRT in another folder")
    ds = gdal.Open(out)
    c.true(np.array_equal(ds.GetRasterBand(1).ReadAsArray(), np.array([[1, 2], [-9999, 300]], dtype=np.int16)),
           "big-endian cells, body found from another folder")
    ds = None
    return c


def decimetres(env, root):
    """10 cm cells: GDAL's scale gives metres, and no-data stays out of it."""
    c = Check("decimetres")
    folder = os.path.join(root, "decimetres")
    pair(folder, "555555", [[1234, -9999], [-12, 32767]], 16)
    hdr = os.path.join(folder, "555555_H.hdr")
    p = env.helper(hdr)
    c.true(p.returncode == 1 and b"-e 2 or -e 3" in p.stderr
           and not os.path.exists(os.path.join(folder, "555555_H.vrt")), "refused: 16-bit cells without their encoding")
    p = env.helper("-e", "1", hdr)
    c.true(p.returncode == 1 and b"not encoding 1" in p.stderr, "refused: 16-bit cells named as encoding 1")
    p = env.helper("-e", "2", hdr)
    c.must(p.returncode == 0, "10 cm VRT written")
    ds = gdal.Open(os.path.join(folder, "555555_H.vrt"))
    band = ds.GetRasterBand(1)
    c.eq((band.GetScale(), band.GetOffset(), band.GetUnitType()), (0.1, 0.0, "m"), "10 cm: scale and unit")
    unscaled = gdal.Translate("", ds, format="MEM", unscale=True, outputType=gdal.GDT_Float32)
    got = unscaled.GetRasterBand(1).ReadAsArray()
    c.true(np.allclose(got[got != unscaled.GetRasterBand(1).GetNoDataValue()], [123.4, -1.2, 3276.7], atol=1e-4),
           "10 cm: unscaled to metres %r" % got.tolist())
    return c


def refusals(env, root):
    """No body, an unknown cell size, no header, a header that is no file."""
    c = Check("refusals")
    folder = os.path.join(root, "bad")
    pair(folder, "222222", [[1.0]], 32)
    os.remove(os.path.join(folder, "222222_H.bil"))
    p = env.helper(os.path.join(folder, "222222_H.hdr"))
    c.true(p.returncode == 1 and b"no raster body" in p.stderr, "refused: no body")
    pair(folder, "333333", [[1]], 16)
    with open(os.path.join(folder, "333333_H.hdr"), "wb") as f:
        f.write(header(1, 1, 8, "1", "1", "1"))
    p = env.helper(os.path.join(folder, "333333_H.hdr"))
    c.true(p.returncode == 1 and b"nbits" in p.stderr and not os.path.exists(os.path.join(folder, "333333_H.vrt")),
           "refused: 8-bit cells")
    # A header is read only from a regular file: a FIFO would hold the
    # open until a writer came (the timeout only bounds a hang).
    for stem, what, make in (("444444", "missing", None), ("555555", "a FIFO", os.mkfifo),
                             ("666666", "a folder", os.mkdir)):
        pair(folder, stem, [[1.0]], 32)
        hdr = os.path.join(folder, stem + "_H.hdr")
        os.remove(hdr)
        if make:
            make(hdr)
        p = subprocess.run([env.tool, hdr], capture_output=True, timeout=60)
        c.eq((p.returncode, p.stderr.decode()), (1, "velmora-vrt: cannot read %s\n" % hdr), "refused: header " + what)
    p = env.helper()
    c.true(p.returncode == 2 and b"Try 'velmora-vrt --help'" in p.stderr, "refused: nothing named")
    return c


def link_in_the_way(env, root):
    """A VRT name that is a link to a file elsewhere: --force replaces the
    link, and the file it pointed to stays as it was."""
    c = Check("link_in_the_way")
    folder = os.path.join(root, "linked")
    pair(folder, "444444", [[1.0]], 32)
    target = os.path.join(root, "elsewhere.txt")
    with open(target, "w") as f:
        f.write("keep")
    os.symlink(target, os.path.join(folder, "444444_H.vrt"))
    p = env.helper(os.path.join(folder, "444444_H.hdr"))
    c.true(p.returncode == 1 and b"exists" in p.stderr, "a link in the VRT's place is kept without --force")
    p = env.helper("--force", os.path.join(folder, "444444_H.hdr"))
    c.true(p.returncode == 0 and not os.path.islink(os.path.join(folder, "444444_H.vrt")) and
           read(target) == b"keep", "--force replaces the link, not what it points to")
    c.true(not [n for n in os.listdir(folder) if n.startswith(".velmora-tmp-")], "no temporary left")
    return c


CASES = [pair_case(*p) for p in PAIRS] + [big_endian_elsewhere, decimetres, refusals, link_in_the_way]


class Env:
    def __init__(self, args):
        self.tool = os.path.join(os.path.abspath(args.build), "bin", "velmora-vrt")

    def helper(self, *a):
        return subprocess.run([self.tool, *a], capture_output=True)


def main():
    args = script_arguments()
    return run_cases(CASES, args.k, "velmora-vrt-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
