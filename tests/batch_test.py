#!/usr/bin/env python3
"""velmora-batch from outside: the real converter in many mesh folders at
once, behind pipes and in a pseudo-terminal, on tiles made in a temporary
folder and outputs read back through GDAL.

A table of folders the batch must not call converted (each with the reason
the summary gives and the files left behind), downloads given to the batch
(prepared first, refusals in its summary and status), the re-run rules (up
to date, --force, what a changed input or output does, the run after error 6 and after
Ctrl+C), the coordinate system a tile manifest names, the mosaic of a moved
folder, and outputs behind symbolic links."""
import hashlib
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, children, hold_mesh_lock, japanese_locale, read_until,  # noqa: E402
                           reexec_with_numpy_and_gdal, run_cases, run_leftovers, script_arguments, stamps_under,
                           start_at_terminal, ToolEnv, wait_until)

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

import pubtiles  # noqa: E402
from pubtiles import COLUMNS, ROWS, terrain, tile  # noqa: E402

gdal.UseExceptions()
GRID_ROWS, GRID_COLUMNS = 1500, 2250
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"
TILE_23 = "FG-GML-5339-45-23-DEM5A-20161001.xml"
NO_TILE = "velmora: error 55: the folder %s holds no tile (no file matches *.xml)"
EXISTS_64 = "velmora: error 64: the output file 533945_H.bil exists already; velmora never overwrites a file"
EXISTS_64_JA = "velmora: エラー 64: 出力ファイル 533945_H.bil がすでにあります。velmora はファイルを上書きしません"


# ------------------------------------------------------------ running




