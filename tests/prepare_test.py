#!/usr/bin/env python3
"""velmora-prepare from outside: published tiles of every variant (files, a
zip archive with a folder inside, LF and CR LF, Shift_JIS, DEM5B/5C,
JGD2024, partial tiles) become one mesh folder that the real converter turns
into exactly the published cells; every refusal with its message and nothing
written; the choice between tiles of one square; existing tiles kept."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import reexec_with_numpy_and_gdal, scratch_env, test_arguments  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402

import pubtiles  # noqa: E402
from pubtiles import COLUMNS, ROWS, tile, terrain  # noqa: E402

ARGS = None
FIRST, SECOND = "5339", "45"
GRID_ROWS, GRID_COLUMNS = 1500, 2250


def mesh(square):
    return FIRST + SECOND + square


def files_under(folder):
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.join(root, n) for n in names]
    return sorted(out)


class Prepare(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-prepare.")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.env = scratch_env(self.dir)

    def prepare(self, *args):
        return subprocess.run([os.path.join(ARGS.build, "tools", "velmora-prepare"), *args], env=self.env,
                              capture_output=True, timeout=120)

    def write(self, path, data):
        path = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_mesh_converts_into_the_published_cells(self):
        # square: (tuples, start, file name, tile options, where it goes)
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
        }
        expected = np.full((GRID_ROWS, GRID_COLUMNS), -9999.0, dtype=np.float32)
        texts = {}
        archive = os.path.join(self.dir, "in", "FG-GML-5339-45-DEM5A.zip")
        os.makedirs(os.path.dirname(archive))
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for sq, p in plan.items():
                start = p["start"]
                count = p.get("count", COLUMNS * ROWS - start[1] * COLUMNS - start[0])
                tuples = terrain(mesh(sq), seed=7, count=count, start=start)
                product = p.get("product", "DEM5A")
                data = tile(mesh(sq), tuples, start=start, product=product, **p["opts"])
                name = p.get("name", pubtiles.name(mesh(sq), product))
                if p.get("zipped"):
                    z.writestr("FG-GML-5339-45-DEM5A/" + name, data)
                else:
                    self.write(os.path.join("in", "tiles", "deeper" if sq == "99" else "", name), data)
                texts[sq] = [v for _, v in tuples]
                top, left = (9 - int(sq[0])) * ROWS, int(sq[1]) * COLUMNS
                for k, (_, v) in enumerate(tuples):
                    i = start[1] * COLUMNS + start[0] + k
                    expected[top + i // COLUMNS, left + i % COLUMNS] = np.float32(float(v))
        # Tiles of the same squares that must lose: an older date, the lesser
        # products. Their values differ, so a wrong choice shows in the cells.
        losers = [
            ("00", "DEM5A", "20101001"),
            ("00", "DEM5B", "20201001"),
            ("67", "DEM5C", "20201001"),
            ("67", "DEM5B", "20001001"),
        ]
        loser_paths = []
        for sq, product, date in losers:
            data = tile(mesh(sq), terrain(mesh(sq), seed=99), product=product)
            loser_paths.append(self.write(os.path.join("in", "other", pubtiles.name(mesh(sq), product, date)), data))

        out = os.path.join(self.dir, "out")
        r = self.prepare("-o", out, os.path.join(self.dir, "in", "tiles"), archive, os.path.join(self.dir, "in", "other"))
        stderr = r.stderr.decode()
        self.assertEqual(r.returncode, 0, stderr)
        folder = os.path.join(out, FIRST + SECOND)
        self.assertEqual(r.stdout.decode(), "%s: %d tiles\n" % (folder, len(plan)))
        self.assertEqual(len(stderr.splitlines()), len(losers), stderr)
        for path in loser_paths:
            self.assertIn("velmora-prepare: %s: left out: square" % path, stderr)

        names = sorted(os.listdir(folder))
        self.assertIn("FG-GML-5339-45-12-DEM5A-20161001.xml", names)
        self.assertNotIn("FG-GML-5339-45-13-DEM5A-20161001.xml", names)
        self.assertEqual(len(names), len(plan), names)
        for name in names:
            sq = name[15:17]
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            with self.subTest(tile=name):
                self.assertTrue(data.endswith(b"\r\n"))
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "every line ends in CR LF")
                lines = data.split(b"\r\n")[:-1]
                self.assertEqual(lines[0], b"<jps:startSequence>")
                start = plan[sq]["start"]
                self.assertEqual(lines[1], b"<gml:startPoint>%d %d</gml:startPoint>" % start)
                values = [line[len(b"<alti>"):-len(b"</alti>")].decode() for line in lines[2:]]
                self.assertTrue(all(line.startswith(b"<alti>") and line.endswith(b"</alti>") for line in lines[2:]))
                self.assertEqual(values, texts[sq], "value texts as published")

        r = subprocess.run([ARGS.bin], input=b"1\n", cwd=folder, env=self.env, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
        got = np.fromfile(os.path.join(folder, FIRST + SECOND + "_H.bil"), dtype="<f4").reshape(GRID_ROWS, GRID_COLUMNS)
        wrong = np.argwhere(got != expected)
        self.assertEqual(len(wrong), 0, "cells differ, first at %r: %r, want %r" % (
            tuple(wrong[0]) if len(wrong) else None,
            got[tuple(wrong[0])] if len(wrong) else None, expected[tuple(wrong[0])] if len(wrong) else None))

    def test_refusals(self):
        good = tile(mesh("00"), terrain(mesh("00"), count=100))
        cases = [
            ("10 m tile", tile(mesh("00"), terrain(mesh("00"), count=10), product="DEM10B"),
             "not a 5 m elevation tile (type 10mメッシュ（標高）)"),
            ("1 m tile", tile(mesh("00"), terrain(mesh("00"), count=10), product="DEM1A"),
             "not a 5 m elevation tile (type 1mメッシュ（標高）)"),
            ("other grid", tile(mesh("00"), terrain(mesh("00"), count=10), grid=(1124, 749)),
             "grid of 1125 x 750 cells, not 225 x 150"),
            ("cut in the tuples", good[:len(good) // 2], "cut off: the tuple list has no end"),
            ("cut after the tuples", good[:good.rindex(b"</coverage>")], "cut off: no closing </Dataset>"),
            ("cut before the tuples", good[:good.index(b"<gml:tupleList>")], "malformed or cut off: no <gml:tupleList>"),
            ("no start point", good.replace(b"<gml:startPoint>0 0</gml:startPoint>", b""),
             "malformed: no <gml:startPoint>"),
            ("tuple without a number", tile(mesh("00"), [("地表面", "1.00")] * 10 + [("地表面", "abc")]),
             "tuple 11 has no number: 地表面,abc"),
            ("tuple without a value", tile(mesh("00"), [("地表面", "1.00"), ("地表面", "")]),
             "tuple 2 has no number: 地表面,"),
            ("tuple without a comma", tile(mesh("00"), [("地表面", "1.00"), ("X", "2.00")]).replace(b"X,", b"X"),
             "tuple 2 has no number: X2.00"),
            ("values past the start point", tile(mesh("00"), [("地表面", "2.50")] * 226, start=(0, 149)),
             "226 values do not fit after the start point 0 149 (room for 225)"),
            ("more values than a tile", tile(mesh("00"), [("地表面", "2.50")] * (COLUMNS * ROWS + 1)),
             "more than 33750 values"),
            ("start point outside", tile(mesh("00"), [("地表面", "2.50")], start=(225, 0)),
             "start point outside the 225 x 150 grid"),
            ("mesh of 7 digits", good.replace(b"<mesh>53394500</mesh>", b"<mesh>5339450</mesh>"),
             "<mesh> 5339450 is not 8 digits"),
            ("mesh with a letter", good.replace(b"<mesh>53394500</mesh>", b"<mesh>5339450A</mesh>"),
             "<mesh> 5339450A is not 8 digits"),
            ("other order", tile(mesh("00"), terrain(mesh("00"), count=10), order="+x+y"),
             "values in the order +x+y, not +x-y"),
            ("unknown encoding", good.replace(b'encoding="UTF-8"', b'encoding="X-NONE"', 1),
             "unknown encoding x-none"),
            ("bad Shift_JIS", tile(mesh("00"), [("地表面", "1.00")], encoding="Shift_JIS").replace(
                "地表面".encode("cp932"), b"\x81\x20"), "not valid shift_jis text at byte ..."),
            ("empty file", b"", "the file is empty"),
        ]
        for label, data, reason in cases:
            with self.subTest(case=label):
                folder = os.path.join(self.dir, label.replace(" ", "-"))
                path = self.write(os.path.join(folder, "FG-GML-5339-45-00-DEM5A-20161001.xml"), data)
                out = os.path.join(folder, "out")
                r = self.prepare("-o", out, path)
                self.assertEqual(r.returncode, 1)
                want = "velmora-prepare: %s: %s" % (path, reason.rstrip("."))
                if reason.endswith("..."):
                    self.assertTrue(r.stderr.decode().startswith(want), r.stderr.decode())
                    self.assertEqual(len(r.stderr.splitlines()), 1)
                else:
                    self.assertEqual(r.stderr.decode(), want + "\n")
                self.assertEqual(r.stdout, b"")
                self.assertEqual(files_under(out), [], "nothing written")

    def test_inputs_that_hold_no_tile(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        junk = self.write("junk.zip", b"PK\x03\x04 not really")
        bare = os.path.join(self.dir, "bare.zip")
        with zipfile.ZipFile(bare, "w") as z:
            z.writestr("readme.txt", "no tiles here")
        cases = [
            (os.path.join(self.dir, "missing.xml"), "no such file or folder"),
            (empty, "no .xml tile or .zip archive in the folder"),
            (junk, "not a readable zip archive"),
            (bare, "no .xml tile in the archive"),
            (self.write("notes.txt", b"x"), "not a .xml tile, a .zip archive or a folder"),
        ]
        good = self.write(os.path.join("good", pubtiles.name(mesh("34"))), tile(mesh("34"), terrain(mesh("34"), count=50)))
        out = os.path.join(self.dir, "out")
        r = self.prepare("-o", out, *[c[0] for c in cases], good)
        self.assertEqual(r.returncode, 1, "refused inputs make the status 1")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), len(cases), lines)
        for (path, reason), line in zip(cases, lines):
            self.assertTrue(line.startswith("velmora-prepare: %s: %s" % (path, reason)), line)
        self.assertEqual(files_under(out), [os.path.join(out, "533945", pubtiles.name(mesh("34")))],
                         "the good input is still written")

    def test_output_names_follow_the_mesh(self):
        cases = [
            ("tile.xml", "FG-GML-5339-45-23-tile.xml"),
            ("FG-GML-5339-45-00-DEM5A-20161001.xml", "FG-GML-5339-45-23-DEM5A-20161001.xml"),
            ("FG-GML-5339-45-23-DEM5A-20161001.xml", "FG-GML-5339-45-23-DEM5A-20161001.xml"),
        ]
        for given, want in cases:
            with self.subTest(name=given):
                folder = os.path.join(self.dir, given)
                path = self.write(os.path.join(folder, given), tile(mesh("23"), terrain(mesh("23"), count=3)))
                r = self.prepare("-o", os.path.join(folder, "out"), path)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(files_under(os.path.join(folder, "out")),
                                 [os.path.join(folder, "out", "533945", want)])

    def test_existing_tiles_are_kept_unless_forced(self):
        path = self.write(os.path.join("in", pubtiles.name(mesh("55"))), tile(mesh("55"), terrain(mesh("55"), count=9)))
        out = os.path.join(self.dir, "out")
        self.assertEqual(self.prepare("-o", out, path).returncode, 0)
        target = os.path.join(out, "533945", pubtiles.name(mesh("55")))
        with open(target, "wb") as f:
            f.write(b"edited by hand\r\n")
        r = self.prepare("-o", out, path)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), "velmora-prepare: %s: exists, kept (--force replaces it)\n" % target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"edited by hand\r\n")
        r = self.prepare("--force", "-o", out, path)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(target, "rb") as f:
            self.assertTrue(f.read().startswith(b"<jps:startSequence>\r\n"))
        self.assertEqual(files_under(out), [target], "no temporary file left")

    def test_output_folder_inside_the_input_folder(self):
        tiles = os.path.join(self.dir, "tiles")
        path = self.write(os.path.join("tiles", pubtiles.name(mesh("56"))), tile(mesh("56"), terrain(mesh("56"), count=9)))
        out = os.path.join(tiles, "meshes")
        for round_ in range(2):
            with self.subTest(round=round_):
                r = self.prepare("--force", "-o", out, tiles)
                self.assertEqual((r.returncode, r.stderr), (0, b""), "the prepared tiles are not read as input")
                self.assertEqual(files_under(tiles), sorted([os.path.join(out, "533945", pubtiles.name(mesh("56"))), path]))

    def test_usage(self):
        r = self.prepare("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"usage: velmora-prepare [--force] -o OUTDIR INPUT...", r.stdout)
        for args in ([], ["x.xml"], ["-o", "out"], ["-o"], ["--bogus", "-o", "out", "x.xml"]):
            with self.subTest(args=args):
                r = self.prepare(*args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith(b"velmora-prepare: "), r.stderr)
                self.assertIn(b"usage:", r.stderr)


if __name__ == "__main__":
    ARGS, rest = test_arguments()
    unittest.main(argv=[sys.argv[0]] + rest)
