#!/usr/bin/env python3
"""velmora-prepare from outside. Published tiles of every variant (files, a
zip with a folder inside, zips inside a zip, LF and CR LF, Shift_JIS,
DEM5B/5C, JGD2024, partial tiles) become one mesh folder that the real
converter turns into exactly the published cells. Then a table of hostile
downloads, each with the line it gets, the exit status and the files left;
re-runs into one folder; signals; the options."""
import os
import random
import resource
import signal
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, hold_mesh_lock, reexec_with_numpy_and_gdal, run_cases, run_leftovers,  # noqa: E402
                           scratch_env, stamp, test_arguments, wait_until)

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402

import pubtiles  # noqa: E402
from pubtiles import COLUMNS, ROWS, tile, terrain  # noqa: E402

ARGS = None
FIRST, SECOND = "5339", "45"
GRID_ROWS, GRID_COLUMNS = 1500, 2250
MESH_FOLDER = FIRST + SECOND
GOOD_NAME = "FG-GML-5339-45-00-DEM5A-20161001.xml"


def sanitized():
    """The sanitizers' shadow memory and quarantine are no measure of the
    program's own memory."""
    with open(os.path.join(ARGS.build, "CMakeCache.txt")) as f:
        return "VELMORA_SANITIZE:BOOL=ON" in f.read()


def mesh(square):
    return FIRST + SECOND + square


def files_under(folder):
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(out)


def write(root, path, data):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def fifo(root, path):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def prepare(env, *args, **kw):
    return subprocess.run([os.path.join(ARGS.build, "bin", "velmora-prepare"), *args], env=env,
                          capture_output=True, timeout=300, **kw)


def values_of(data):
    """The start point and value texts of a prepared tile."""
    lines = data.split(b"\r\n")[:-1]
    start = tuple(int(x) for x in lines[1][len(b"<gml:startPoint>"):-len(b"</gml:startPoint>")].split())
    return start, [line[len(b"<alti>"):-len(b"</alti>")].decode() for line in lines[2:]]


def small(square="00", count=100, **kw):
    return tile(mesh(square), terrain(mesh(square), count=count), **kw)


def manifest(out):
    path = os.path.join(out, MESH_FOLDER, "velmora.tiles")
    return [line.split("\t") for line in read(path).decode().splitlines()] if os.path.exists(path) else None


# --- zips made the way the hostile cases need them ------------------------

def zip_of(entries, method=zipfile.ZIP_DEFLATED):
    """The bytes of a zip of (name, data) entries."""
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def patch_headers(data, name, fn):
    """Applies fn(bytearray, header offset, is_central) to both headers of
    the entry `name`."""
    out = bytearray(data)
    raw = name.encode()
    for sig, name_at, central in ((b"PK\x03\x04", 30, False), (b"PK\x01\x02", 46, True)):
        at = 0
        while (at := out.find(sig, at)) >= 0:
            length = struct.unpack_from("<H", out, at + (28 if central else 26))[0]
            if bytes(out[at + name_at:at + name_at + length]) == raw:
                fn(out, at, central)
            at += 4
    return bytes(out)


def claiming(data, name, size):
    """The zip with `name` claiming `size` bytes unpacked."""
    def fn(out, at, central):
        struct.pack_into("<I", out, at + (24 if central else 22), size)
    return patch_headers(data, name, fn)


def cp932_named(data, placeholder, real):
    """The zip with an ASCII placeholder name replaced by the same bytes of
    code page 932, the UTF-8 flag cleared."""
    raw = real.encode("cp932")
    assert len(raw) == len(placeholder)

    def fn(out, at, central):
        flags_at = at + (8 if central else 6)
        struct.pack_into("<H", out, flags_at, struct.unpack_from("<H", out, flags_at)[0] & ~0x800)
        name_at = at + (46 if central else 30)
        out[name_at:name_at + len(raw)] = raw
    return patch_headers(data, placeholder, fn)


def sharing(data, copies):
    """The zip with `copies` more directory entries over its first entry's
    header and data, each named anew: one deflated stream, many tiles."""
    end = data.rindex(b"PK\x05\x06")
    first = struct.unpack_from("<I", data, end + 16)[0]
    n, extra, comment = struct.unpack_from("<HHH", data, first + 28)
    header = data[first:first + 46 + n + extra + comment]
    name = data[first + 46:first + 46 + n]
    added = b"".join(header.replace(name, name[:-12] + b"%08d.xml" % k) for k in range(copies))
    out = bytearray(data[:end] + added + data[end:])
    entries, size = struct.unpack_from("<HI", out, end + len(added) + 10)
    struct.pack_into("<HHI", out, end + len(added) + 8, entries + copies, entries + copies, size + len(added))
    return bytes(out)


def entry_data_offset(data, name):
    """Where the stored bytes of `name` begin."""
    found = []

    def fn(out, at, central):
        if not central:
            n, extra = struct.unpack_from("<HH", out, at + 26)
            found.append(at + 30 + n + extra)
    patch_headers(data, name, fn)
    return found[0]


# --- the end-to-end case --------------------------------------------------