def batch(env, penv, *args, cwd=None, converter=None, timeout=600):
    r = subprocess.run([env.tool("velmora-batch"), "--converter", converter or env.bin, *args], env=penv, cwd=cwd,
                       capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def maketiles(env, folder, *args):
    r = subprocess.run([env.tool("maketiles"), "--out", folder, *args], capture_output=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())


def published(folder, mesh="53394523", count=3000, start=(10, 4), **kw):
    """One published tile in folder; the tuples it holds."""
    os.makedirs(folder, exist_ok=True)
    tuples = terrain(mesh, seed=3, count=count, start=start)
    with open(os.path.join(folder, pubtiles.name(mesh)), "wb") as f:
        f.write(tile(mesh, tuples, start=start, **kw))
    return tuples


def prepared(env, penv, root, name, second="45", squares=("23",), count=3000, start=(10, 4)):
    """A mesh folder made by velmora-prepare from published tiles; returns
    it and the cells in metres as the tuples give them."""
    pub = os.path.join(root, "published", name)
    cells = np.full((GRID_ROWS, GRID_COLUMNS), np.nan)
    for sq in squares:
        tuples = published(pub, "5339" + second + sq, count, start)
        top, left = (9 - int(sq[0])) * ROWS, int(sq[1]) * COLUMNS
        for k, (_, v) in enumerate(tuples):
            i = start[1] * COLUMNS + start[0] + k
            cells[top + i // COLUMNS, left + i % COLUMNS] = np.nan if v == "-9999." else float(v)
    out = os.path.join(root, "meshes", name)
    r = subprocess.run([env.tool("velmora-prepare"), "-o", out, pub], env=penv, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    return os.path.join(out, "5339" + second), cells


def summary(out):
    return out.splitlines()[0] if out else ""


def reasons(out):
    """{folder: reason} of the summary's lines after the first."""
    found = {}
    for line in out.splitlines()[1:]:
        if line.startswith("mosaic: "):
            continue
        folder, _, reason = line.partition(": ")
        found[folder] = reason
    return found


def tree(paths):
    """Each file under the paths with its bytes, each folder as None."""
    found = {}
    for top in paths:
        found[top] = open(top, "rb").read() if os.path.isfile(top) else None
        for folder, dirs, files in os.walk(top):
            for name in dirs:
                found[os.path.join(folder, name)] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    found[os.path.join(folder, name)] = f.read()
    return found


def listing(folder):
    return sorted(n for n in os.listdir(folder) if not n.lower().endswith(".xml"))


def record(folder):
    """velmora.done as {"encoding": ..., "input": [...], "output": [...]}."""
    with open(os.path.join(folder, "velmora.done"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    got = {"head": lines[0], "input": [], "output": [], "download": []}
    for line in lines[1:]:
        fields = line.split("\t")
        if fields[0] in ("input", "output", "download"):
            got[fields[0]].append(fields[1:])
        else:
            got[fields[0]] = fields[1]
    return got


# ------------------------------------------------------------ meshes that are not converted


def two_meshes(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--count", "30")
    maketiles(env, folder, "--mesh", "5339-46", "--squares", "00", "--count", "30")


def no_values(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--count", "0")


def letters_in_name(env, folder, root):
    maketiles(env, folder, "--mesh", "53X9-45", "--squares", "23", "--count", "30")


def output_in_the_way(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--count", "30")
    with open(os.path.join(folder, "533945_H.bil"), "wb") as f:
        f.write(b"in the way")


def vrt_place_taken(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--count", "30")
    with open(os.path.join(folder, "533945_H.vrt"), "w") as f:
        f.write("<notes>the user's own</notes>\n")


def out_of_range(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--count", "30", "--fault", "range@3")


def manifest(*srs_names):
    def build(env, folder, root):
        maketiles(env, folder, "--squares", "23,24", "--count", "30")
        with open(os.path.join(folder, "velmora.tiles"), "w", encoding="utf-8") as f:
            for i, srs in enumerate(srs_names):
                f.write("FG-GML-5339-45-2%d-DEM5A-20161001.xml\t2%d\tDEM5A\t20161001\t%s\n" % (3 + i, 3 + i, srs))
    return build


PARTIAL_PAIR = " (moved to %s_H.bil.partial, %s_H.hdr.partial)"

# name, folder maker, options, environment, the reason (a regular expression
# over the summary line), whether the converter ran, files left besides the
# tiles. A failed mesh never has a VRT or a record.
NOT_CONVERTED = [
    ("two_meshes_in_one_folder", two_meshes, [], {},
     re.escape("velmora: warning: the folder holds tiles of 2 meshes (5339-45, 5339-46); the output is named and "
               "placed after the last: 533946_H.bil" + PARTIAL_PAIR % ("533946", "533946")) + "$",
     True, ["533946_H.bil.partial", "533946_H.hdr.partial", "velmora.log"]),
    ("tile_without_values", no_values, [], {},
     re.escape("velmora: warning: tile %s gave no elevation value; its cells stay -9999" % TILE_23 +
               PARTIAL_PAIR % ("533945", "533945")) + "$",
     True, ["533945_H.bil.partial", "533945_H.hdr.partial", "velmora.log"]),
    ("no_data_cell_even_with_warnings_allowed", no_values, ["--allow-warnings"], {},
     re.escape("the raster holds no elevation: every cell is no-data (-9999)" +
               PARTIAL_PAIR % ("533945", "533945")) + "$",
     True, ["533945_H.bil.partial", "533945_H.hdr.partial", "velmora.log"]),
    ("name_it_could_not_place", letters_in_name, [], {},
     r"velmora: warning: tile FG-GML-53X9-45-23-DEM5A-20161001.xml: the mesh places of its name .* are not all "
     r"digits", True, ["53X945_H.bil.partial", "53X945_H.hdr.partial", "velmora.log"]),
    ("converter_error_by_its_diagnosis", output_in_the_way, [], {}, re.escape(EXISTS_64) + "$", True,
     ["533945_H.bil", "velmora.log"]),
    ("diagnosis_in_the_locale_language", output_in_the_way, [], {"LC_ALL": "ja_JP.UTF-8"},
     re.escape(EXISTS_64_JA) + "$", True, ["533945_H.bil", "velmora.log"]),
    ("file_of_another_kind_in_the_vrts_place", vrt_place_taken, [], {},
     re.escape("VRT not written: 533945_H.vrt is an XML document of <notes>, not a VRT, and is left as it is" +
               PARTIAL_PAIR % ("533945", "533945")) + "$",
     True, ["533945_H.bil.partial", "533945_H.hdr.partial", "533945_H.vrt", "velmora.log"]),
    ("error_6_leaves_a_partial_body", out_of_range, ["-e", "2"], {},
     r"velmora: error 6: the value 3276.75 m at row \d+, column \d+ \(tile FG-GML-\S+\.xml, its row \d+, column \d+\) does not fit encoding 2 .* "
     r"\(moved to 533945_H.bil.partial\)$", True, ["533945_H.bil.partial", "velmora.log"]),
    ("unknown_coordinate_system", manifest("fguuid:jgd2011.bl", "fguuid:tokyo.bl"), [], {},
     r"tile FG-GML-5339-45-24-DEM5A-20161001.xml names the coordinate system fguuid:tokyo.bl, which is not one "
     r"of JGD2011, JGD2024 or JGD2000$", False, ["velmora.tiles"]),
    ("two_coordinate_systems", manifest("fguuid:jgd2011.bl", "fguuid:jgd2000.bl"), [], {},
     r"the tiles name two coordinate systems: fguuid:jgd2011.bl \(FG-GML-5339-45-23-DEM5A-20161001.xml\) and "
     r"fguuid:jgd2000.bl \(FG-GML-5339-45-24-DEM5A-20161001.xml\)$", False, ["velmora.tiles"]),
]


def not_converted_case(name, make, options, extra, reason, ran, left):
    def case(env, root):
        c = Check(name)
        folder = os.path.join(root, "folder")
        make(env, folder, root)
        before = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
        given = options if any(o.startswith("-e") for o in options) else options + ["-e", "1"]
        status, out, err = batch(env, env.session(root, **extra), *given, folder)
        c.eq(status, 1, "exit status")
        c.eq(summary(out), "velmora-batch: 0 of 1 meshes converted, 1 failed", "summary")
        got = reasons(out).get(folder, "")
        c.true(re.match(reason, got), "reason %r does not match %r" % (got, reason))
        c.true(("%s: failed: %s" % (folder, got)) in err, "the mesh's line on stderr")
        c.eq(listing(folder), sorted(left), "files left")
        c.eq(os.path.exists(os.path.join(folder, "velmora.log")), ran, "the converter ran")
        for n, data in before.items():
            if os.path.exists(os.path.join(folder, n)):
                c.eq(open(os.path.join(folder, n), "rb").read(), data, "%s as it was" % n)
        return c
    case.__name__ = name
    return case


# ------------------------------------------------------------ downloads given to the batch


def cut_tile(folder, mesh="53394524"):
    os.makedirs(folder, exist_ok=True)
    data = tile(mesh, terrain(mesh, count=300))
    with open(os.path.join(folder, pubtiles.name(mesh)), "wb") as f:
        f.write(data[:len(data) // 2])


def zip_of(folder, zip_path):
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
        for n in sorted(os.listdir(folder)):
            z.write(os.path.join(folder, n), n)
    return zip_path


def loose_tiles(root):
    published(os.path.join(root, "folder"))
    return [os.path.join(root, "folder")]


def folder_of_zips(root):
    loose_tiles(root)
    os.makedirs(os.path.join(root, "zips"))
    zip_of(os.path.join(root, "folder"), os.path.join(root, "zips", "FG-GML-5339-45-DEM5A.zip"))
    return [os.path.join(root, "zips")]


def one_tile_file(root):
    loose_tiles(root)
    return [os.path.join(root, "folder", TILE_23)]


def zip_with_a_cut_tile(root):
    loose_tiles(root)
    cut_tile(os.path.join(root, "folder"))
    return [zip_of(os.path.join(root, "folder"), os.path.join(root, "dl.zip"))]


def only_a_cut_tile(root):
    cut_tile(os.path.join(root, "folder"))
    return [os.path.join(root, "folder")]


def ten_metre_tile(root):
    folder = os.path.join(root, "folder")
    os.makedirs(folder)
    with open(os.path.join(folder, "FG-GML-5339-45-DEM10B-20161001.xml"), "wb") as f:
        f.write(tile("533945", [("地表面", "1.00")] * 10, product="DEM10B", grid=(1124, 749)))
    return [folder]


def download_with_strays(root):
    """A download folder: a zip of the tile, a zip cut short, and beside them
    a metadata XML and a text file, neither a tile nor an archive: those two
    are named and skipped, the cut zip refused."""
    loose_tiles(root)
    dl = os.path.join(root, "dl")
    os.makedirs(dl)
    zip_of(os.path.join(root, "folder"), os.path.join(dl, "FG-GML-5339-45-DEM5A.zip"))
    cut_tile(os.path.join(root, "cut"))
    with open(zip_of(os.path.join(root, "cut"), os.path.join(root, "whole.zip")), "rb") as f:
        data = f.read()
    with open(os.path.join(dl, "FG-GML-5339-45-DEM5A-2.zip"), "wb") as f:
        f.write(data[:len(data) // 2])
    with open(os.path.join(dl, "ml_H.xml"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<metadata><title>5 m DEM</title></metadata>\n')
    with open(os.path.join(dl, "readme.txt"), "w") as f:
        f.write("downloaded\n")
    return [dl]


def four_zips(root):
    """Four downloads holding five tiles of four meshes, and one tile cut
    short: the downloads and the tiles are counted apart."""
    dl = os.path.join(root, "dl")
    os.makedirs(dl)
    for k, meshes in enumerate([("53394523",), ("53394623", "53394633"), ("53394723",), ("53394423",)]):
        folder = os.path.join(root, "zip%d" % k)
        for m in meshes:
            published(folder, m)
        if k == 0:
            cut_tile(folder)
        zip_of(folder, os.path.join(dl, "FG-GML-%d.zip" % k))
    return sorted(os.path.join(dl, n) for n in os.listdir(dl))


def tile_that_cannot_be_written(root):
    """A download whose tile finds a folder where it is to be written."""
    inputs = zip_with_a_cut_tile(root)
    os.makedirs(os.path.join(root, "out", "533945", TILE_23))
    return inputs


def folder_of_mesh_folders(root):
    """What velmora-prepare leaves in OUTDIR, named instead of its folders."""
    mesh = os.path.join(root, "meshes", "533945")
    os.makedirs(mesh)
    open(os.path.join(mesh, "velmora.tiles"), "w").close()
    return [os.path.join(root, "meshes")]


CUT = "{root}/folder/FG-GML-5339-45-24-DEM5A-20161001.xml"
# Prepared into the run's scratch folder, so no tile stays in the mesh's.
SQUARE_23 = r"prepared {root}/out/533945: 1 tile, not kept \(--keep-tiles keeps it\)$"
SQUARE_23_KEPT = "prepared {root}/out/533945: 1 tile written, 1 in the folder$"

# name, the inputs made, whether -o OUTDIR is given (and the options after
# it, when a list), the exit status, the
# lines of standard output (regular expressions, {root} the case's folder)
# and lines standard error must hold; whether mesh 533945 is then converted
# from the published values.
DOWNLOADS = [
    ("published_tiles_without_outdir", loose_tiles, False, 2, [],
     [r"velmora-batch: {root}/folder is not a folder of velmora's tiles: give -o OUTDIR to prepare it there "
      r"first$"], False),
    ("zips_without_outdir", folder_of_zips, False, 2, [], [r"velmora-batch: {root}/zips is not a folder"], False),
    ("folder_of_mesh_folders", folder_of_mesh_folders, False, 2, [],
     [r"velmora-batch: {root}/meshes holds mesh folders, not tiles: name them \({root}/meshes/\*\)$"], False),
    ("folder_of_published_tiles", loose_tiles, True, 0,
     [SQUARE_23, "velmora-batch: 1 of 1 meshes converted, 0 failed"], [], True),
    ("folder_of_zips", folder_of_zips, True, 0,
     [SQUARE_23, "velmora-batch: 1 of 1 meshes converted, 0 failed"], [], True),
    ("folder_of_zips_tiles_kept", folder_of_zips, ["--keep-tiles"], 0,
     [SQUARE_23_KEPT, "velmora-batch: 1 of 1 meshes converted, 0 failed"], [], True),
    ("one_published_tile", one_tile_file, True, 0,
     [SQUARE_23, "velmora-batch: 1 of 1 meshes converted, 0 failed"], [], True),
    ("refusal_in_the_summary_and_status", zip_with_a_cut_tile, True, 1,
     [SQUARE_23, "velmora-batch: 1 of 1 meshes converted, 0 failed",
      r"velmora-batch: prepare: 1 download, 1 tile taken, 1 refused \(named above on stderr\)"],
     [r"velmora-batch: {root}/dl.zip/FG-GML-5339-45-24-DEM5A-20161001.xml: cut off: "], True),
    ("download_folder_with_strays", download_with_strays, True, 1,
     [SQUARE_23, "velmora-batch: 1 of 1 meshes converted, 0 failed",
      r"velmora-batch: prepare: 1 download, 1 tile taken, 1 refused \(named above on stderr\)"],
     [r"^velmora-batch: {root}/dl/FG-GML-5339-45-DEM5A-2.zip: not a complete zip archive",
      r"^velmora-batch: {root}/dl/ml_H.xml: skipped: not a published tile: the root is <metadata>, not <Dataset>$",
      r"^velmora-batch: {root}/dl/readme.txt: skipped: neither a .xml tile nor a .zip archive$"], True),
    ("downloads_and_tiles_counted_apart", four_zips, True, 1,
     [SQUARE_23, "velmora-batch: 4 of 4 meshes converted, 0 failed",
      r"velmora-batch: prepare: 4 downloads, 5 tiles taken, 1 refused \(named above on stderr\)$"],
     [r"velmora-batch: {root}/dl/FG-GML-0.zip/FG-GML-5339-45-24-DEM5A-20161001.xml: cut off: "], True),
    ("tiles_not_written_are_not_taken", tile_that_cannot_be_written, ["--keep-tiles"], 1,
     [r"velmora-batch: prepare: 1 download, 0 tiles taken, 2 refused \(named above on stderr\)$"],
     [r"velmora-batch: {root}/dl.zip/%s: cannot write {root}/out/533945/%s: " % (TILE_23, TILE_23)], False),
    ("nothing_prepared", only_a_cut_tile, True, 3, [r"velmora-batch: nothing prepared: 1 input refused$"],
     [r"velmora-batch: %s: cut off: " % CUT], False),
    ("ten_metre_tile_without_gis_outputs", ten_metre_tile, True, 3, [r"velmora-batch: nothing prepared"],
     [r"FG-GML-5339-45-DEM10B-20161001.xml: not a 5 m elevation tile \(type 10mメッシュ（標高）\)"], False),
]


def downloads_case(name, make, with_out, status, out_lines, err_lines, converted):
    def case(env, root):
        c = Check(name)
        penv = env.session(root)
        inputs = make(root)
        out_dir = os.path.join(root, "out")
        given = tree(inputs)
        options = with_out if isinstance(with_out, list) else []
        got, out, err = batch(env, penv, "-e", "1", *(["-o", out_dir, *options] if with_out else []), *inputs)
        c.eq(got, status, "exit status")
        c.eq(tree(inputs), given, "the inputs as they were, nothing written among them")
        lines = out.splitlines()
        for pattern in out_lines:
            pattern = pattern.replace("{root}", re.escape(root))
            c.true(any(re.match(pattern, line) for line in lines), "no line %r in %r" % (pattern, out))
        for pattern in err_lines:
            pattern = pattern.replace("{root}", re.escape(root))
            c.true(re.search(pattern, err, re.M), "no %r on stderr: %r" % (pattern, err))
        vrt = os.path.join(out_dir, "533945", "533945_H.vrt")
        c.eq(os.path.exists(vrt), converted, "the mesh converted")
        if not with_out:
            c.eq("out" in os.listdir(root), False, "no OUTDIR made")
        if converted:
            # What OUTDIR keeps: the tiles with --keep-tiles only, and
            # nothing of the run's scratch folder.
            kept = "--keep-tiles" in options
            folder = os.path.join(out_dir, "533945")
            c.eq(listing(folder), ["533945_H.bil", "533945_H.hdr", "533945_H.vrt", "velmora.done", "velmora.log"] +
                 (["velmora.tiles"] if kept else []), "what the mesh folder keeps")
            c.eq(any(n.endswith(".xml") for n in os.listdir(folder)), kept, "tiles kept")
            c.eq([n for n in os.listdir(out_dir) if n.startswith(".velmora-")], [], "nothing of the run left in OUTDIR")
            # A run that refused a tile lists none: the next prepares again
            # and tells the refusal again.
            c.eq(record(folder)["download"] == [], kept or status != 0, "the downloads in the record")
            got_cells = gdal.Open(vrt).ReadAsArray().astype(np.float64)
            tuples = terrain("53394523", seed=3, count=3000, start=(10, 4))
            top, left = (9 - 2) * ROWS, 3 * COLUMNS
            want = np.full((GRID_ROWS, GRID_COLUMNS), -9999.0)
            for k, (_, v) in enumerate(tuples):
                i = 4 * COLUMNS + 10 + k
                want[top + i // COLUMNS, left + i % COLUMNS] = float(np.float32(v))
            c.eq(int((got_cells != want).sum()), 0, "cells differing from the tuples")
        return c
    case.__name__ = name
    return case


CONVERTED = "velmora-batch: 1 of 1 meshes converted, 0 failed"
UP_TO_DATE = "velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed"
FAILED = "velmora-batch: 0 of 1 meshes converted, 1 failed"


def second_zip(root):
    """Another download of the mesh: a zip of square 24."""
    folder = os.path.join(root, "folder24")
    published(folder, "53394524", count=300)
    zip_of(folder, os.path.join(root, "zips", "FG-GML-5339-45-24-DEM5A.zip"))


def rezip(root):
    """The zip written again from a tile of other values."""
    folder = os.path.join(root, "folder")
    with open(os.path.join(folder, TILE_23), "wb") as f:
        f.write(tile("53394523", terrain("53394523", seed=9, count=3000, start=(10, 4)), start=(10, 4)))
    zip_of(folder, os.path.join(root, "zips", "FG-GML-5339-45-DEM5A.zip"))


def touch_zip(root):
    p = os.path.join(root, "zips", "FG-GML-5339-45-DEM5A.zip")
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))


def drop_second_zip(root):
    os.unlink(os.path.join(root, "zips", "FG-GML-5339-45-24-DEM5A.zip"))


ONE = "1 tile, not kept (--keep-tiles keeps it)"
# What is done to the downloads before the next run, the run's options, its
# summary, and what it prepared (None: nothing, and no file of OUTDIR
# written). Every change of a download converts the mesh again.
DOWNLOAD_RERUNS = [
    (None, [], CONVERTED, ONE),
    (None, [], UP_TO_DATE, None),
    (None, ["-j", "3"], UP_TO_DATE, None),
    (None, ["--force"], CONVERTED, ONE),
    (touch_zip, [], CONVERTED, ONE),
    (rezip, [], CONVERTED, ONE),
    (None, [], UP_TO_DATE, None),
    (second_zip, [], CONVERTED, "2 tiles, not kept (--keep-tiles keeps them)"),
    (None, [], UP_TO_DATE, None),
    (drop_second_zip, [], CONVERTED, ONE),
    (None, ["-e", "2"], CONVERTED, ONE),
    (None, ["-e", "2"], UP_TO_DATE, None),
]


def downloads_again(env, root):
    """Each step of DOWNLOAD_RERUNS over a folder of zips: a mesh whose
    downloads are unchanged is up to date without preparing anything, and
    the record lists the downloads as they are."""
    c = Check("downloads_again")
    penv = env.session(root)
    inputs = folder_of_zips(root)
    out_dir = os.path.join(root, "out")
    folder = os.path.join(out_dir, "533945")
    body = None
    for i, (change, options, want, took) in enumerate(DOWNLOAD_RERUNS):
        if change:
            change(root)
        before = stamps_under(out_dir)
        status, out, err = batch(env, penv, "-e", "1", "-o", out_dir, *options, *inputs)
        step = "step %d %s %s" % (i, change.__name__ if change else "", options)
        c.eq((status, [line for line in out.splitlines() if " meshes converted" in line]), (0, [want]),
             step + ": summary: " + out + err)
        prepared = [line for line in out.splitlines() if line.startswith("prepared ")]
        c.eq(prepared, ["prepared %s: %s" % (folder, took)] if took else [], step + ": prepared")
        if took is None:
            c.eq(stamps_under(out_dir), before, step + ": no file of OUTDIR written")
        c.eq(sorted(n for n in os.listdir(folder) if n.endswith(".xml")), [], step + ": no tile kept")
        c.eq([n for n in os.listdir(out_dir) if n.startswith(".velmora-")], [], step + ": no scratch folder left")
        zips = sorted(os.path.join(inputs[0], n) for n in os.listdir(inputs[0]))
        listed = record(folder)["download"]
        c.eq([(d[0], int(d[1]), int(d[2])) for d in listed],
             [(z, os.stat(z).st_size, os.stat(z).st_mtime_ns) for z in zips], step + ": the downloads recorded")
        for d, z in zip(listed, zips):
            with zipfile.ZipFile(z) as archive:
                c.eq(d[3], ",".join("%08x" % e.CRC for e in archive.infolist()), step + ": %s's CRCs" % z)
        with open(os.path.join(folder, "533945_H.bil"), "rb") as f:
            now = f.read()
        if change is rezip:
            c.true(now != body, step + ": the body of the new zip")
        body = now
    return c


def refusal_told_again(env, root):
    """A download of which a tile is refused: each run prepares it again and
    names the refusal again, while the mesh of other downloads is up to
    date without preparing anything."""
    c = Check("refusal_told_again")
    penv = env.session(root)
    inputs = zip_with_a_cut_tile(root)
    published(os.path.join(root, "f46"), "53394623")
    inputs.append(zip_of(os.path.join(root, "f46"), os.path.join(root, "FG-GML-5339-46-DEM5A.zip")))
    out_dir = os.path.join(root, "out")
    for run, want in enumerate((["533945", "533946"], ["533945"])):
        status, out, err = batch(env, penv, "-e", "1", "-o", out_dir, *inputs)
        c.eq(status, 1, "run %d: exit status" % run)
        c.eq(err.count("FG-GML-5339-45-24-DEM5A-20161001.xml: cut off"), 1,
             "run %d: the refusal named: %s" % (run, err))
        c.eq([line.split(":")[0].split("/")[-1] for line in out.splitlines() if line.startswith("prepared ")], want,
             "run %d: the meshes prepared" % run)
        c.true("velmora-batch: 2 of 2 meshes converted%s, 0 failed" % (" (1 up to date)" if run else "")
               in out.splitlines(), "run %d: summary: %s" % (run, out))
    return c


def downloads_again_tiles_kept(env, root):
    """With --keep-tiles the same downloads twice: the second run takes
    nothing new and the mesh is up to date; --force takes the tiles again
    and converts."""
    c = Check("downloads_again_tiles_kept")
    penv = env.session(root)
    inputs = folder_of_zips(root)
    out_dir = os.path.join(root, "out")
    folder = os.path.join(out_dir, "533945")
    prepared = "prepared %s: " % folder
    for options, want, told, took in (
            ([], "velmora-batch: 1 of 1 meshes converted, 0 failed", "converted", "1 tile written, 1 in the folder"),
            ([], "velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed", "up to date",
             "0 tiles written, 1 in the folder, 1 already there (--force takes them again)"),
            (["--force"], "velmora-batch: 1 of 1 meshes converted, 0 failed", "converted",
             "1 tile written, 1 in the folder")):
        status, out, err = batch(env, penv, "-e", "2", "-o", out_dir, "--keep-tiles", *options, *inputs)
        c.eq(status, 0, "%s: exit status" % options)
        c.true(want in out.splitlines(), "%s: %r not in %r" % (options, want, out))
        c.true(prepared + took in out.splitlines(), "%s: %r not in %r" % (options, prepared + took, out))
        c.true(("%s: %s" % (folder, told)) in err, "%s: told %s: %r" % (options, told, err))
        c.true("exists, kept" not in err, "%s: a tile kept is counted, not named: %r" % (options, err))
        c.eq(record(folder)["download"], [], "%s: a record of tiles" % options)
    c.eq(sorted(n for n in os.listdir(folder) if n.endswith(".xml")), [TILE_23], "one tile in the folder")
    return c


def tile_options(env, root):
    """--fill and --sea-zero reach the prepare step: the DEM5A tile's
    missing cells come from the DEM5B tile of its square, its sea cells are
    0 m, and the converted mesh holds them; without them, no-data."""
    c = Check("tile_options")
    penv = env.session(root)
    mesh = "53394500"
    gappy = [("データなし", "-9999.")] * 10 + [("海水面", "-9999.")] * 5 + [("地表面", "1.00")] * 5
    full = [("地表面", "7.00")] * 30
    folder = os.path.join(root, "dl")
    os.makedirs(folder)
    for product, tuples in (("DEM5A", gappy), ("DEM5B", full)):
        with open(os.path.join(folder, pubtiles.name(mesh, product)), "wb") as f:
            f.write(tile(mesh, tuples, product=product))
    top = 9 * ROWS  # square 00 is the mesh's south-west tile
    for options, counts, want in (
            (["--fill", "--sea-zero"], ", 20 cells filled, 5 sea cells written as 0.00",
             [7.0] * 10 + [0.0] * 5 + [1.0] * 5 + [7.0] * 10),
            ([], "", [-9999.0] * 15 + [1.0] * 5 + [-9999.0] * 10)):
        out_dir = os.path.join(root, "out-%d" % len(options))
        status, out, err = batch(env, penv, "-e", "1", "-o", out_dir, *options, folder)
        c.eq(status, 0, "%s: exit status: %s" % (options, err))
        line = "prepared %s: 1 tile, not kept (--keep-tiles keeps it), 1 replaced by another of its square%s" % (
            os.path.join(out_dir, "533945"), counts)
        c.true(line in out.splitlines(), "%s: %r not in %r" % (options, line, out))
        vrt = os.path.join(out_dir, "533945", "533945_H.vrt")
        if c.true(os.path.exists(vrt), "%s: converted" % options):
            cells = gdal.Open(vrt).ReadAsArray()
            c.eq([float(v) for v in cells[top, :30]], want, "%s: the tile's first cells" % options)
    return c


# ------------------------------------------------------------ re-runs


def touch_tile(folder):
    p = os.path.join(folder, TILE_23)
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))


def add_tile(env, folder):
    maketiles(env, folder, "--squares", "24", "--count", "30")


def edit(name):
    def change(folder):
        with open(os.path.join(folder, name), "ab") as f:
            f.write(b" ")
    return change


# What is done to a good folder before the next run, the run's options, its
# summary, and whether the converter ran (the log then turns over).
RERUNS = [
    (None, ["-e", "1"], CONVERTED, True),
    (None, ["-e", "1"], UP_TO_DATE, False),
    (None, ["-e", "1", "--force"], CONVERTED, True),
    (touch_tile, ["-e", "1"], CONVERTED, True),
    ("add_tile", ["-e", "1"], CONVERTED, True),
    (None, ["-e", "3"], CONVERTED, True),
    (None, ["--jobs=2", "-e3"], UP_TO_DATE, False),
    (edit("533945_H.vrt"), ["-e", "3"], CONVERTED, True),
    (edit("533945_H.bil"), ["-e", "3"], FAILED, True),
]


def good_reruns(env, root):
    """Each step of RERUNS on one folder in turn."""
    c = Check("good_reruns")
    penv = env.session(root)
    folder = os.path.join(root, "mesh")
    maketiles(env, folder, "--squares", "23", "--count", "300")
    for i, (change, options, want, ran) in enumerate(RERUNS):
        if change == "add_tile":
            add_tile(env, folder)
        elif change:
            change(folder)
        log = os.path.join(folder, "velmora.log")
        old_log = open(log, "rb").read() if os.path.exists(log) else None
        status, out, err = batch(env, penv, *options, folder)
        step = "step %d %s" % (i, options)
        c.eq(summary(out), want, step + ": summary")
        c.eq(status, 0 if want != FAILED else 1, step + ": exit status")
        c.eq(("%s: up to date" % folder) in err, want == UP_TO_DATE, step + ": told up to date")
        if old_log is not None:
            rotated = os.path.join(folder, "velmora.log.1")
            c.eq(os.path.exists(rotated) and open(rotated, "rb").read() == old_log, ran,
                 step + ": the previous log became velmora.log.1")
        if want == FAILED:
            c.eq(reasons(out).get(folder), EXISTS_64, step + ": a changed output is left for the converter to refuse")
            continue
        rec = record(folder)
        c.eq(rec["head"], "velmora-batch record 1", step + ": record")
        given = [o[2:] or options[k + 1] for k, o in enumerate(options) if o.startswith("-e")]
        c.eq(rec["encoding"], given[-1], step + ": encoding recorded")
        tiles = sorted(n for n in os.listdir(folder) if n.endswith(".xml"))
        c.eq([f[0] for f in rec["input"]], tiles, step + ": every tile recorded")
        for name, size, mtime in rec["input"]:
            st = os.stat(os.path.join(folder, name))
            c.eq((int(size), int(mtime)), (st.st_size, st.st_mtime_ns), step + ": %s size and time" % name)
        c.eq([f[0] for f in rec["output"]], ["533945_H.bil", "533945_H.hdr", "533945_H.vrt"], step + ": outputs")
        for name, size, sha in rec["output"]:
            data = open(os.path.join(folder, name), "rb").read()
            c.eq((int(size), sha), (len(data), hashlib.sha256(data).hexdigest()), step + ": %s digest" % name)
    return c


def error_6_rerun(env, root):
    """After error 6 the partial body is out of the way: the next run, in an
    encoding that holds the value, converts."""
    c = Check("error_6_rerun")
    penv = env.session(root)
    folder = os.path.join(root, "mesh")
    out_of_range(env, folder, root)
    status, out, _ = batch(env, penv, "-e", "2", folder)
    c.eq((status, summary(out)), (1, FAILED), "error 6")
    partial = open(os.path.join(folder, "533945_H.bil.partial"), "rb").read()
    for options in (["-e", "2"], ["-e", "1"]):
        status, out, _ = batch(env, penv, *options, folder)
        c.true("error 64" not in out, "%s: no error 64 after a failure: %s" % (options, out))
    c.eq((status, summary(out)), (0, CONVERTED), "converted in encoding 1")
    c.eq(listing(folder), ["533945_H.bil", "533945_H.bil.partial", "533945_H.hdr", "533945_H.vrt", "velmora.done",
                           "velmora.log", "velmora.log.1"], "files")
    c.true(len(partial) < GRID_ROWS * GRID_COLUMNS * 2, "the partial body is one of 10 cm cells, cut short")

    # A conversion over the good pair that fails gives the pair back: it is
    # still the good one, up to date for its own encoding.
    good = {n: open(os.path.join(folder, n), "rb").read() for n in ("533945_H.bil", "533945_H.hdr", "velmora.done")}
    status, out, _ = batch(env, penv, "-e", "2", folder)
    c.eq((status, summary(out)), (1, FAILED), "error 6 again, over the good pair")
    c.eq({n: open(os.path.join(folder, n), "rb").read() for n in good}, good, "the good pair and its record are back")
    c.eq([n for n in listing(folder) if n.endswith(".previous")], [], "nothing left set aside")
    status, out, err = batch(env, penv, "-e", "1", folder)
    c.eq((status, summary(out), ("%s: up to date" % folder) in err), (0, UP_TO_DATE, True), "up to date again")
    return c


def coordinate_system_of_the_tiles(env, root):
    """The VRT of a folder takes the system its tile manifest names; the
    default without one."""
    c = Check("coordinate_system_of_the_tiles")
    penv = env.session(root)
    rows = [("jgd2011", ("fguuid:jgd2011.bl", "fguuid:jgd2011.bl"), "6668"),
            ("jgd2024", ("fguuid:jgd2024.bl", "fguuid:jgd2011.bl"), "6668"),
            ("jgd2000", ("fguuid:jgd2000.bl", "fguuid:jgd2000.bl"), "4612"),
            ("none", None, "6668")]
    folders = []
    for name, srs, _ in rows:
        folder = os.path.join(root, name)
        if srs:
            manifest(*srs)(env, folder, root)
        else:
            maketiles(env, folder, "--squares", "23,24", "--count", "30")
        folders.append(folder)
    status, out, _ = batch(env, penv, "-e", "1", *folders)
    c.eq(status, 0, out)
    for (name, _, epsg), folder in zip(rows, folders):
        ds = gdal.Open(os.path.join(folder, "533945_H.vrt"))
        c.eq(osr.SpatialReference(wkt=ds.GetProjection()).GetAuthorityCode(None), epsg, name)
        ds = None
    status, out, err = batch(env, penv, "-e", "1", "--mosaic", os.path.join(root, "all.vrt"), *folders)
    c.eq(status, 1, "meshes of two systems are not merged")
    c.true("velmora-batch: no mosaic %s: %s is in EPSG:6668 and %s in EPSG:4612" % (
        os.path.join(root, "all.vrt"), folders[0], folders[2]) in err, err)
    c.true(not os.path.exists(os.path.join(root, "all.vrt")), "no mosaic")
    return c


# ------------------------------------------------------------ mosaic, links, several meshes


def moved_folder_mosaic(env, root):
    c = Check("moved_folder_mosaic")
    penv = env.session(root)
    work = os.path.join(root, "work")
    west, _ = prepared(env, penv, work, "west", second="45", squares=("09",), count=225 * 150, start=(0, 0))
    east, _ = prepared(env, penv, work, "east", second="46", squares=("00",), count=225 * 150, start=(0, 0))
    mosaic = os.path.join(work, "maps", "all.vrt")
    os.makedirs(os.path.dirname(mosaic))
    status, out, err = batch(env, penv, "-e", "2", "--mosaic", mosaic, west)
    c.eq((status, out.splitlines()[-1]), (0, "mosaic: %s (1 meshes)" % mosaic), "one mesh")
    # The second run converts the east one: the mosaic covers both, the
    # up-to-date west one included.
    status, out, err = batch(env, penv, "-e", "2", "--mosaic", mosaic, west, east)
    c.eq(out.splitlines(), ["velmora-batch: 2 of 2 meshes converted (1 up to date), 0 failed",
                            "mosaic: %s (2 meshes)" % mosaic], "summary " + err)
    text = open(mosaic, encoding="utf-8").read()
    c.true(root not in text, "no absolute path in the mosaic")
    moved = os.path.join(root, "moved")
    os.rename(work, moved)
    ds = gdal.Open(os.path.join(moved, "maps", "all.vrt"))
    c.eq((ds.RasterXSize, ds.RasterYSize), (2 * GRID_COLUMNS, GRID_ROWS), "size")
    band = ds.GetRasterBand(1)
    c.eq((band.GetScale(), band.GetOffset(), band.GetUnitType(), band.GetNoDataValue()), (0.1, 0.0, "m", -9999),
         "the mosaic reads in metres")
    west_vrt = gdal.Open(os.path.join(moved, "meshes", "west", "533945", "533945_H.vrt"))
    # On the west mesh's square exactly, as the GeoTIFF is, where its own
    # VRT has the header's eight decimals.
    c.eq(ds.GetGeoTransform(), (139.625, 1 / 18000, 0.0, 35.75, 0.0, -1 / 18000), "placed on the west mesh's square")
    c.true(all(abs(a - b) < 1e-7 for a, b in zip(ds.GetGeoTransform(), west_vrt.GetGeoTransform())),
           "where the west mesh's VRT is, to a centimetre")
    c.eq(osr.SpatialReference(wkt=ds.GetProjection()).GetAuthorityCode(None), "6668", "system")
    seam = band.ReadAsArray(GRID_COLUMNS - 225, 0, 450, GRID_ROWS)
    left = west_vrt.ReadAsArray(GRID_COLUMNS - 225, 0, 225, GRID_ROWS)
    right = gdal.Open(os.path.join(moved, "meshes", "east", "533946", "533946_H.vrt")).ReadAsArray(0, 0, 225,
                                                                                                   GRID_ROWS)
    c.true(np.array_equal(seam, np.hstack([left, right])), "the meshes meet at the seam as their VRTs have them")
    c.true(np.count_nonzero(seam[-150:] != -9999) > 0.5 * 150 * 450, "the seam holds elevations")
    ds = west_vrt = None
    return c


def links_not_followed(env, root):
    """A log, VRT or record that is a symbolic link to a file elsewhere: the
    file elsewhere is left as it is."""
    c = Check("links_not_followed")
    penv = env.session(root)
    folder = os.path.join(root, "mesh")
    maketiles(env, folder, "--squares", "23", "--count", "30")
    elsewhere = {}
    for name in ("velmora.log", "533945_H.vrt", "velmora.done", "velmora.log.1"):
        target = os.path.join(root, "elsewhere-" + name)
        with open(target, "w") as f:
            f.write("keep " + name)
        os.symlink(target, os.path.join(folder, name))
        elsewhere[target] = "keep " + name
    status, out, err = batch(env, penv, "-e", "1", folder)
    c.eq((status, summary(out)), (0, CONVERTED), err)
    for target, text in elsewhere.items():
        c.eq(open(target).read(), text, "%s untouched" % target)
    for name in ("velmora.log", "533945_H.vrt", "velmora.done"):
        c.true(not os.path.islink(os.path.join(folder, name)), "%s is a file of its own" % name)
    c.eq(os.readlink(os.path.join(folder, "velmora.log.1")), os.path.join(root, "elsewhere-velmora.log"),
         "the old log, a link, moved as a link")
    c.true("533945_H.bil ファイル出力中" in open(os.path.join(folder, "velmora.log"), encoding="utf-8").read(), "log")
    return c


def several_meshes_and_their_summary(env, root):
    c = Check("several_meshes_and_their_summary")
    penv = env.session(root)
    good, _ = prepared(env, penv, root, "good")
    taken, _ = prepared(env, penv, root, "taken")
    with open(os.path.join(taken, "533945_H.bil"), "wb") as f:
        f.write(b"in the way")
    empty = os.path.join(root, "meshes", "empty")
    os.makedirs(empty)
    missing = os.path.join(root, "meshes", "missing")
    status, out, err = batch(env, penv, "-j", "2", "-e", "3", good, taken, empty, missing)
    c.eq(status, 1, "exit status")
    c.eq(out.splitlines(), ["velmora-batch: 1 of 4 meshes converted, 3 failed",
                            "%s: %s" % (taken, EXISTS_64),
                            "%s: %s" % (empty, NO_TILE % empty),
                            "%s: does not exist" % missing], "summary")
    # Off a terminal: one line per finished mesh, in the order they end.
    c.eq(sorted(err.splitlines()), sorted([
        "%s: converted: %s" % (good, os.path.join(good, "533945_H.vrt")),
        "%s: failed: %s" % (taken, EXISTS_64),
        "%s: failed: %s" % (empty, NO_TILE % empty),
        "%s: failed: does not exist" % missing]), "lines on stderr")
    # Both streams into one file: each reason is read there once.
    with open(os.path.join(root, "both.log"), "w+b") as both:
        r = subprocess.run([env.tool("velmora-batch"), "--converter", env.bin, "-e", "3", empty, missing],
                           env=penv, stdout=both, stderr=both, stdin=subprocess.DEVNULL, timeout=600)
        both.seek(0)
        lines = both.read().decode().splitlines()
    c.eq((r.returncode, sorted(lines)), (1, sorted(["%s: failed: %s" % (empty, NO_TILE % empty),
                                                   "%s: failed: does not exist" % missing,
                                                   "velmora-batch: 0 of 2 meshes converted, 2 failed"])),
         "one file for both streams")
    manifest_file = ["velmora.tiles"] if os.path.exists(os.path.join(good, "velmora.tiles")) else []
    c.eq(listing(good), ["533945_H.bil", "533945_H.hdr", "533945_H.vrt", "velmora.done", "velmora.log"] +
         manifest_file, "files of a good mesh")
    log = open(os.path.join(good, "velmora.log"), encoding="utf-8").read()
    c.true(" 1 or 2 or 3 ? 3\n" in log and "533945_H.bil ファイル出力中" in log, "transcript in the log")
    log = open(os.path.join(taken, "velmora.log"), encoding="utf-8").read()
    c.true(log.rstrip("\n").endswith(EXISTS_64 + "\n" + "velmora: remove or move it, then run again"),
           "the diagnosis follows the transcript in the log")

    # One folder named twice runs once: two converters would race in it.
    again, _ = prepared(env, penv, root, "again")
    status, out, err = batch(env, penv, "-j", "4", "-e", "1", again, again + "/", os.path.join(again, "..", "533945"))
    c.eq((status, out), (0, CONVERTED + "\n"), err)
    c.true("velmora-batch: %s/: named more than once, run once\n" % again in err, err)
    return c


def vrt_in_metres_for_each_encoding(env, root):
    c = Check("vrt_in_metres_for_each_encoding")
    penv = env.session(root)
    for enc, tolerance in (("1", 1e-4), ("2", 0.05 + 1e-6), ("3", 0.5 + 1e-6)):
        folder, cells = prepared(env, penv, root, "e" + enc, squares=("23", "67"), count=6000, start=(3, 7))
        status, out, err = batch(env, penv, "-e", enc, folder)
        c.eq(status, 0, out + err)
        ds = gdal.Open(os.path.join(folder, "533945_H.vrt"))
        band = ds.GetRasterBand(1)
        c.eq(band.GetUnitType(), "m", enc + ": unit")
        c.eq((ds.RasterXSize, ds.RasterYSize), (GRID_COLUMNS, GRID_ROWS), enc + ": size")
        raw = band.ReadAsArray().astype(np.float64)
        nodata = raw == band.GetNoDataValue()
        metres = raw * (band.GetScale() or 1.0) + (band.GetOffset() or 0.0)
        c.true(np.array_equal(nodata, np.isnan(cells)), enc + ": no-data where no value is")
        c.true(np.max(np.abs(metres[~nodata] - cells[~nodata])) <= tolerance, enc + ": cells")
        c.eq(band.GetScale() if enc == "2" else (band.GetScale() or 1.0), 0.1 if enc == "2" else 1.0, enc + ": scale")
        x, y = gdal.ApplyGeoTransform(ds.GetGeoTransform(), 0, 0)
        c.true(abs(x - 139.625) < 1e-6 and abs(y - 35.75) < 1e-6, enc + ": corner")
        ds = None
    return c


def read_hive(path):
    """The sections of a hive file, {key: {name: text or int}}, and the lines
    that are neither (kept as they are)."""
    sections, other, current = {}, [], None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                if not line.endswith("]"):
                    raise ValueError("torn section line %r" % line)
                current = sections.setdefault(line[1:-1], {})
                continue
            m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if not m or current is None:
                other.append(line)
                continue
            name, data = m.group(1), m.group(2)
            if data.startswith('"') and data.endswith('"'):
                current[name] = re.sub(r"\\(.)", r"\1", data[1:-1])
            elif re.fullmatch(r"dword:[0-9a-f]{8}", data):
                current[name] = int(data[6:], 16)
            else:
                raise ValueError("torn value line %r" % line)
    return sections, other


def a_dozen_failing_runs_keep_the_hive(env, root):
    c = Check("a_dozen_failing_runs_keep_the_hive")
    penv = env.session(root)
    hive = os.path.join(root, "user", "orvalis", "user.reg")
    with open(hive, encoding="utf-8") as f:
        setup = f.read()
    others = (
        "; kept as it stands\n\n"
        "[HKEY_CURRENT_USER\\Software\\Other\\Tool]\n"
        "\"Path\"=\"C:\\\\tools\\\\bin\"\n"
        "\"Quote\"=\"say \\\"hi\\\"\"\n"
        "\"Count\"=dword:0000002a\n\n"
        "[HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\SETTINGS]\n"
        "\"Name\"=\"日本語の値\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Last]\n"
        "\"Z\"=dword:00000001\n"
    )
    with open(hive, "w", encoding="utf-8") as f:
        f.write(setup.rstrip("\n") + "\n\n" + others)
    before, before_other = read_hive(hive)
    folders = []
    for i in range(12):
        folders.append(os.path.join(root, "fail", "%02d" % i))
        os.makedirs(folders[-1])
    for round_ in range(3):
        status, out, _ = batch(env, penv, "-j", "12", "-e", "1", *folders)
        r = "round %d: " % round_
        c.eq(status, 1, r + "exit status")
        c.eq(out.splitlines(), ["velmora-batch: 0 of 12 meshes converted, 12 failed"] +
             ["%s: %s" % (f, NO_TILE % f) for f in folders], r + "summary")
        after, after_other = read_hive(hive)
        c.true(open(hive, encoding="utf-8").read().startswith("REGEDIT4\n"), r + "hive head")
        for key, values in before.items():
            for name, value in values.items():
                c.eq(after.get(key, {}).get(name), value, r + "%s %s kept" % (key, name))
        c.eq([x for x in after_other if x], [x for x in before_other if x], r + "other lines kept")
        rec = after.get(ERROR_KEY, {})
        c.eq((rec.get("MODL"), rec.get("LINE"), rec.get("CODE")), ("Velmora", 39, 55), r + "error record")
        c.eq(set(after) - set(before), {ERROR_KEY}, r + "keys added")
        leftovers = [n for n in os.listdir(os.path.dirname(hive)) if n != "user.reg" and not n.endswith(".lock")]
        c.eq(leftovers, [], r + "nothing left beside the hive")
    return c


# ------------------------------------------------------------ at a terminal


def pty_batch(env, penv, *args, converter=None):
    return start_at_terminal([env.tool("velmora-batch"), "--converter", converter or env.bin, *args], penv)






def progress_bar_on_a_terminal(env, root):
    c = Check("progress_bar_on_a_terminal")
    penv = env.session(root)
    folder = os.path.join(root, "mesh")
    maketiles(env, folder, "--squares", "23", "--count", "300")
    p, master = pty_batch(env, penv, "-e", "1", folder)
    try:
        shown = read_until(master, rb"1/1 meshes", 300)
        out, _ = p.communicate(timeout=300)
    finally:
        os.close(master)
    c.eq(p.returncode, 0, "exit status")
    # The time shown is the machine's pace, not the batch's: its form only.
    c.true(re.search(rb"\[-{30}\] 0/1 meshes, 0 failed, \d+:\d\d elapsed", shown), repr(shown))
    c.true(b"[##############################] 1/1 meshes, 0 failed" in shown, repr(shown))
    c.true(b"converted:" not in shown, "no per-mesh lines on a terminal")
    c.eq(out, (CONVERTED + "\n").encode(), "summary")
    return c


def progress_bar_fits_a_narrow_terminal(env, root):
    """On a 40-column terminal every redraw of the bar fits in 39 columns
    (the last would wrap and leave a line behind), the count always shown."""
    c = Check("progress_bar_fits_a_narrow_terminal")
    penv = env.session(root)
    folders = []
    for k, square in enumerate(("23", "24", "33")):
        folders.append(os.path.join(root, "m%d" % k))
        maketiles(env, folders[-1], "--squares", square, "--count", "300")
    p, master = start_at_terminal([env.tool("velmora-batch"), "--converter", env.bin, "-e", "1", *folders], penv,
                                  size=(24, 40))
    try:
        shown = read_until(master, rb"3/3 meshes", 300)
        out, _ = p.communicate(timeout=300)
    finally:
        os.close(master)
    c.eq(p.returncode, 0, "exit status")
    lines = [x for x in shown.split(b"\r\x1b[K") if x.strip()]
    c.true(len(lines) >= 2, "redraws: %r" % shown)
    for line in lines:
        c.true(len(line.rstrip(b"\r\n")) < 40, "a redraw wider than the terminal: %r" % line)
        c.true(re.search(rb"\d/3 meshes", line), "the count in %r" % line)
    return c


def full_meshes(env, root, count):
    """Folders of a full mesh each, hard links of one set of tiles: each
    run takes a while, which an interruption needs."""
    source = os.path.join(root, "tiles")
    maketiles(env, source, "--mesh", "5339-45")
    folders = []
    for i in range(count):
        folder = os.path.join(root, "full", "%d" % i)
        os.makedirs(folder)
        for n in os.listdir(source):
            os.link(os.path.join(source, n), os.path.join(folder, n))
        folders.append(folder)
    return folders


def held_at_a_tile(folder):
    """The fault rule that holds the converter in folder at its first read
    of a tile, until a stop signal comes."""
    return "read:hold:path=.xml:cwd=" + os.path.realpath(folder)


def holds(batch_pid, folder, rule):
    """Whether a converter the batch runs in folder says it holds: its
    standard error goes to a temporary of the batch, read through /proc."""
    for pid in children(batch_pid):
        try:
            if os.path.realpath("/proc/%d/cwd" % pid) != os.path.realpath(folder):
                continue
            with open("/proc/%d/fd/2" % pid, "rb") as f:
                if ("fault: %s\n" % rule).encode() in f.read():
                    return True
        except OSError:
            continue
    return False


def interrupted_batch(c, env, penv, shown_first, held, *args):
    """velmora-batch at a terminal over faulty_velmora, which holds the
    converters of the folders held at a tile: Ctrl+C is typed once the bar
    has shown shown_first and each of them says it holds. The process,
    ended, and its standard output."""
    penv = dict(penv, VELMORA_FAULT=";".join(held_at_a_tile(f) for f in held))
    p, master = pty_batch(env, penv, *args, converter=env.faulty)

    def all_held():
        # The bar is read meanwhile: a full terminal would stop the batch.
        try:
            while select.select([master], [], [], 0)[0] and os.read(master, 65536):
                pass
        except OSError:  # the terminal closed: the batch has ended
            pass
        return all(holds(p.pid, f, held_at_a_tile(f)) for f in held) or p.poll() is not None

    try:
        shown = read_until(master, shown_first, 60)
        c.true(shown_first in shown, repr(shown))
        c.true(wait_until(all_held, 120) and p.poll() is None,
               "converters held: %s" % [f for f in held if holds(p.pid, f, held_at_a_tile(f))])
        os.write(master, b"\x03")  # Ctrl+C at the terminal
        out, _ = p.communicate(timeout=120)
    finally:
        os.close(master)
    return p, out


def ctrl_c_and_the_run_after(env, root):
    """Ctrl+C interrupts both running converters; the next run converts
    those and the ones never started, and counts the good ones up to date.
    With two at a time, the first two convert, the next two are held at a
    tile when Ctrl+C comes, and the last two never start."""
    c = Check("ctrl_c_and_the_run_after")
    penv = env.session(root)
    folders = full_meshes(env, root, 6)
    p, out = interrupted_batch(c, env, penv, rb"0/6 meshes", folders[2:4], "-j", "2", "-e", "1", *folders)
    c.eq(p.returncode, 130, "exit status")
    lines = out.decode().splitlines()
    c.must(lines, "no summary")
    c.eq(lines[0], "velmora-batch: interrupted: 2 of 6 meshes converted, 0 failed, 2 interrupted, 2 not started",
         "summary")
    stopped = [line.split(": ")[0] for line in lines[1:]]
    c.eq(stopped, folders[2:4], "a line per interrupted mesh")
    for line in lines[1:]:
        c.true(re.match(r"^%s/\d: interrupted, velmora exit status 130: it stopped at line \d+ of Velmora$"
                        % re.escape(os.path.join(root, "full")), line), line)
    started = [f for f in folders if os.path.exists(os.path.join(f, "velmora.log"))]
    c.eq(started, folders[:4], "nothing started after Ctrl+C")
    for f in stopped:
        c.eq([n for n in listing(f) if not n.startswith("velmora.log") and not n.endswith(".partial")], [],
             "%s: no output, VRT or record of an interrupted run" % f)
    c.eq([n for f in folders for n in os.listdir(f) if n.startswith(".velmora-tmp-")], [], "no temporaries")

    mosaic = os.path.join(root, "all.vrt")
    status, out, err = batch(env, penv, "-j", "2", "-e", "1", "--mosaic", mosaic, *folders, converter=env.faulty)
    c.eq(out.splitlines(), ["velmora-batch: 6 of 6 meshes converted (2 up to date), 0 failed",
                            "mosaic: %s (6 meshes)" % mosaic], "the run after " + err)
    c.eq(status, 0, "exit status after")
    return c


def ctrl_c_reason_in_japanese(env, root):
    """Under a Japanese locale an interrupted mesh's reason is the batch's
    own Japanese, where the converter stopped told in the catalogue's words
    rather than by the transcript's line."""
    c = Check("ctrl_c_reason_in_japanese")
    locales, ja = japanese_locale(root)
    penv = env.session(root, LC_ALL=ja, **({"LOCPATH": locales} if locales else {}))
    folders = full_meshes(env, root, 1)
    p, out = interrupted_batch(c, env, penv, rb"0/1", folders, "-e", "1", *folders)
    c.eq(p.returncode, 130, "exit status")
    lines = out.decode().splitlines()
    c.true(len(lines) == 2 and re.match(r"^%s: 中断しました。velmora は終了状態 130 で終わりました: Velmora の "
                                        r"\d+ 行目で止まりました$" % re.escape(folders[0]), lines[1]), lines)
    return c


def ctrl_c_while_converting_before_a_geotiff(env, root):
    """With a GeoTIFF asked for, its writer gets ready while the meshes
    convert; Ctrl+C then still interrupts the batch as it would without
    one: 130, the interrupted summary, and no GeoTIFF or temporary of it."""
    c = Check("ctrl_c_while_converting_before_a_geotiff")
    penv = env.session(root)
    folders = full_meshes(env, root, 2)
    tif = os.path.join(root, "m.tif")
    p, out = interrupted_batch(c, env, penv, rb"0/2 meshes", folders, "-j", "2", "-e", "1", "--geotiff", tif,
                               *folders)
    c.eq(p.returncode, 130, "exit status")
    lines = out.decode().splitlines()
    c.true(lines and re.match(r"velmora-batch: interrupted: 0 of 2 meshes converted, 0 failed, 2 interrupted, "
                              r"0 not started$", lines[0]), lines)
    c.eq([n for n in os.listdir(root) if n.startswith("m.tif") or n.startswith(".velmora-tmp-")], [],
         "no GeoTIFF and no temporary")
    return c


def mesh_that_fails(env, root):
    """A good mesh beside one whose tiles hold no elevation."""
    good, bad = os.path.join(root, "m45"), os.path.join(root, "m47")
    maketiles(env, good, "--squares", "23", "--count", "30")
    maketiles(env, bad, "--mesh", "5339-47", "--squares", "23", "--count", "0")
    return [good, bad], "1 mesh failed"


def zip_that_is_cut(env, root):
    """A download whose zip holds a good tile of mesh 533945 and a cut one."""
    return zip_with_a_cut_tile(root), "1 input refused"


KEPT = "velmora-batch: %s not written: %s, so the one there stays as it was (--keep-going writes the good meshes' anyway)"


def failed_run_case(name, make):
    """A run that fails leaves the last good GeoTIFF and mosaic as they were
    and says so; --keep-going writes them over the good meshes, mesh
    533945 among them, and still ends with 1."""
    def case(env, root):
        c = Check(name)
        penv = env.session(root)
        first = os.path.join(root, "m46")
        maketiles(env, first, "--mesh", "5339-46", "--squares", "00", "--count", "30")
        tif, vrt = os.path.join(root, "map.tif"), os.path.join(root, "all.vrt")
        maps = ["-o", os.path.join(root, "out"), "--geotiff", tif, "--mosaic", vrt]
        status, out, err = batch(env, penv, "-e", "1", *maps, first)
        c.must(status == 0 and os.path.exists(tif) and os.path.exists(vrt), "the first map: %s %s" % (out, err))
        before = tree([tif, vrt])
        inputs, why = make(env, root)
        status, out, err = batch(env, penv, "-e", "1", *maps, first, *inputs)
        c.eq(status, 1, "exit status of the failed run")
        c.eq(tree([tif, vrt]), before, "the map and the mosaic as they were")
        for told in ("--mosaic " + vrt, "--geotiff " + tif):
            c.true(KEPT % (told, why) in out.splitlines(), "%r not in %r" % (KEPT % (told, why), out))
        c.eq([n for n in os.listdir(root) if n.startswith(".velmora-tmp-")], [], "no temporary")
        status, out, err = batch(env, penv, "-e", "1", "--keep-going", *maps, first, *inputs)
        c.eq(status, 1, "exit status with --keep-going")
        lines = out.splitlines()
        c.true("velmora-batch: written --geotiff %s (2 meshes)" % tif in lines and "mosaic: %s (2 meshes)" % vrt in lines,
               "both written: %r" % out)
        ds = gdal.Open(tif)
        c.eq((ds.RasterXSize, ds.RasterYSize), (2 * GRID_COLUMNS, GRID_ROWS), "the map of both meshes")
        ds = None
        c.eq(gdal.Open(vrt).RasterXSize, 2 * GRID_COLUMNS, "the mosaic of both meshes")
        return c
    case.__name__ = name
    return case


def many_split_maps(env, root):
    """--geotiff with {mesh} over ten meshes at -j 4: a map each, the summary
    naming eight and counting the rest, written or up to date; the mosaic
    over the ten; a failed run after them leaves every map as it was and
    says so."""
    c = Check("many_split_maps")
    penv = env.session(root)
    codes = ["5339-0%d" % k for k in range(8)] + ["5339-10", "5339-11"]
    folders = []
    for code in codes:
        folders.append(os.path.join(root, "m" + code.replace("-", "")))
        maketiles(env, folders[-1], "--mesh", code, "--squares", "00", "--count", "30")
    maps = os.path.join(root, "maps")
    os.makedirs(maps)
    pattern, vrt = os.path.join(maps, "{mesh}.tif"), os.path.join(maps, "all.vrt")
    tifs = [os.path.join(maps, code.replace("-", "") + ".tif") for code in codes]
    runs = [("written", "velmora-batch: written --geotiff %s (1 mesh)", "and 2 more maps: 2 written, 0 up to date"),
            ("up to date", "velmora-batch: --geotiff %s up to date (1 mesh)", "and 2 more maps: 0 written, 2 up to date")]
    for run, named, rest in runs:
        status, out, err = batch(env, penv, "-j", "4", "-e", "1", "--geotiff", pattern, "--mosaic", vrt, *folders)
        c.must(status == 0, "%s: %s %s" % (run, out, err))
        lines = [x for x in out.splitlines() if "--geotiff" in x or "more map" in x]
        c.eq(lines, [named % t for t in tifs[:8]] + ["velmora-batch: " + rest], run + ": the maps' lines")
        c.true("mosaic: %s (10 maps)" % vrt in out.splitlines(), run + ": mosaic: " + out)
        c.eq(sorted(n for n in os.listdir(maps) if n.endswith(".tif")), sorted(os.path.basename(t) for t in tifs),
             run + ": a map per mesh")
    ds = gdal.Open(vrt)
    c.eq((ds.RasterXSize, ds.RasterYSize), (8 * GRID_COLUMNS, 2 * GRID_ROWS), "the mosaic over the ten")
    ds = None
    before = tree([maps])
    inputs, why = mesh_that_fails(env, root)
    status, out, err = batch(env, penv, "-e", "1", "--geotiff", pattern, "--mosaic", vrt, *folders, *inputs)
    c.eq(status, 1, "exit status of the failed run")
    c.eq(tree([maps]), before, "the maps and the mosaic as they were")
    said = ("velmora-batch: --geotiff %s not written: %s, so the maps there stay as they were (--keep-going writes "
            "the good meshes' anyway)" % (pattern, why))
    c.true(said in out.splitlines(), "%r not in %r" % (said, out))
    return c


def job_counts_agree(env, root):
    """The same folders at -j 1 and at -j 8, where the checks, digests and
    records of many meshes run side by side: every mesh good, failed, up to
    date or missing alike, the summary and the lines on stderr alike, each
    record true to its outputs, and the same GeoTIFF and mosaic, byte for
    byte."""
    c = Check("job_counts_agree")
    penv = env.session(root)
    good = ["5339-45", "5339-46", "5339-47", "5339-55", "5339-56", "5339-57"]
    results = {}
    for jobs in ("1", "8"):
        base = os.path.join(root, "j" + jobs)
        folders = []
        for mesh in good + ["5339-35"]:
            folders.append(os.path.join(base, mesh.replace("-", "")))
            maketiles(env, folders[-1], "--mesh", mesh, "--squares", "00,11", "--count", "300")
        with open(os.path.join(folders[-1], "533935_H.bil"), "wb") as f:
            f.write(b"in the way")
        status, out, err = batch(env, penv, "-e", "1", folders[2])
        c.must(status == 0, "the mesh made up to date first: " + out + err)
        empty, missing = os.path.join(base, "empty"), os.path.join(base, "missing")
        os.makedirs(empty)
        tif, vrt = os.path.join(base, "map.tif"), os.path.join(base, "all.vrt")
        status, out, err = batch(env, penv, "-j", jobs, "-e", "1", "--keep-going", "--geotiff", tif, "--mosaic", vrt,
                                 *folders, empty, missing)
        outputs = tree([f for f in folders if os.path.isdir(f)] + [empty, tif, vrt])
        for path in [p for p in outputs if p.endswith("velmora.done")]:  # the tiles' times are their own
            outputs[path] = re.sub(rb"(?m)^(input\t.*)\t\d+$", rb"\1", outputs[path])
        results[jobs] = (status, out.replace(base, "BASE"), sorted(err.replace(base, "BASE").splitlines()),
                         {k.replace(base, "BASE"): v.replace(base.encode(), b"BASE") if v else v
                          for k, v in outputs.items()})
        c.eq(summary(out), "velmora-batch: 6 of 9 meshes converted (1 up to date), 3 failed", "-j %s: summary" % jobs)
        told = ["%s: converted: %s" % (f, os.path.join(f, os.path.basename(f) + "_H.vrt"))
                for f in folders[:len(good)] if f != folders[2]]
        told += ["%s: up to date" % folders[2], "%s: failed: %s" % (folders[-1], EXISTS_64.replace("533945", "533935")),
                 "%s: failed: %s" % (empty, NO_TILE % empty), "%s: failed: does not exist" % missing]
        c.eq(sorted(line for line in err.splitlines() if not line.startswith("velmora-batch: ")), sorted(told),
             "-j %s: a line per mesh" % jobs)
        for folder in folders[:len(good)]:
            for name, size, sha in record(folder)["output"]:
                data = open(os.path.join(folder, name), "rb").read()
                c.eq((int(size), sha), (len(data), hashlib.sha256(data).hexdigest()),
                     "-j %s: %s's record of %s" % (jobs, folder, name))
    c.eq(results["8"][:3], results["1"][:3], "status, summary and lines on stderr at -j 8 and -j 1")
    one, eight = results["1"][3], results["8"][3]
    c.eq(sorted(eight), sorted(one), "the files made")
    c.eq([k for k in sorted(one) if eight.get(k) != one[k]], [], "files that differ between -j 8 and -j 1")
    return c


def error_report_with_status_0(env, root):
    """A converter that reports an error yet ends with status 0, leaving a
    pair behind: the report's error number fails the mesh, warnings allowed
    or not."""
    c = Check("error_report_with_status_0")
    penv = env.session(root)
    fake = os.path.join(root, "fake-velmora")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\n"
                "[ \"$1\" = --version ] && { echo 'velmora 1.0.0'; exit 0; }\n"
                "printf ' 1 or 2 or 3 ? 1\\r\\nVelmora [143行]:エラー[67]\\r\\nディスクがいっぱいです。\\r\\n'\n"
                "head -c 13500000 /dev/zero > 533945_H.bil\n"
                "printf 'nrows' > 533945_H.hdr\n"
                "echo 'velmora: error 67: the disk is full (or the quota used up) while writing 533945_H.hdr' >&2\n"
                "exit 0\n")
    os.chmod(fake, 0o755)
    folder = os.path.join(root, "mesh")
    maketiles(env, folder, "--squares", "23", "--count", "30")
    for options in ([], ["--allow-warnings"]):
        status, out, _ = batch(env, penv, "-e", "1", *options, folder, converter=fake)
        c.eq((status, out.splitlines()), (1, [FAILED, "%s: velmora: error 67: the disk is full (or the quota used up) "
                                                      "while writing 533945_H.hdr (moved to 533945_H.bil.partial, "
                                                      "533945_H.hdr.partial)" % folder]), str(options))
        c.eq(listing(folder), ["533945_H.bil.partial", "533945_H.hdr.partial", "velmora.log"] +
             (["velmora.log.1"] if options else []), str(options) + ": files")
    # With no diagnosis the reason is the report's number, in the user's
    # language; the transcript's Japanese stays in the log.
    silent = os.path.join(root, "silent-velmora")
    with open(silent, "w") as f:
        f.write("#!/bin/sh\n"
                "[ \"$1\" = --version ] && { echo 'velmora 1.0.0'; exit 0; }\n"
                "printf ' 1 or 2 or 3 ? 1\\r\\nVelmora [143行]:エラー[67]\\r\\nディスクがいっぱいです。\\r\\n'\n"
                "exit 1\n")
    os.chmod(silent, 0o755)
    status, out, _ = batch(env, penv, "-e", "1", folder, converter=silent)
    c.eq((status, out.splitlines()), (1, [FAILED, "%s: velmora reported error 67 in its transcript (see %s)"
                                          % (folder, os.path.join(folder, "velmora.log"))]), "transcript only")
    return c


# ------------------------------------------------------------ runs sharing folders

def a_mesh_another_run_writes(env, root):
    """A mesh whose lock another run holds: the batch says once for whom it
    waits and runs nothing there until the lock is let go; with --no-wait
    the mesh fails with that text, and a download of it is refused. A mesh
    of its own is never waited for."""
    c = Check("a_mesh_another_run_writes")
    penv = env.session(root)
    folder, _ = prepared(env, penv, root, "one")
    other, _ = prepared(env, penv, root, "other", second="46")
    holder = "the run of pid 4242 on elsewhere.example"
    held = hold_mesh_lock(folder, 4242, "elsewhere.example")
    p = subprocess.Popen([env.tool("velmora-batch"), "--converter", env.bin, "-e", "1", folder], env=penv,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c.eq(p.stderr.readline().decode(), "velmora-batch: %s: waiting for %s\n" % (folder, holder), "told once")
        c.eq(p.poll(), None, "still waiting")
        c.true(not os.path.exists(os.path.join(folder, "velmora.log")), "nothing run while it waits")
    finally:
        held.close()
    out, err = p.communicate(timeout=600)
    c.eq((p.returncode, out.decode()), (0, CONVERTED + "\n"), "after the lock is let go: " + err.decode())
    c.true(b"waiting" not in err, "told once: %r" % err)

    held = hold_mesh_lock(folder, 4242, "elsewhere.example")
    try:
        refused = "not waiting for %s (--no-wait)" % holder
        status, out, err = batch(env, penv, "--no-wait", "--force", "-e", "1", folder, other)
        c.eq((status, out.splitlines()), (1, ["velmora-batch: 1 of 2 meshes converted, 1 failed",
                                              "%s: %s" % (folder, refused)]), "--no-wait: a mesh folder")
        c.eq(listing(folder), ["533945_H.bil", "533945_H.hdr", "533945_H.vrt", "velmora.done", "velmora.lock",
                               "velmora.log", "velmora.tiles"], "--no-wait: the folder as it was")
        download = os.path.join(root, "published", "one")
        status, out, err = batch(env, penv, "--no-wait", "-e", "1", "-o", os.path.dirname(folder), download)
        c.eq(status, 3, "--no-wait: a download: " + out)
        c.true("velmora-batch: %s: %s\n" % (folder, refused) in err, "--no-wait: a download: " + err)
        # Another mesh is never waited for.
        status, out, err = batch(env, penv, "--force", "-e", "1", other)
        c.eq((status, out), (0, CONVERTED + "\n"), "another mesh: " + err)
        c.true("waiting" not in err, "another mesh: " + err)
    finally:
        held.close()
    return c


def leftovers_of_gone_runs_only(env, root):
    """Temporaries a killed run left in a mesh folder and beside the
    GeoTIFF are removed by the next batch; a live run's stay. Every file
    follows the umask."""
    c = Check("leftovers_of_gone_runs_only")
    penv = env.session(root)
    folder, _ = prepared(env, penv, root, "one")
    maps = os.path.join(root, "maps")
    os.makedirs(maps)
    gone = [run_leftovers(f, live=False)[0] for f in (folder, maps)]
    live = [run_leftovers(f, live=True) for f in (folder, maps)]
    try:
        r = subprocess.run(["sh", "-c", 'umask 077 && exec "$0" "$@"', env.tool("velmora-batch"), "--converter",
                            env.bin, "-e", "1", "--geotiff", os.path.join(maps, "m.tif"), "--mosaic",
                            os.path.join(maps, "m.vrt"), folder], env=penv, capture_output=True, timeout=600)
        c.eq(r.returncode, 0, "exit status: " + r.stderr.decode())
        c.eq([p for p in gone if os.path.exists(p)], [], "a gone run's temporaries")
        c.eq([t for t, _ in live if not os.path.exists(t)], [], "a live run's temporaries")
        made = [os.path.join(maps, n) for n in ("m.tif", "m.vrt")] + [
            os.path.join(folder, n) for n in os.listdir(folder)
            if not n.endswith(".xml") and n != "velmora.tiles" and not n.startswith(".velmora-")]
        c.eq(["%s %03o" % (p, os.stat(p).st_mode & 0o777) for p in made if os.stat(p).st_mode & 0o077], [],
             "modes the umask masks")
    finally:
        for _, held in live:
            held.close()
    return c


# ------------------------------------------------------------ kills, FIFOs and names

def blocking_converter(root):
    """A converter that answers --version, writes its pid into the FIFO
    root/started once it has begun a mesh (a test reads it there), leaves a
    cut body and then waits, as it is (same pid), in the open of the FIFO
    root/release, which nobody writes: only a signal ends it."""
    for name in ("started", "release"):
        os.mkfifo(os.path.join(root, name))
    path = os.path.join(root, "blocking-velmora")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "[ \"$1\" = --version ] && { echo 'velmora 1.0.0'; exit 0; }\n"
                "printf 'cut body' > 533945_H.bil\n"
                "echo $$ > '%s'\n"
                "exec cat '%s'\n" % (os.path.join(root, "started"), os.path.join(root, "release")))
    os.chmod(path, 0o755)
    return path


def gone_within(pid, seconds):
    """True once the process pid has ended (waited on through a pidfd, not
    polled); False when it still runs after `seconds`."""
    import select
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


def killed_batch_takes_its_converters(env, root):
    """A SIGKILL of the batch while a converter runs ends that converter
    too; the next run settles what the killed one left (no NAME.previous,
    its cut body kept as NAME.partial) and converts the mesh to the body it
    should have, whether the mesh had been converted before or not."""
    c = Check("killed_batch_takes_its_converters")
    penv = env.session(root)
    stub = blocking_converter(root)
    body = None
    for name, converted_before in (("again", True), ("fresh", False)):
        folder = os.path.join(root, name)
        maketiles(env, folder, "--squares", "23", "--count", "300")
        if converted_before:
            status, out, err = batch(env, penv, "-e", "1", folder)
            c.must(status == 0, "first run: " + out + err)
            with open(os.path.join(folder, "533945_H.bil"), "rb") as f:
                body = f.read()
            touch_tile(folder)
        p = subprocess.Popen([env.tool("velmora-batch"), "--converter", stub, "-e", "1", folder], env=penv,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with open(os.path.join(root, "started")) as f:  # waits until the converter has begun
                pid = int(f.read())
        finally:
            p.kill()
            p.wait(timeout=60)
        survived = not gone_within(pid, 60)
        c.true(not survived, "%s: the converter (pid %d) outlived the killed batch" % (name, pid))
        if survived:
            os.kill(pid, 9)
        status, out, err = batch(env, penv, "-e", "1", folder)
        c.eq((status, out.splitlines()), (0, [CONVERTED]), "%s: the run after: %s" % (name, err))
        c.eq([n for n in os.listdir(folder) if n.endswith(".previous") or n == "velmora.run"], [],
             name + ": no NAME.previous or mark of the killed run left")
        with open(os.path.join(folder, "533945_H.bil"), "rb") as f:
            c.true(f.read() == body, name + ": the body the tiles give")
        partial = os.path.join(folder, "533945_H.bil.partial")
        c.eq(open(partial, "rb").read() if os.path.exists(partial) else None, b"cut body",
             name + ": what the killed run made is kept as unfinished")
    return c


def live_scratch(out_dir):
    """A scratch folder of a live run (this process, holding its lock file
    in OUTDIR) as the batch names one; the lock file to close."""
    temp, held = run_leftovers(out_dir, live=True)
    os.unlink(temp)
    folder = temp + "-scratch"
    os.makedirs(os.path.join(folder, "533945"))
    with open(os.path.join(folder, "533945", TILE_23), "wb") as f:
        f.write(b"a live run's tile")
    return folder, held


def killed_batch_scratch_swept(env, root):
    """Downloads are converted in a scratch folder of the run in OUTDIR:
    while the converter runs the mesh folder holds no tile; a batch killed
    then leaves its scratch folder, which the next run over OUTDIR, a batch
    or velmora-prepare, removes, leaving a live run's."""
    c = Check("killed_batch_scratch_swept")
    penv = env.session(root)
    stub = blocking_converter(root)
    inputs = folder_of_zips(root)
    out_dir = os.path.join(root, "out")
    home = os.path.join(out_dir, "533945")
    for sweeper in ("velmora-batch", "velmora-prepare"):
        p = subprocess.Popen([env.tool("velmora-batch"), "--converter", stub, "-e", "1", "-o", out_dir, "--force",
                              *inputs], env=penv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            with open(os.path.join(root, "started")) as f:  # waits until the converter has begun
                pid = int(f.read())
            cwd = os.readlink("/proc/%d/cwd" % pid)
        finally:
            p.kill()
            p.wait(timeout=60)
        c.true(gone_within(pid, 60), "%s: the converter outlived its batch" % sweeper)
        scratch = os.path.dirname(cwd)
        c.eq((os.path.dirname(scratch), os.path.basename(cwd)), (out_dir, "533945"),
             "%s: converted in a folder of OUTDIR: %s" % (sweeper, cwd))
        c.true(os.path.basename(scratch).startswith(".velmora-tmp-") and "_%d_" % p.pid in scratch,
               "%s: the scratch folder named by its run: %s" % (sweeper, scratch))
        c.true(os.path.isfile(os.path.join(cwd, TILE_23)), "%s: the tile in the scratch folder" % sweeper)
        c.eq([n for n in os.listdir(home) if n.endswith(".xml")] if os.path.isdir(home) else [], [],
             "%s: no tile in the mesh folder" % sweeper)
        live, held = live_scratch(out_dir)
        try:
            argv = [env.tool(sweeper)] + (["--converter", env.bin, "-e", "1"] if sweeper == "velmora-batch" else [])
            r = subprocess.run(argv + ["-o", out_dir, *inputs], env=penv, capture_output=True, timeout=600)
            c.eq(r.returncode, 0, "%s: the run after: %s" % (sweeper, r.stderr.decode()))
            c.true(not os.path.exists(scratch), "%s: the killed run's scratch folder removed" % sweeper)
            c.true(os.path.isfile(os.path.join(live, "533945", TILE_23)), "%s: a live run's kept" % sweeper)
        finally:
            held.close()
        if sweeper == "velmora-prepare":
            shutil.rmtree(home)  # its tiles, for the next batch to start afresh
    return c


def fifos_are_no_record_and_no_tile(env, root):
    """A FIFO at velmora.done or named as a tile never blocks the batch:
    the one is no record (the converter then refuses the pair it finds),
    the other refuses its folder before the converter runs; both FIFOs stay."""
    c = Check("fifos_are_no_record_and_no_tile")
    penv = env.session(root)
    done = os.path.join(root, "done")
    maketiles(env, done, "--squares", "23", "--count", "30")
    c.must(batch(env, penv, "-e", "1", done)[0] == 0, "first run")
    os.remove(os.path.join(done, "velmora.done"))
    os.mkfifo(os.path.join(done, "velmora.done"))
    tile = os.path.join(root, "tile")
    maketiles(env, tile, "--squares", "23", "--count", "30")
    fifo_tile = "FG-GML-5339-45-24-DEM5A-20161001.xml"
    os.mkfifo(os.path.join(tile, fifo_tile))
    # A hang is the fault: the batch then holds SIGTERM, so only the kill
    # at the timeout ends it.
    try:
        status, out, err = batch(env, penv, "-e", "1", done, tile, timeout=120)
    except subprocess.TimeoutExpired:
        c.must(False, "the batch hangs on a FIFO")
    c.eq(status, 1, "exit status")
    c.eq(out.splitlines(), ["velmora-batch: 0 of 2 meshes converted, 2 failed", "%s: %s" % (done, EXISTS_64),
                            "%s: %s is not a regular file, and velmora reads every *.xml of its folder"
                            % (tile, fifo_tile)], "summary " + err)
    c.true(not os.path.exists(os.path.join(tile, "velmora.log")), "no converter ran on the FIFO tile")
    for f in (os.path.join(done, "velmora.done"), os.path.join(tile, fifo_tile)):
        c.true(stat.S_ISFIFO(os.lstat(f).st_mode), f + " is still the FIFO")
    return c


def the_log_and_record_name_the_converter(env, root):
    """velmora.log begins with the converter's path and version, and
    velmora.done names both; with no converter there the batch refuses
    before it prepares anything."""
    c = Check("the_log_and_record_name_the_converter")
    penv = env.session(root)
    folder = os.path.join(root, "mesh")
    maketiles(env, folder, "--squares", "23", "--count", "30")
    # The converter found beside the batch, as installed.
    r = subprocess.run([env.tool("velmora-batch"), "-e", "1", folder], env=penv, capture_output=True, timeout=600,
                       stdin=subprocess.DEVNULL)
    c.must(r.returncode == 0, r.stdout.decode() + r.stderr.decode())
    beside = os.path.join(os.path.dirname(os.path.realpath(env.tool("velmora-batch"))), "velmora")
    version = subprocess.run([beside, "--version"], capture_output=True, timeout=60).stdout.decode().strip()
    c.true(version.startswith("velmora "), version)
    with open(os.path.join(folder, "velmora.log"), encoding="utf-8") as f:
        c.eq(f.readline(), "velmora-batch: converter %s, %s\n" % (beside, version), "the log's first line")
    c.eq(record(folder).get("converter"), beside, "the record's converter")
    c.true(any(line == "converter\t%s\t%s" % (beside, version)
               for line in open(os.path.join(folder, "velmora.done"), encoding="utf-8").read().splitlines()),
           "the record's converter line")

    # Without one: a clear refusal, and the download is not prepared.
    lonely = os.path.join(root, "lonely")
    os.makedirs(lonely)
    shutil.copy(env.tool("velmora-batch"), lonely)
    download = os.path.join(root, "download")
    published(download, count=30)
    out = os.path.join(root, "out")
    no_path = dict(penv, PATH="/nonexistent")
    for argv, want in [([], "no velmora beside this program or on PATH (give --converter PATH)"),
                       (["--converter", os.path.join(root, "missing")], "cannot run " + os.path.join(root, "missing"))]:
        r = subprocess.run([os.path.join(lonely, "velmora-batch"), *argv, "-e", "1", "-o", out, "--geotiff",
                            os.path.join(root, "m.tif"), download], env=no_path, capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        c.eq((r.returncode, r.stderr.decode()), (2, "velmora-batch: %s\n" % want), str(argv))
        c.true(not os.path.exists(out), str(argv) + ": nothing prepared")
    return c


def names_with_control_characters(env, root):
    """A zip entry named with a newline or an ESC sequence is refused and
    shown escaped in every message; velmora.tiles keeps one line per tile."""
    c = Check("names_with_control_characters")
    penv = env.session(root)
    good = pubtiles.name("53394523")
    newline = "FG-GML-5339-45-24\n-DEM5A-20161001.xml"
    escape = "FG-GML-5339-45-25-DEM5A-\x1b[2J20161001.xml"
    zpath = os.path.join(root, "dl.zip")
    with zipfile.ZipFile(zpath, "w") as z:
        for name, mesh in ((good, "53394523"), (newline, "53394524"), (escape, "53394525")):
            z.writestr(name, tile(mesh, terrain(mesh, seed=3, count=30)))
    out = os.path.join(root, "out")
    # The tiles kept, for their manifest.
    status, stdout, stderr = batch(env, penv, "-e", "1", "-o", out, "--keep-tiles", zpath)
    c.eq(status, 1, "exit status")
    c.true("\x1b" not in stdout + stderr, "no ESC reaches the terminal: %r" % (stdout + stderr))
    c.eq([line for line in stderr.splitlines() if "control character" in line],
         ["velmora-batch: %s/FG-GML-5339-45-24\\n-DEM5A-20161001.xml: its name holds a control character" % zpath,
          "velmora-batch: %s/FG-GML-5339-45-25-DEM5A-\\x1b[2J20161001.xml: its name holds a control character"
          % zpath], "refusals, escaped: " + stderr)
    mesh_folder = os.path.join(out, "533945")
    with open(os.path.join(mesh_folder, "velmora.tiles"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    c.eq([line.split("\t")[0] for line in lines], [good], "velmora.tiles: the good tile alone")
    c.true(all(len(line.split("\t")) == 5 for line in lines), "five fields a line: %r" % lines)
    c.eq(sorted(n for n in os.listdir(mesh_folder) if n.endswith(".xml")), [good], "tiles written")
    c.true("velmora-batch: 1 of 1 meshes converted, 0 failed" in stdout.splitlines(), "the good tile's mesh: " + stdout)
    return c


CASES = [not_converted_case(*row) for row in NOT_CONVERTED] + [downloads_case(*row) for row in DOWNLOADS] + [
    tile_options,
    downloads_again, downloads_again_tiles_kept, refusal_told_again,
    error_report_with_status_0,
    good_reruns, error_6_rerun, coordinate_system_of_the_tiles, moved_folder_mosaic, links_not_followed,
    several_meshes_and_their_summary, vrt_in_metres_for_each_encoding, a_dozen_failing_runs_keep_the_hive,
    progress_bar_on_a_terminal, progress_bar_fits_a_narrow_terminal, ctrl_c_and_the_run_after,
    ctrl_c_reason_in_japanese, ctrl_c_while_converting_before_a_geotiff,
    failed_run_case("failed_mesh_keeps_the_map", mesh_that_fails),
    failed_run_case("cut_zip_keeps_the_map", zip_that_is_cut), job_counts_agree, many_split_maps,
    a_mesh_another_run_writes, leftovers_of_gone_runs_only,
    killed_batch_takes_its_converters, killed_batch_scratch_swept, fifos_are_no_record_and_no_tile, the_log_and_record_name_the_converter,
    names_with_control_characters,
]


def main():
    args = script_arguments("bin", "build")
    return run_cases(CASES, args.k, "velmora-batch-", ToolEnv(args))


if __name__ == "__main__":
    sys.exit(main())