def case_mesh_converts_into_the_published_cells(env, root):
    c = Check()
    # square: start, count, product, tile options, where it goes
    plan = {
        "00": dict(start=(0, 0), opts=dict(eol="\n")),
        "23": dict(start=(37, 12), count=5000, opts={}),
        "45": dict(start=(0, 0), opts=dict(encoding="Shift_JIS")),
        "67": dict(start=(0, 0), product="DEM5B", opts={}),
        "89": dict(start=(0, 0), opts=dict(srs="jgd2024")),
        "99": dict(start=(0, 100), opts={}),
        "11": dict(start=(0, 0), opts={}, zipped=True),
        # Named after square 13, but its <mesh> says 12.
        "12": dict(start=(5, 0), count=2000, opts={}, zipped=True, name="FG-GML-5339-45-13-DEM5A-20161001.xml"),
        # In a mesh zip inside the bulk download's zip.
        "34": dict(start=(0, 0), opts={}, nested=True),
    }
    expected = np.full((GRID_ROWS, GRID_COLUMNS), -9999.0, dtype=np.float32)
    texts = {}
    zipped, nested = [], []
    for sq, p in plan.items():
        start = p["start"]
        count = p.get("count", COLUMNS * ROWS - start[1] * COLUMNS - start[0])
        tuples = terrain(mesh(sq), seed=7, count=count, start=start)
        product = p.get("product", "DEM5A")
        data = tile(mesh(sq), tuples, start=start, product=product, **p["opts"])
        name = p.get("name", pubtiles.name(mesh(sq), product))
        if p.get("zipped"):
            zipped.append(("FG-GML-5339-45-DEM5A/" + name, data))
        elif p.get("nested"):
            nested.append((name, data))
        else:
            write(root, os.path.join("in", "tiles", "deeper" if sq == "99" else "", name), data)
        texts[sq] = [v for _, v in tuples]
        top, left = (9 - int(sq[0])) * ROWS, int(sq[1]) * COLUMNS
        for k, (_, v) in enumerate(tuples):
            i = start[1] * COLUMNS + start[0] + k
            expected[top + i // COLUMNS, left + i % COLUMNS] = np.float32(float(v))
    archive = write(root, "in/FG-GML-5339-45-DEM5A.zip", zip_of(zipped))
    bulk = write(root, "in/bulk.zip", zip_of([("PackDLMap/FG-GML-5339-45-DEM5A.zip", zip_of(nested))],
                                             zipfile.ZIP_STORED))
    # Tiles of the same squares that must lose: an older date, the lesser
    # products. Their values differ, so a wrong choice shows in the cells.
    losers = [("00", "DEM5A", "20101001"), ("00", "DEM5B", "20201001"), ("67", "DEM5C", "20201001"),
              ("67", "DEM5B", "20001001")]
    loser_paths = [write(root, os.path.join("in", "other", pubtiles.name(mesh(sq), product, date)),
                         tile(mesh(sq), terrain(mesh(sq), seed=99), product=product)) for sq, product, date in losers]

    out = os.path.join(root, "out")
    r = prepare(env, "-o", out, os.path.join(root, "in", "tiles"), archive, bulk, os.path.join(root, "in", "other"))
    stderr = r.stderr.decode()
    c.eq(r.returncode, 0, "exit status; stderr " + stderr)
    folder = os.path.join(out, MESH_FOLDER)
    c.eq(r.stdout.decode(), "%s: %d tiles written, %d in the folder, %d put in replaced/\n"
         % (folder, len(plan), len(plan), len(losers)), "summary")
    c.eq(len(stderr.splitlines()), len(losers), "one line per loser: " + stderr)
    for path in loser_paths:
        c.true("velmora-prepare: %s: left out: square" % path in stderr, "loser named: " + path)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".xml"))
    c.true("FG-GML-5339-45-12-DEM5A-20161001.xml" in names, "named after its <mesh>")
    c.eq(len(names), len(plan), "one tile per square")
    c.eq(sorted(os.listdir(os.path.join(folder, "replaced"))),
         sorted(pubtiles.name(mesh(sq), p, d) for sq, p, d in losers), "the losers kept aside")
    for name in names:
        sq = name[15:17]
        data = read(os.path.join(folder, name))
        c.true(data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n"), name + ": CR LF lines")
        c.true(data.startswith(b"<jps:startSequence>\r\n"), name + ": marker first")
        c.eq(values_of(data), (plan[sq]["start"], texts[sq]), name + ": start point and value texts as published")
    lines = manifest(out)
    c.eq([(l[0], l[1], l[2], l[4]) for l in lines],
         sorted((n, n[15:17], plan[n[15:17]].get("product", "DEM5A"),
                 "fguuid:%s.bl" % plan[n[15:17]]["opts"].get("srs", "jgd2011")) for n in names), "manifest")

    r = subprocess.run([ARGS.bin], input=b"1\n", cwd=folder, env=env, capture_output=True, timeout=300)
    c.eq(r.returncode, 0, "converter exit status")
    got = np.fromfile(os.path.join(folder, MESH_FOLDER + "_H.bil"), dtype="<f4").reshape(GRID_ROWS, GRID_COLUMNS)
    wrong = np.argwhere(got != expected)
    c.eq(len(wrong), 0, "cells that differ from the published values (first %r)" % (wrong[:1].tolist(),))
    return c


# --- hostile downloads: one table -----------------------------------------

def tile_with(before, after, **kw):
    return small(**kw).replace(before, after, 1)


GOOD = small()
MESH_TAG = b"<mesh>53394500</mesh>"


def hostile_cases():
    """(label, files to write {name: bytes}, wanted stderr lines with
    {root}, exit status, prepared files wanted, check of their values)."""
    good_zip = zip_of([(GOOD_NAME, GOOD)])
    stored = zip_of([(GOOD_NAME, GOOD)], zipfile.ZIP_STORED)
    at = entry_data_offset(stored, GOOD_NAME) + GOOD.index("地表面,".encode()) + len("地表面,".encode())
    digit = bytearray(stored)
    digit[at] = ord("7") if digit[at] != ord("7") else ord("8")
    side = pubtiles.name(mesh("01"))
    side_tile = small("01")
    claimed = claiming(zip_of([("FG-GML-5339-45-02-DEM5A-20161001.xml", small("02")), (side, side_tile)]),
                       "FG-GML-5339-45-02-DEM5A-20161001.xml", 0xFFFFFF00)
    placeholder = "x" * len("標高/".encode("cp932")) + "bad.xml"
    sjis_names = cp932_named(zip_of([(placeholder, b"not xml")]), placeholder, "標高/bad.xml")
    three = zip_of([("a.zip", zip_of([("b.zip", zip_of([(GOOD_NAME, GOOD)]))]))])
    no_data = [("データなし", "-9999.")] * 50
    comment_values = tile(mesh("00"), [("地表面", "1.00")] * 5).replace(
        b"<gml:tupleList>", b"<!-- <gml:tupleList>\r\n2.00\r\n</gml:tupleList> --><gml:tupleList>", 1)
    out_of = lambda k: "FG-GML-5339-45-00-DEM5A-20161001.xml"  # noqa: E731
    return [
        # What XML says, not what a text scan finds.
        ("comment holding another mesh", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<!-- <mesh>52387499</mesh> -->" + MESH_TAG)},
         [], 0, [out_of(0)], ((0, 0), 100)),
        ("comment holding a tuple list", {GOOD_NAME: comment_values}, [], 0, [out_of(0)], ((0, 0), ["1.00"] * 5)),
        ("comment holding a start point", {GOOD_NAME: GOOD.replace(
            b"<gml:startPoint>", b"<!-- <gml:startPoint>5 5</gml:startPoint> --><gml:startPoint>", 1)},
         [], 0, [out_of(0)], ((0, 0), 100)),
        ("character references and CDATA", {GOOD_NAME: tile(mesh("00"), [("地表面", "1.00")] * 3).replace(
            b"1.00\r\n", b"&#49;2.50\r\n", 1).replace(b"1.00\r\n</gml", b"<![CDATA[3.25]]>\r\n</gml", 1)},
         [], 0, [out_of(0)], ((0, 0), ["12.50", "1.00", "3.25"])),
        ("other prefix, same namespace", {GOOD_NAME: GOOD.replace(b"gml:", b"g:").replace(b"xmlns:g=", b"xmlns:g=")
                                          .replace(b"xmlns:gml=", b"xmlns:g=")},
         [], 0, [out_of(0)], ((0, 0), 100)),
        ("gml prefix of another namespace", {GOOD_NAME: GOOD.replace(b"http://www.opengis.net/gml/3.2", b"urn:other")},
         ["{root}/in/%s: malformed: no <gml:boundedBy>" % GOOD_NAME], 3, [], None),
        ("DOCTYPE with an entity", {GOOD_NAME: GOOD.replace(
            b"?>", b'?><!DOCTYPE Dataset [<!ENTITY v "1.00">]>', 1)},
         ["{root}/in/%s: a DOCTYPE (a published tile has none)" % GOOD_NAME], 3, [], None),
        ("tuple list at another path", {GOOD_NAME: GOOD.replace(b"<gml:DataBlock>", b"<gml:DataBlock><x>", 1)
                                        .replace(b"</gml:DataBlock>", b"</x></gml:DataBlock>", 1)},
         ["{root}/in/%s: malformed: no <gml:tupleList>" % GOOD_NAME], 3, [], None),
        ("two tuple lists", {GOOD_NAME: GOOD.replace(b"<gml:tupleList>", b"<gml:tupleList>a,1.0</gml:tupleList><gml:tupleList>", 1)},
         ["{root}/in/%s: malformed: more than one <gml:tupleList>" % GOOD_NAME], 3, [], None),
        ("element after the root", {GOOD_NAME: GOOD + b"<junk/>"},
         ["{root}/in/%s: malformed XML: an element <junk> after the root element" % GOOD_NAME], 3, [], None),
        ("text after the root", {GOOD_NAME: GOOD + b"1.00\r\n"},
         ["{root}/in/%s: malformed XML: text outside the root element" % GOOD_NAME], 3, [], None),
        ("second root", {GOOD_NAME: GOOD + GOOD[GOOD.index(b"<Dataset"):]},
         ["{root}/in/%s: malformed XML: an element <Dataset> after the root element" % GOOD_NAME], 3, [], None),
        ("only blanks after the root", {GOOD_NAME: GOOD + b"\r\n \t\r\n<!-- end -->"}, [], 0, [out_of(0)],
         ((0, 0), 100)),
        # Checks before writing.
        ("second-level digit 8", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<mesh>52388800</mesh>")},
         ["{root}/in/%s: <mesh> 52388800 names no square (longitude digits 00 to 79, second-level digits 0 to 7)"
          % GOOD_NAME], 3, [], None),
        ("first-level code past 180 degrees", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<mesh>48990000</mesh>")},
         ["{root}/in/%s: <mesh> 48990000 names no square (longitude digits 00 to 79, second-level digits 0 to 7)"
          % GOOD_NAME], 3, [], None),
        ("envelope of another square", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<mesh>53394501</mesh>")},
         ["{root}/in/%s: envelope 35.6666667 139.625 - 35.675 139.6375 is not the square of <mesh> 53394501 "
          "(35.6666667 139.6375 - 35.675 139.65)" % GOOD_NAME], 3, [], None),
        ("value not a plain decimal", {GOOD_NAME: tile(mesh("00"), [("地表面", "1.00"), ("地表面", "1e3")])},
         ["{root}/in/%s: tuple 2 has no plain decimal of at most 12 characters: 地表面,1e3" % GOOD_NAME], 3, [], None),
        ("value of 13 characters", {GOOD_NAME: tile(mesh("00"), [("地表面", "1234567890.00")])},
         ["{root}/in/%s: tuple 1 has no plain decimal of at most 12 characters: 地表面,1234567890.00" % GOOD_NAME],
         3, [], None),
        ("unknown coordinate system", {GOOD_NAME: small(srs="tokyo")},
         ["{root}/in/%s: unknown coordinate system fguuid:tokyo.bl" % GOOD_NAME], 3, [], None),
        ("10 m tile", {GOOD_NAME: small(product="DEM10B", grid=(1124, 749))},
         ["{root}/in/%s: not a 5 m elevation tile (type 10mメッシュ（標高）)" % GOOD_NAME], 3, [], None),
        ("other grid", {GOOD_NAME: small(grid=(1124, 749))},
         ["{root}/in/%s: grid of 1125 x 750 cells, not 225 x 150" % GOOD_NAME], 3, [], None),
        ("cut in the tuples", {GOOD_NAME: GOOD[:len(GOOD) // 2]},
         ["{root}/in/%s: cut off: the XML ends at byte %d before its elements close" % (GOOD_NAME, len(GOOD) // 2)],
         3, [], None),
        ("cut before the tuples", {GOOD_NAME: GOOD[:GOOD.index(b"<gml:tupleList>")]},
         ["{root}/in/%s: cut off: the XML ends at byte %d before its elements close"
          % (GOOD_NAME, GOOD.index(b"<gml:tupleList>"))], 3, [], None),
        ("cut after the tuples", {GOOD_NAME: GOOD[:GOOD.rindex(b"</coverage>")]},
         ["{root}/in/%s: cut off: the XML ends at byte %d before its elements close"
          % (GOOD_NAME, GOOD.rindex(b"</coverage>"))], 3, [], None),
        ("no start point", {GOOD_NAME: GOOD.replace(b"<gml:startPoint>0 0</gml:startPoint>", b"")},
         ["{root}/in/%s: malformed: no <gml:startPoint>" % GOOD_NAME], 3, [], None),
        ("tuple without a value", {GOOD_NAME: tile(mesh("00"), [("地表面", "1.00"), ("地表面", "")])},
         ["{root}/in/%s: tuple 2 has no plain decimal of at most 12 characters: 地表面," % GOOD_NAME], 3, [], None),
        ("tuple without a comma", {GOOD_NAME: tile(mesh("00"), [("地表面", "1.00"), ("X", "2.00")]).replace(b"X,", b"X")},
         ["{root}/in/%s: tuple 2 has no plain decimal of at most 12 characters: X2.00" % GOOD_NAME], 3, [], None),
        ("start point outside", {GOOD_NAME: tile(mesh("00"), [("地表面", "2.50")], start=(225, 0))},
         ["{root}/in/%s: start point outside the 225 x 150 grid" % GOOD_NAME], 3, [], None),
        ("mesh of 7 digits", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<mesh>5339450</mesh>")},
         ["{root}/in/%s: <mesh> 5339450 is not 8 digits" % GOOD_NAME], 3, [], None),
        ("mesh with a letter", {GOOD_NAME: GOOD.replace(MESH_TAG, b"<mesh>5339450A</mesh>")},
         ["{root}/in/%s: <mesh> 5339450A is not 8 digits" % GOOD_NAME], 3, [], None),
        ("unknown encoding", {GOOD_NAME: GOOD.replace(b'encoding="UTF-8"', b'encoding="X-NONE"', 1)},
         ["{root}/in/%s: unknown encoding x-none" % GOOD_NAME], 3, [], None),
        ("values past the start point", {GOOD_NAME: tile(mesh("00"), [("地表面", "2.50")] * 226, start=(0, 149))},
         ["{root}/in/%s: 226 values do not fit after the start point 0 149 (room for 225)" % GOOD_NAME], 3, [], None),
        ("more values than a tile", {GOOD_NAME: tile(mesh("00"), [("地表面", "2.50")] * (COLUMNS * ROWS + 1))},
         ["{root}/in/%s: more than 33750 values" % GOOD_NAME], 3, [], None),
        ("other order", {GOOD_NAME: small(order="+x+y")},
         ["{root}/in/%s: values in the order +x+y, not +x-y" % GOOD_NAME], 3, [], None),
        ("bad Shift_JIS", {GOOD_NAME: tile(mesh("00"), [("地表面", "1.00")], encoding="Shift_JIS").replace(
            "地表面".encode("cp932"), b"\x81\x20")}, ["{root}/in/%s: not valid shift_jis text at byte " % GOOD_NAME],
         3, [], None),
        ("empty file", {GOOD_NAME: b""}, ["{root}/in/%s: the file is empty" % GOOD_NAME], 3, [], None),
        # Zips as downloads come.
        ("entry claiming 4 GB beside a good one", {"a.zip": claimed},
         ["{root}/in/a.zip/FG-GML-5339-45-02-DEM5A-20161001.xml: claims 4294967040 bytes, more than the 64 MiB an "
          "entry may have"], 1, [side], ((0, 0), 100)),
        ("changed digit in a stored entry", {"a.zip": bytes(digit)},
         ["{root}/in/a.zip/%s: damaged in the archive: CRC" % GOOD_NAME], 3, [], None),
        ("entries sharing their data", {"a.zip": sharing(good_zip, 200)},
         ["{root}/in/a.zip: a zip bomb: entries share their data"], 3, [], None),
        ("zip cut short", {"a.zip": good_zip[:len(good_zip) - 30]},
         ["{root}/in/a.zip: not a complete zip archive (was the download cut short?)"], 3, [], None),
        ("zip three deep", {"a.zip": three},
         ["{root}/in/a.zip/a.zip/b.zip: an archive inside an archive inside an archive is not read",
          "{root}/in/a.zip/a.zip: no .xml tile in the archive", "{root}/in/a.zip: no .xml tile in the archive"],
         3, [], None),
        ("entry named in code page 932", {"a.zip": sjis_names},
         ["{root}/in/a.zip/標高/bad.xml: not a published tile: "], 3, [], None),
        ("no data at all", {GOOD_NAME: tile(mesh("00"), no_data)}, [], 0, [out_of(0)], ((0, 0), ["-9999."] * 50)),
        # A name is a line of velmora.tiles and of every message.
        ("control characters in names", {"FG-GML-5339-45-03-DEM5A-\x1b]0;x\x07.xml": small("03"),
                                          "a.zip": zip_of([(GOOD_NAME, GOOD),
                                                           ("FG-GML-5339-45-01\n-DEM5A-20161001.xml", small("01"))])},
         ["{root}/in/FG-GML-5339-45-03-DEM5A-\\x1b]0;x\\x07.xml: its name holds a control character",
          "{root}/in/a.zip/FG-GML-5339-45-01\\n-DEM5A-20161001.xml: its name holds a control character"],
         1, [out_of(0)], ((0, 0), 100)),
    ]


def make_hostile(label, files, lines, status, wanted, values):
    def fn(env, root):
        c = Check(label)
        for name, data in files.items():
            write(root, os.path.join("in", name), data)
        out = os.path.join(root, "out")
        inputs = [os.path.join(root, "in", n) for n in sorted(files)]
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r = prepare(env, "-o", out, *inputs)
        got = r.stderr.decode().splitlines()
        want = [line.format(root=root) for line in lines]
        c.eq(len(got), len(want), "stderr lines: %r" % got)
        for g, w in zip(got, want):
            # A line wanted up to a blank is wanted as a beginning.
            c.true(g == "velmora-prepare: " + w if not w.endswith(" ") else g.startswith("velmora-prepare: " + w),
                   "line %r, want %r" % (g, w))
        c.eq(r.returncode, status, "exit status")
        tiles = [f for f in files_under(out) if f.endswith(".xml")]
        c.eq(tiles, [os.path.join(MESH_FOLDER, w) for w in wanted], "prepared tiles")
        c.eq([f for f in files_under(out) if ".velmora-tmp-" in f], [], "no temporary left")
        if values and tiles:
            start, texts = values_of(read(os.path.join(out, tiles[0])))
            c.eq(start, values[0], "start point")
            if isinstance(values[1], int):
                c.eq(len(texts), values[1], "value count")
            else:
                c.eq(texts, values[1], "value texts")
        # ru_maxrss of the children only grows; a case above the bound shows.
        c.true(sanitized() or resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < 256 * 1024
               or before >= 256 * 1024,
               "peak resident set under 256 MB")
        return c
    fn.__name__ = "case_hostile_" + label.replace(" ", "_")
    return fn


def case_bit_flips_in_deflated_entries(env, root):
    """Each entry with one bit of its compressed data flipped is refused or
    gives exactly its tile; never other content."""
    c = Check()
    rnd = random.Random(5)
    entries, originals = [], {}
    for k in range(60):
        sq = "%02d" % k
        data = tile(mesh(sq), terrain(mesh(sq), count=300))
        name = pubtiles.name(mesh(sq))
        entries.append((name, data))
        originals[name] = data
    z = bytearray(zip_of(entries))
    for name, data in entries:
        start = entry_data_offset(bytes(z), name)
        info = zipfile.ZipFile(__import__("io").BytesIO(bytes(z))).getinfo(name)
        bit = rnd.randrange(info.compress_size * 8)
        z[start + bit // 8] ^= 1 << (bit % 8)
    path = write(root, "in/flipped.zip", bytes(z))
    ref = os.path.join(root, "ref")
    unflipped = write(root, "in/ref.zip", zip_of(entries))
    out = os.path.join(root, "out")
    r = prepare(env, "-o", out, path)
    lines = r.stderr.decode().splitlines()
    prepare(env, "-o", ref, unflipped)
    for name, _ in entries:
        got = os.path.join(out, MESH_FOLDER, name)
        refused = [l for l in lines if "/" + name + ": " in l]
        if os.path.exists(got):
            c.eq(read(got), read(os.path.join(ref, MESH_FOLDER, name)), name + ": accepted, so as published")
        else:
            c.eq(len(refused), 1, name + ": neither written nor refused")
            c.true(refused and "damaged in the archive" in refused[0], "refusal: %r" % refused)
    c.true(len(lines) > 40, "most flips are refused: %d" % len(lines))
    return c


def case_memory_bounded_whatever_entries_hold(env, root):
    """Entries near the size cap, in code page 932 (each kanji half as long
    again in UTF-8), next to a good tile: the run's peak resident set stays
    under 256 MB."""
    c = Check()
    body = ('<?xml version="1.0" encoding="Shift_JIS"?><Dataset>' + "地" * (30 << 20) + "</Dataset>").encode("cp932")
    path = write(root, "in/big.zip", zip_of([("big%d.xml" % k, body) for k in range(3)] + [(GOOD_NAME, GOOD)]))
    del body
    p = subprocess.Popen([os.path.join(ARGS.build, "bin", "velmora-prepare"), "-o", os.path.join(root, "out"), path],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    c.eq(p.returncode, 1, "exit status: " + err)
    c.eq(len(err.splitlines()), 3, "the three refused: " + err)
    c.true(sanitized() or usage.ru_maxrss < 256 * 1024, "peak resident set %d KiB" % usage.ru_maxrss)
    return c


def case_thousands_of_entries(env, root):
    """3,000 entries in one archive, 30 meshes: the archive is opened once."""
    c = Check()
    entries = []
    for m in range(30):
        second = "%d%d" % (m // 8, m % 8)
        for sq in range(100):
            code = FIRST + second + "%02d" % sq
            entries.append((pubtiles.name(code), tile(code, [("地表面", "%d.00" % sq)])))
    path = write(root, "in/many.zip", zip_of(entries))
    r = prepare(env, "-o", os.path.join(root, "out"), path)
    c.eq((r.returncode, r.stderr), (0, b""), "all taken")
    c.eq(len(r.stdout.splitlines()), 30, "one line per mesh folder")
    c.eq(len([f for f in files_under(os.path.join(root, "out")) if f.endswith(".xml")]), 3000, "every tile")
    return c


# --- re-runs into one folder ----------------------------------------------

def case_one_tile_per_square_across_runs(env, root):
    c = Check()
    b = write(root, "in/b/" + pubtiles.name(mesh("00"), "DEM5B"), small(product="DEM5B"))
    a = write(root, "in/a/" + GOOD_NAME, tile(mesh("00"), terrain(mesh("00"), seed=3, count=100)))
    old = write(root, "in/old/" + pubtiles.name(mesh("00"), "DEM5A", "20001001"), small())
    out = os.path.join(root, "out")
    folder = os.path.join(out, MESH_FOLDER)
    r1 = prepare(env, "-o", out, b)
    r2 = prepare(env, "-o", out, a)
    c.eq((r1.returncode, r2.returncode), (0, 0), "exit statuses")
    c.eq(r2.stderr.decode(), "velmora-prepare: %s: replaced by %s (DEM5A 20161001), moved to replaced/\n"
         % (os.path.join(folder, os.path.basename(b)), a), "the 5B tile named")
    c.eq(files_under(out), sorted([os.path.join(MESH_FOLDER, GOOD_NAME), os.path.join(MESH_FOLDER, "velmora.tiles"),
                                   os.path.join(MESH_FOLDER, "replaced", os.path.basename(b))]), "files")
    c.eq(manifest(out), [[GOOD_NAME, "00", "DEM5A", "20161001", "fguuid:jgd2011.bl"]], "manifest")
    # An older 5A loses to the one there; it is kept aside.
    r3 = prepare(env, "-o", out, old)
    c.eq(r3.stderr.decode(), "velmora-prepare: %s: square 00 already holds %s (DEM5A 20161001); put in replaced/\n"
         % (old, os.path.join(folder, GOOD_NAME)), "older tile refused its square")
    # The same tile again is kept as it is, even edited by hand, unless forced.
    with open(os.path.join(folder, GOOD_NAME), "wb") as f:
        f.write(b"edited by hand\r\n")
    r4 = prepare(env, "-o", out, a)
    c.eq(read(os.path.join(folder, GOOD_NAME)), b"edited by hand\r\n", "the tile there untouched")
    c.eq(r4.stderr.decode(), "velmora-prepare: %s: exists, kept (--force replaces it)\n"
         % os.path.join(folder, GOOD_NAME), "same tile kept")
    c.eq(r4.stdout.decode(), "%s: 0 tiles written, 1 in the folder\n" % folder, "counts")
    r5 = prepare(env, "--force", "-o", out, old)
    c.eq((r5.returncode, r5.stderr.decode()), (0, "velmora-prepare: %s: replaced by %s (DEM5A 20001001), moved to "
                                                 "replaced/\n" % (os.path.join(folder, GOOD_NAME), old)), "forced")
    c.eq(sorted(n for n in os.listdir(folder) if n.endswith(".xml")), [os.path.basename(old)], "one tile left")
    # Without a manifest the names tell what is there.
    os.unlink(os.path.join(folder, "velmora.tiles"))
    r6 = prepare(env, "-o", out, b)
    c.true("square 00 already holds" in r6.stderr.decode(), "weighed by its name: " + r6.stderr.decode())
    # One tile given in many downloads is one file in replaced/, counted so.
    copies = [write(root, "in/copy%d.zip" % k, zip_of([(GOOD_NAME, read(a))])) for k in range(5)]
    again = os.path.join(root, "again")
    r7 = prepare(env, "-o", again, *copies)
    there = os.listdir(os.path.join(again, MESH_FOLDER, "replaced"))
    c.eq((r7.returncode, there), (0, [GOOD_NAME]), "the copies: " + r7.stderr.decode())
    c.eq(r7.stdout.decode(), "%s: 1 tile written, 1 in the folder, 1 put in replaced/\n"
         % os.path.join(again, MESH_FOLDER), "one put in replaced/")
    # Tiles that cannot be written are refused, not also taken.
    blocked = os.path.join(root, "blocked")
    os.makedirs(os.path.join(blocked, MESH_FOLDER, GOOD_NAME))
    r8 = prepare(env, "-o", blocked, copies[0])
    c.eq((r8.returncode, r8.stdout.decode()), (3, "%s: 0 tiles written, 0 in the folder\n"
                                               % os.path.join(blocked, MESH_FOLDER)), r8.stderr.decode())
    return c


def case_datums_are_not_mixed(env, root):
    c = Check()
    out = os.path.join(root, "out")
    prepare(env, "-o", out, write(root, "in/" + GOOD_NAME, small()))
    other = write(root, "in/" + pubtiles.name(mesh("01")), small("01", srs="jgd2000"))
    r = prepare(env, "-o", out, other)
    c.eq(r.returncode, 3, "nothing prepared")
    c.eq(r.stderr.decode(), "velmora-prepare: %s: its coordinate system fguuid:jgd2000.bl (EPSG:4612) is not "
         "fguuid:jgd2011.bl (EPSG:6668) of the tiles for %s: one raster cannot mix them\n"
         % (other, os.path.join(out, MESH_FOLDER)), "refusal")
    c.eq(sorted(n for n in os.listdir(os.path.join(out, MESH_FOLDER)) if n.endswith(".xml")), [GOOD_NAME], "files")
    return c


def case_fill_and_sea_zero(env, root):
    c = Check()
    gappy = [("データなし", "-9999.")] * 10 + [("海水面", "-9999.")] * 5 + [("地表面", "1.00")] * 5
    full = [("地表面", "7.00")] * 30
    a = write(root, "in/" + GOOD_NAME, tile(mesh("00"), gappy))
    b = write(root, "in/" + pubtiles.name(mesh("00"), "DEM5B"), tile(mesh("00"), full, product="DEM5B"))
    out = os.path.join(root, "out")
    r = prepare(env, "--fill", "--sea-zero", "-o", out, a, b)
    folder = os.path.join(out, MESH_FOLDER)
    c.eq(r.returncode, 0, "exit status: " + r.stderr.decode())
    c.eq(r.stdout.decode(), "%s: 1 tile written, 1 in the folder, 1 put in replaced/, 20 cells filled, "
         "5 sea cells written as 0.00\n" % folder, "counts")
    c.eq(values_of(read(os.path.join(folder, GOOD_NAME))),
         ((0, 0), ["7.00"] * 10 + ["0.00"] * 5 + ["1.00"] * 5 + ["7.00"] * 10), "filled cells")
    plain = os.path.join(root, "plain")
    prepare(env, "-o", plain, a, b)
    c.eq(values_of(read(os.path.join(plain, MESH_FOLDER, GOOD_NAME))),
         ((0, 0), [v for _, v in gappy]), "without the options the tile as published")
    return c


# --- leaving nothing behind -----------------------------------------------

WHOLE_TILES = """
import os, sys
from pubtiles import COLUMNS, ROWS, name, terrain, tile
folder, mesh = sys.argv[1], sys.argv[2]
for k in range(40):
    code = mesh + "%02d" % k
    with open(os.path.join(folder, name(code)), "wb") as f:
        f.write(tile(code, terrain(code, count=COLUMNS * ROWS)))
"""


def case_signals_remove_temporaries(env, root):
    """Tiles wait in temporaries until every input is read and their mesh's
    lock is taken; a signal then removes them and ends the run with 128 +
    the signal. The test holds the mesh's lock itself, so the run is known
    to wait with its temporaries made when the signal comes: the line that
    says whom it waits for shows it."""
    c = Check()
    out = os.path.join(root, "out")
    folder = os.path.join(out, MESH_FOLDER)
    os.makedirs(folder)
    write(root, "out/%s/.velmora-tmp-left" % MESH_FOLDER, b"a killed run's")
    r = prepare(env, "-o", out, write(root, "in/" + GOOD_NAME, small()))
    c.eq(files_under(out), [os.path.join(MESH_FOLDER, n) for n in (GOOD_NAME, "velmora.tiles")], "leftover swept")
    # Whole tiles, made by a process of their own, so that the other cases'
    # threads are not held up meanwhile.
    tiles = os.path.join(root, "many")
    os.makedirs(tiles)
    subprocess.run([sys.executable, "-c", WHOLE_TILES, tiles, FIRST + SECOND], check=True, timeout=300,
                   cwd=os.path.dirname(os.path.abspath(__file__)))
    one_core = str(min(os.sched_getaffinity(0)))
    temps = lambda: [f for f in files_under(out) if ".velmora-tmp-" in f]  # noqa: E731
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        held = hold_mesh_lock(folder, 4242, "elsewhere.example")
        try:
            # taskset(1) rather than a preexec_fn: the cases run in threads,
            # and Python run between fork and exec can hang on another
            # thread's lock.
            p = subprocess.Popen(["taskset", "-c", one_core, os.path.join(ARGS.build, "bin", "velmora-prepare"),
                                  "--force", "-o", out, tiles], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            said = p.stderr.readline().decode()
            c.must("waiting for the run of pid 4242 on elsewhere.example" in said, "the run waits: %r" % said)
            c.true(temps(), "temporaries while it waits (signal %d)" % sig)
            p.send_signal(sig)
            p.communicate(timeout=60)
        finally:
            held.close()
        c.eq(p.returncode, 128 + sig, "exit status after signal %d" % sig)
        c.eq(temps(), [], "no temporary after signal %d" % sig)
    return c


def case_outputs_not_through_symlinks(env, root):
    c = Check()
    out = os.path.join(root, "out")
    folder = os.path.join(out, MESH_FOLDER)
    os.makedirs(folder)
    outside = write(root, "outside.txt", b"not to be touched")
    os.symlink(outside, os.path.join(folder, "velmora.tiles"))
    os.symlink(outside, os.path.join(folder, GOOD_NAME))
    r = prepare(env, "--force", "-o", out, write(root, "in/" + GOOD_NAME, small()))
    c.eq(r.returncode, 0, "exit status: " + r.stderr.decode())
    c.eq(read(outside), b"not to be touched", "the link's target")
    c.true(not os.path.islink(os.path.join(folder, GOOD_NAME)), "the tile replaced the link")
    return c


def case_an_outdir_that_cannot_be_one_is_one_line(env, root):
    """An OUTDIR that is a file or a link to nothing is told once, as a
    usage error, before any tile: not once for every tile of every input."""
    c = Check()
    many = write(root, "in/many.zip", zip_of([(pubtiles.name(mesh("%02d" % k)), small("%02d" % k))
                                                 for k in range(20)]))
    other = write(root, "in/other.zip", zip_of([(GOOD_NAME, small())]))
    dangling = os.path.join(root, "dangling")
    os.symlink(os.path.join(root, "gone", "away"), dangling)
    for what, out, inputs, said in (
            ("a link to nothing", dangling, [many, other], "-o took '%s', which is a link to nothing, not a folder"),
            # The shell gave the first zip of a glob to -o.
            ("a zip archive", other, [many], "-o took '%s', which is a file, not a folder")):
        r = prepare(env, "-o", out, *inputs)
        c.eq(r.returncode, 2, what + ": exit status")
        c.eq(r.stderr.decode().splitlines(), ["velmora-prepare: " + said % out,
                                              "Try 'velmora-prepare --help' for more information."], what)
        c.eq(os.path.exists(os.path.join(root, "gone")), False, what + ": nothing made")
    return c


def case_usage_and_statuses(env, root):
    c = Check()
    r = prepare(env, "--help")
    c.eq(r.returncode, 0, "--help status")
    c.true(b"usage: velmora-prepare [--force] [--fill] [--sea-zero] -o OUTDIR INPUT..." in r.stdout, "usage shown")
    c.eq(prepare(env, "--version").returncode, 0, "--version status")
    for args in ([], ["x.xml"], ["-o", "out"], ["-o"], ["--bogus", "-o", "out", "x.xml"], ["--forcee", "-o", "o", "x"]):
        r = prepare(env, *args)
        c.eq(r.returncode, 2, "status of %r" % args)
        lines = r.stderr.split(b"\n")
        c.true(lines[0].startswith(b"velmora-prepare: ") and
               lines[1:] == [b"Try 'velmora-prepare --help' for more information.", b""], "usage error for %r" % args)
    good = write(root, "in/" + GOOD_NAME, small())
    c.eq(prepare(env, "-o", os.path.join(root, "o1"), good).returncode, 0, "all taken")
    c.eq(prepare(env, "-o", os.path.join(root, "o2"), good, os.path.join(root, "missing.xml")).returncode, 1, "some")
    c.eq(prepare(env, "-o", os.path.join(root, "o3"), os.path.join(root, "missing.xml")).returncode, 3, "none")
    r = prepare(env, "--output=" + os.path.join(root, "o4"), "--", good)
    c.eq(r.returncode, 0, "GNU forms")
    return c


def case_inputs_that_hold_no_tile(env, root):
    c = Check()
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    cases = [
        (os.path.join(root, "missing.xml"), "no such file or folder"),
        (empty, "no .xml tile or .zip archive in the folder"),
        (write(root, "junk.zip", b"PK\x03\x04 not really"), "not a complete zip archive (was the download cut short?)"),
        (write(root, "bare.zip", zip_of([("readme.txt", b"no tiles")])), "no .xml tile in the archive"),
        (write(root, "notes.txt", b"x"), "not a .xml tile, a .zip archive or a folder"),
        # Opened, a FIFO would wait for a writer that never comes.
        (fifo(root, "pipe.xml"), "not a regular file"),
        (fifo(root, "pipe.zip"), "not a regular file"),
        (os.path.dirname(fifo(root, "pipes/FG-GML-5339-45-35-DEM5A-20161001.xml")),
         "no .xml tile or .zip archive in the folder"),
    ]
    good = write(root, "good/" + pubtiles.name(mesh("34")), small("34", count=50))
    out = os.path.join(root, "out")
    r = prepare(env, "-o", out, *[p for p, _ in cases], good)
    c.eq(r.returncode, 1, "status")
    c.eq(r.stderr.decode().splitlines(), ["velmora-prepare: %s: %s" % case for case in cases], "lines")
    c.eq([f for f in files_under(out) if f.endswith(".xml")], [os.path.join(MESH_FOLDER, pubtiles.name(mesh("34")))],
         "the good input is still written")
    # The output folder inside the folder searched is no input.
    tiles = os.path.join(root, "good")
    for _ in range(2):
        r = prepare(env, "--force", "-o", os.path.join(tiles, "meshes"), tiles)
        c.eq((r.returncode, r.stderr), (0, b""), "prepared tiles are not read again")
    # What a download folder holds beside its tiles is named and skipped,
    # not refused; the same metadata named on its own is refused.
    strays = os.path.join(root, "strays")
    write(root, "strays/" + pubtiles.name(mesh("34")), small("34", count=50))
    meta = write(root, "strays/sub/meta.xml", b"<?xml version='1.0'?>\n<gmd:MD_Metadata xmlns:gmd='x'/>\n")
    notes = write(root, "strays/readme.txt", b"x")
    r = prepare(env, "-o", os.path.join(root, "out2"), strays)
    c.eq((r.returncode, r.stderr.decode().splitlines()),
         (0, ["velmora-prepare: %s: skipped: neither a .xml tile nor a .zip archive" % notes,
              "velmora-prepare: %s: skipped: not a published tile: the root is <gmd:MD_Metadata>, not <Dataset>" % meta]),
         "a folder's strays")
    r = prepare(env, "-o", os.path.join(root, "out3"), meta)
    c.eq((r.returncode, r.stderr.decode()),
         (3, "velmora-prepare: %s: not a published tile: the root is <gmd:MD_Metadata>, not <Dataset>\n" % meta),
         "the metadata named")
    return c


def case_output_names_follow_the_mesh(env, root):
    c = Check()
    for given, want in [("tile.xml", "FG-GML-5339-45-23-tile.xml"),
                        ("FG-GML-5339-45-00-DEM5A-20161001.xml", "FG-GML-5339-45-23-DEM5A-20161001.xml"),
                        ("FG-GML-5339-45-23-DEM5A-20161001.xml", "FG-GML-5339-45-23-DEM5A-20161001.xml")]:
        out = os.path.join(root, given + ".out")
        r = prepare(env, "-o", out, write(root, os.path.join(given, given), small("23", count=3)))
        c.eq(r.returncode, 0, given + ": status")
        c.eq([f for f in files_under(out) if f.endswith(".xml")], [os.path.join(MESH_FOLDER, want)], given)
    return c


# --- runs that share OUTDIR ------------------------------------------------

MESHES = ["533945", "533946", "533935", "533936", "533955", "533956"]


def many_meshes(root, squares, count):
    """A zip of small tiles over several meshes, so that many workers make
    files at once."""
    entries = [(pubtiles.name(m + "%02d" % k), tile(m + "%02d" % k, terrain(m + "%02d" % k, count=count)))
               for m in MESHES for k in range(squares)]
    return write(root, "many.zip", zip_of(entries, zipfile.ZIP_STORED))


def case_files_follow_the_umask(env, root):
    """Every folder and file a run makes has no bit the umask masks, over
    many meshes and threads."""
    c = Check()
    # Tiny tiles: the workers make files most of the time.
    download = many_meshes(root, squares=100, count=5)
    for turn, mask in enumerate((0o077, 0o022, 0o027) * 2):
        out = os.path.join(root, "out-%d-%03o" % (turn, mask))
        r = subprocess.run(["sh", "-c", 'umask %03o && exec "$0" "$@"' % mask,
                            os.path.join(ARGS.build, "bin", "velmora-prepare"), "-o", out, download],
                           env=env, capture_output=True, timeout=300)
        c.eq(r.returncode, 0, "%03o: exit status: %s" % (mask, r.stderr.decode()))
        made = [os.path.join(top, n) for top, dirs, names in os.walk(out) for n in dirs + names]
        c.true(len(made) > len(MESHES) * 100, "%03o: files made" % mask)
        masked = ["%s %03o" % (p, os.stat(p).st_mode & 0o777) for p in made if os.stat(p).st_mode & mask]
        c.eq(masked, [], "%03o: modes the umask masks" % mask)
    return c


def case_a_run_waits_for_the_mesh_another_writes(env, root):
    """While another run holds a mesh folder's lock, a run over that mesh
    says once for whom it waits and places nothing until the lock is let
    go; with --no-wait it refuses with that text. A run over another mesh
    never waits for it."""
    c = Check()
    out = os.path.join(root, "out")
    folder = os.path.join(out, MESH_FOLDER)
    good = write(root, "in/" + GOOD_NAME, small())
    waiting = "velmora-prepare: %s: waiting for the run of pid 4242 on elsewhere.example\n" % folder
    held = hold_mesh_lock(folder, 4242, "elsewhere.example")
    p = subprocess.Popen([os.path.join(ARGS.build, "bin", "velmora-prepare"), "-o", out, good], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c.eq(p.stderr.readline().decode(), waiting, "told whom it waits for")
        c.eq(p.poll(), None, "still waiting")
        c.eq([n for n in os.listdir(folder) if n.endswith(".xml") or n == "velmora.tiles"], [], "nothing placed")
    finally:
        held.close()
    rest = p.communicate(timeout=300)
    c.eq((p.returncode, rest[1].decode()), (0, ""), "after the lock is let go: status, told once")
    c.eq(files_under(out), [os.path.join(MESH_FOLDER, n) for n in (GOOD_NAME, "velmora.tiles")],
         "placed, and no lock file left")

    other = write(root, "in2/" + pubtiles.name("53394623"), tile("53394623", terrain("53394623", count=50)))
    again = write(root, "in3/" + pubtiles.name(mesh("11")), small("11"))
    held = hold_mesh_lock(folder, 4242, "elsewhere.example")
    try:
        r = prepare(env, "--no-wait", "-o", out, again)
        c.eq((r.returncode, r.stderr.decode()),
             (3, "velmora-prepare: %s: not waiting for the run of pid 4242 on elsewhere.example (--no-wait)\n"
              % folder), "--no-wait refuses")
        c.eq(sorted(n for n in os.listdir(folder) if not n.startswith(".")),
             [GOOD_NAME, "velmora.lock", "velmora.tiles"], "--no-wait: nothing placed")
        # A run over another mesh takes its own lock only.
        r = prepare(env, "-o", out, other)
        c.eq((r.returncode, r.stderr.decode()), (0, ""), "another mesh: not waited for")
        c.true(os.path.exists(os.path.join(out, "533946", pubtiles.name("53394623"))), "another mesh: placed")
    finally:
        held.close()
    return c


def scratch_folder(out, live):
    """A batch's scratch folder in OUTDIR, a tile in its mesh folder, as a
    live run (this process, holding its lock file) or a killed one left it;
    the folder and the held lock file, if any."""
    temp, held = run_leftovers(out, live)
    os.unlink(temp)
    os.makedirs(os.path.join(temp, "533945"))
    with open(os.path.join(temp, "533945", GOOD_NAME), "wb") as f:
        f.write(b"a prepared tile")
    return temp, held


def case_only_a_gone_runs_temporaries_are_swept(env, root):
    """The sweep at start removes a temporary whose run has ended (killed,
    its lock file left unlocked) and keeps one of a run still live; so too
    a batch's scratch folder in OUTDIR, with all it holds."""
    c = Check()
    out = os.path.join(root, "out")
    folder = os.path.join(out, MESH_FOLDER)
    os.makedirs(os.path.join(folder, "replaced"))
    live, held = run_leftovers(folder, live=True)
    gone, _ = run_leftovers(folder, live=False)
    gone_aside, _ = run_leftovers(os.path.join(folder, "replaced"), live=False)
    gone_scratch, _ = scratch_folder(out, live=False)
    live_scratch, held_scratch = scratch_folder(out, live=True)
    try:
        r = prepare(env, "-o", out, write(root, "in/" + GOOD_NAME, small()))
        c.eq(r.returncode, 0, "exit status: " + r.stderr.decode())
        c.true(not os.path.exists(gone_scratch), "a killed batch's scratch folder swept")
        c.true(os.path.isfile(os.path.join(live_scratch, "533945", GOOD_NAME)), "a live batch's scratch folder kept")
        c.true(os.path.exists(live), "a live run's temporary kept")
        c.true(not os.path.exists(gone) and not os.path.exists(gone_aside), "a gone run's temporaries swept")
        c.eq(sorted(n for n in os.listdir(folder) if n.startswith(".velmora-")),
             sorted([os.path.basename(live), os.path.basename(held.name)]), "a gone run's lock file swept too")
    finally:
        held.close()
        held_scratch.close()
    return c


def case_an_unchanged_rerun_writes_nothing(env, root):
    """Run again over the same downloads, with --force too, no tile is
    written again: each keeps its inode and time, and the run writes next
    to nothing (what a shell counts for the children it reaped)."""
    c = Check()
    download = many_meshes(root, squares=4, count=COLUMNS * ROWS)
    out = os.path.join(root, "out")
    c.must(prepare(env, "-o", out, download).returncode == 0, "first run")

    def tiles():
        return {p: stamp(os.path.join(out, p)) for p in files_under(out) if p.endswith(".xml")}

    before = tiles()
    size = sum(os.path.getsize(os.path.join(out, p)) for p in before)
    for options in ([], ["--force"]):
        r = subprocess.run(["sh", "-c", '"$0" "$@" >/dev/null; s=$?; grep ^wchar: /proc/$$/io; exit $s',
                            os.path.join(ARGS.build, "bin", "velmora-prepare"), *options, "-o", out, download],
                           env=env, capture_output=True, timeout=300)
        c.eq(r.returncode, 0, "%s: exit status: %s" % (options, r.stderr.decode()))
        written = int(r.stdout.split()[1])
        c.true(written < size // 100, "%s: %d bytes written, the tiles hold %d" % (options, written, size))
        c.eq(tiles(), before, "%s: every tile's inode and time" % options)
    return c


def case_tiles_placed_before_their_manifest(env, root):
    """A run stopped after it placed a mesh's tiles and before it wrote the
    manifest leaves tiles with no line there; the next run keeps them (their
    bytes are the download's) and writes their lines with their coordinate
    system, not '-', which every later batch would refuse."""
    c = Check()
    download = write(root, "in/two.zip", zip_of([(pubtiles.name(mesh(sq)), small(sq)) for sq in ("00", "01")]))
    out = os.path.join(root, "out")
    c.must(prepare(env, "-o", out, download).returncode == 0, "first run")
    manifest = os.path.join(out, MESH_FOLDER, "velmora.tiles")
    with open(manifest, encoding="utf-8") as f:
        whole = f.read()
    os.remove(manifest)
    r = prepare(env, "-o", out, download)
    c.eq(r.returncode, 0, "the run after: " + r.stderr.decode())
    with open(manifest, encoding="utf-8") as f:
        c.eq(f.read(), whole, "the manifest as the first run wrote it")
    return c


def case_sigint_at_any_moment_leaves_no_temporary(env, root):
    """Ctrl+C at moments chosen at random among those a run makes its
    temporaries (the N-th seen): exit 130, no temporary left; the next run
    prepares every tile."""
    c = Check()
    download = many_meshes(root, squares=50, count=3000)
    rnd = random.Random(7)
    interrupted = 0
    for trial in range(12):
        out = os.path.join(root, "out%d" % trial)
        seen_at = rnd.randrange(1, 200)
        p = subprocess.Popen([os.path.join(ARGS.build, "bin", "velmora-prepare"), "-o", out, download], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = 0
        for _ in range(200000):
            if p.poll() is not None:
                break
            seen = sum(1 for top, _, names in os.walk(out) for n in names if n.startswith(".velmora-tmp-"))
            if seen >= seen_at:
                break
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=300)
        if p.returncode == 0:
            continue  # it ended first: nothing to interrupt
        interrupted += 1
        c.eq(p.returncode, 130, "trial %d: exit status" % trial)
        left = [n for top, _, names in os.walk(out) for n in names if n.startswith(".velmora-")]
        c.eq(left, [], "trial %d (at %d temporaries): left behind" % (trial, seen))
    c.true(interrupted >= 6, "%d of 12 runs interrupted" % interrupted)
    r = prepare(env, "-o", os.path.join(root, "out0"), download)
    c.eq(r.returncode, 0, "the next run: " + r.stderr.decode())
    c.eq(len([p for p in files_under(os.path.join(root, "out0")) if p.endswith(".xml")]), len(MESHES) * 50,
         "the next run: every tile")
    return c


CASES = [case_mesh_converts_into_the_published_cells, case_bit_flips_in_deflated_entries,
         case_memory_bounded_whatever_entries_hold, case_thousands_of_entries, case_one_tile_per_square_across_runs, case_datums_are_not_mixed,
         case_fill_and_sea_zero, case_signals_remove_temporaries, case_outputs_not_through_symlinks,
         case_usage_and_statuses, case_inputs_that_hold_no_tile, case_output_names_follow_the_mesh,
         case_files_follow_the_umask, case_an_outdir_that_cannot_be_one_is_one_line,
         case_a_run_waits_for_the_mesh_another_writes,
         case_only_a_gone_runs_temporaries_are_swept, case_an_unchanged_rerun_writes_nothing,
         case_tiles_placed_before_their_manifest,
         case_sigint_at_any_moment_leaves_no_temporary]
CASES += [make_hostile(*case) for case in hostile_cases()]


if __name__ == "__main__":
    ARGS, rest = test_arguments()
    sys.exit(run_cases(CASES, rest[0] if rest else "", "velmora-prepare.", scratch_env("/tmp")))
