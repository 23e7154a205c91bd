#!/usr/bin/env python3
"""velmora-batch from outside: the real converter in many mesh folders at
once, behind pipes and in a pseudo-terminal. The summary and exit status with
failing meshes; VRTs that GDAL reads in metres for encodings 1, 2 and 3, and
the mosaic; a dozen failing runs at once against one user hive holding other
keys; Ctrl+C in the middle of a batch."""
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import reexec_with_numpy_and_gdal, scratch_env, test_arguments  # noqa: E402

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal  # noqa: E402

import pubtiles  # noqa: E402
from pubtiles import COLUMNS, ROWS, tile, terrain  # noqa: E402

gdal.UseExceptions()
ARGS = None
GRID_ROWS, GRID_COLUMNS = 1500, 2250
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"
ENV_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV"
REPORT_55 = "Velmora [39行]:エラー[55] ファイル名が正しくありません。"
REPORT_64 = "Velmora [118行]:エラー[64] ファイルはすでに存在します。"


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


class Batch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-batch.")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.env = scratch_env(self.dir)
        self.hive = os.path.join(self.dir, "user", "orvalis", "user.reg")
        r = subprocess.run([self.tool("velmora-setup"), "--messages", os.path.join(ARGS.build, "lib") + "/",
                            "--hive", "user"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tool(self, name):
        return os.path.join(ARGS.build, "tools", name)

    def batch(self, *args, env=None, timeout=600):
        return subprocess.run([self.tool("velmora-batch"), "--converter", ARGS.bin, *args], env=env or self.env,
                              capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def mesh_folder(self, name, first="5339", second="45", squares=("23",), count=3000, start=(10, 4)):
        """A folder of converter tiles made by velmora-prepare from published
        ones; returns it and the cells in metres as the tuples give them."""
        pub = os.path.join(self.dir, "published", name)
        os.makedirs(pub)
        cells = np.full((GRID_ROWS, GRID_COLUMNS), np.nan)
        for sq in squares:
            mesh = first + second + sq
            tuples = terrain(mesh, seed=3, count=count, start=start)
            with open(os.path.join(pub, pubtiles.name(mesh)), "wb") as f:
                f.write(tile(mesh, tuples, start=start))
            top, left = (9 - int(sq[0])) * ROWS, int(sq[1]) * COLUMNS
            for k, (_, v) in enumerate(tuples):
                i = start[1] * COLUMNS + start[0] + k
                cells[top + i // COLUMNS, left + i % COLUMNS] = np.nan if v == "-9999." else float(v)
        out = os.path.join(self.dir, "meshes", name)
        r = subprocess.run([self.tool("velmora-prepare"), "-o", out, pub], env=self.env, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return os.path.join(out, first + second), cells

    def test_summary_and_status_with_failing_meshes(self):
        good, _ = self.mesh_folder("good")
        taken, _ = self.mesh_folder("taken")
        with open(os.path.join(taken, "533945_H.bil"), "wb") as f:
            f.write(b"in the way")
        empty = os.path.join(self.dir, "meshes", "empty")
        os.makedirs(empty)
        missing = os.path.join(self.dir, "meshes", "missing")
        r = self.batch("-j", "2", "-e", "3", good, taken, empty, missing)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(r.stdout.decode().splitlines(), [
            "velmora-batch: 1 of 4 meshes converted, 3 failed",
            "%s: %s" % (taken, REPORT_64),
            "%s: %s" % (empty, REPORT_55),
            "%s: not a folder" % missing,
        ])
        # Off a terminal: one line per finished mesh, in the order they end.
        lines = sorted(r.stderr.decode().splitlines())
        self.assertEqual(lines, sorted([
            "%s: converted: %s" % (good, os.path.join(good, "533945_H.vrt")),
            "%s: failed: %s" % (taken, REPORT_64),
            "%s: failed: %s" % (empty, REPORT_55),
            "%s: failed: not a folder" % missing,
        ]))
        self.assertEqual(sorted(n for n in os.listdir(good) if not n.endswith(".xml")),
                         ["533945_H.bil", "533945_H.hdr", "533945_H.vrt", "velmora.log"])
        with open(os.path.join(good, "velmora.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn(" 1 or 2 or 3 ? 3\n", log)
        self.assertIn("533945_H.bil ファイル出力中", log)
        with open(os.path.join(taken, "velmora.log"), encoding="utf-8") as f:
            self.assertIn(REPORT_64.replace(" ファイル", "\nファイル"), f.read())
        self.assertFalse(os.path.exists(os.path.join(taken, "533945_H.vrt")), "no VRT for a failed run")

        r = self.batch("-e", "3", good + "/../533945")
        self.assertEqual(r.returncode, 1, "the pair exists now, so the run fails")

        # One folder named twice runs once: two converters would race in it.
        again, _ = self.mesh_folder("again")
        r = self.batch("-j", "4", "-e", "1", again, again + "/", os.path.join(again, "..", "533945"))
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(r.stdout.decode(), "velmora-batch: 1 of 1 meshes converted, 0 failed\n")
        self.assertIn("velmora-batch: %s/: named more than once, run once\n" % again, r.stderr.decode())

    def test_vrt_read_in_metres_for_each_encoding(self):
        folders = {}
        for enc in ("1", "2", "3"):
            folders[enc], cells = self.mesh_folder("e" + enc, squares=("23", "67"), count=6000, start=(3, 7))
        for enc, folder in folders.items():
            r = self.batch("-e", enc, folder)
            self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
            with self.subTest(encoding=enc):
                ds = gdal.Open(os.path.join(folder, "533945_H.vrt"))
                band = ds.GetRasterBand(1)
                self.assertEqual(band.GetUnitType(), "m")
                self.assertEqual((ds.RasterXSize, ds.RasterYSize), (GRID_COLUMNS, GRID_ROWS))
                raw = band.ReadAsArray().astype(np.float64)
                nodata = raw == band.GetNoDataValue()
                metres = raw * (band.GetScale() or 1.0) + (band.GetOffset() or 0.0)
                np.testing.assert_array_equal(nodata, np.isnan(cells), "no-data where no value is")
                want = cells[~nodata]
                got = metres[~nodata]
                tolerance = {"1": 1e-4, "2": 0.05 + 1e-6, "3": 0.5 + 1e-6}[enc]
                self.assertLessEqual(np.max(np.abs(got - want)), tolerance)
                if enc == "2":
                    self.assertEqual(band.GetScale(), 0.1)
                else:
                    self.assertIn(band.GetScale(), (None, 1.0))
                x, y = gdal.ApplyGeoTransform(ds.GetGeoTransform(), 0, 0)
                self.assertAlmostEqual(x, 139.625, places=6)
                self.assertAlmostEqual(y, 35.75, places=6)
                ds = None

    def test_mosaic_over_every_output(self):
        west, _ = self.mesh_folder("west", second="45", squares=("09",), count=225 * 150, start=(0, 0))
        east, _ = self.mesh_folder("east", second="46", squares=("00",), count=225 * 150, start=(0, 0))
        mosaic = os.path.join(self.dir, "all.vrt")
        r = self.batch("-e", "2", "--mosaic", mosaic, west, east)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertIn("mosaic: %s (2 meshes)" % mosaic, r.stdout.decode())
        ds = gdal.Open(mosaic)
        self.assertEqual((ds.RasterXSize, ds.RasterYSize), (2 * GRID_COLUMNS, GRID_ROWS))
        band = ds.GetRasterBand(1)
        self.assertEqual((band.GetScale(), band.GetUnitType()), (0.1, "m"), "the mosaic reads in metres")
        # The two tiles meet at the seam between the meshes, each as its own
        # VRT has it.
        seam = band.ReadAsArray(GRID_COLUMNS - 225, 0, 450, GRID_ROWS)
        ds = None
        left = gdal.Open(os.path.join(west, "533945_H.vrt")).ReadAsArray(GRID_COLUMNS - 225, 0, 225, GRID_ROWS)
        right = gdal.Open(os.path.join(east, "533946_H.vrt")).ReadAsArray(0, 0, 225, GRID_ROWS)
        np.testing.assert_array_equal(seam, np.hstack([left, right]))
        self.assertGreater(np.count_nonzero(seam[-150:] != -9999), 0.5 * 150 * 450)

        # Without gdalbuildvrt the meshes are still converted, and it says so.
        for f in (west, east):
            for n in os.listdir(f):
                if n.startswith("5339"):
                    os.remove(os.path.join(f, n))
        bare = dict(self.env, PATH=os.path.join(self.dir, "nothing"))
        r = self.batch("-e", "2", "--mosaic", os.path.join(self.dir, "none.vrt"), west, env=bare)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"--mosaic needs gdalbuildvrt (Debian package gdal-bin), which is not on PATH", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(west, "534045_H.vrt".replace("534045", "533945"))))

    def test_a_dozen_failing_runs_keep_the_hive(self):
        with open(self.hive, encoding="utf-8") as f:
            setup = f.read()
        others = (
            "; kept as it stands\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Other\\Tool]\n"
            "\"Path\"=\"C:\\\\tools\\\\bin\"\n"
            "\"Quote\"=\"say \\\"hi\\\"\"\n"
            "\"Count\"=dword:0000002a\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\SETTINGS]\n"
            "\"Name\"=\"日本語の値\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Last]\n"
            "\"Z\"=dword:00000001\n"
        )
        with open(self.hive, "w", encoding="utf-8") as f:
            f.write(setup.rstrip("\n") + "\n\n" + others)
        before, before_other = read_hive(self.hive)
        folders = []
        for i in range(12):
            folder = os.path.join(self.dir, "fail", "%02d" % i)
            os.makedirs(folder)
            folders.append(folder)
        for round_ in range(3):
            r = self.batch("-j", "12", "-e", "1", *folders)
            with self.subTest(round=round_):
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout.decode().splitlines(),
                                 ["velmora-batch: 0 of 12 meshes converted, 12 failed"] +
                                 ["%s: %s" % (f, REPORT_55) for f in folders])
                after, after_other = read_hive(self.hive)
                with open(self.hive, encoding="utf-8") as f:
                    self.assertTrue(f.read().startswith("REGEDIT4\n"))
                for key, values in before.items():
                    for name, value in values.items():
                        self.assertEqual(after.get(key, {}).get(name), value, "%s %s kept" % (key, name))
                self.assertEqual([x for x in after_other if x], [x for x in before_other if x], "other lines kept")
                record = after[ERROR_KEY]
                self.assertEqual((record["MODL"], record["LINE"], record["CODE"]), ("Velmora", 39, 55))
                self.assertEqual(set(after) - set(before), {ERROR_KEY})
                leftovers = [n for n in os.listdir(os.path.dirname(self.hive)) if n != "user.reg"]
                self.assertFalse([n for n in leftovers if not n.endswith(".lock")], leftovers)

    def pty_batch(self, *args):
        """velmora-batch with a pseudo-terminal as its stderr, as a person
        starts it; returns the process and the terminal's master end."""
        master, slave = os.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen([self.tool("velmora-batch"), "--converter", ARGS.bin, *args], env=self.env,
                             stdin=slave, stdout=subprocess.PIPE, stderr=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        self.addCleanup(os.close, master)
        return p, master

    @staticmethod
    def read_until(master, pattern, seconds):
        seen = b""
        end = time.time() + seconds
        while time.time() < end and not re.search(pattern, seen):
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
        return seen

    def test_progress_bar_on_a_terminal(self):
        folder, _ = self.mesh_folder("bar")
        p, master = self.pty_batch("-e", "1", folder)
        shown = self.read_until(master, rb"1/1 meshes", 300)
        out, _ = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"[------------------------------] 0/1 meshes, 0 failed, 0:00 elapsed", shown)
        self.assertIn(b"[##############################] 1/1 meshes, 0 failed", shown)
        self.assertNotIn(b"converted:", shown, "no per-mesh lines on a terminal")
        self.assertEqual(out, b"velmora-batch: 1 of 1 meshes converted, 0 failed\n")

    def test_ctrl_c_interrupts_every_running_converter(self):
        # Full meshes, hard links of one set of tiles: each run takes a while.
        source = os.path.join(self.dir, "tiles")
        r = subprocess.run([self.tool("maketiles"), "--out", source, "--mesh", "5339-45"], capture_output=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        folders = []
        for i in range(6):
            folder = os.path.join(self.dir, "full", "%d" % i)
            os.makedirs(folder)
            for n in os.listdir(source):
                os.link(os.path.join(source, n), os.path.join(folder, n))
            folders.append(folder)
        p, master = self.pty_batch("-j", "2", "-e", "1", *folders)
        shown = self.read_until(master, rb"0/6 meshes", 60)
        self.assertIn(b"0/6 meshes", shown)
        time.sleep(0.3)
        os.write(master, b"\x03")  # Ctrl+C at the terminal
        out, _ = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 130)
        lines = out.decode().splitlines()
        m = re.match(r"velmora-batch: interrupted: (\d+) of 6 meshes converted, 0 failed, (\d+) interrupted, "
                     r"(\d+) not started$", lines[0])
        self.assertTrue(m, lines)
        converted, interrupted, waiting = map(int, m.groups())
        self.assertEqual(interrupted, 2, "both running converters interrupted")
        self.assertEqual(converted + interrupted + waiting, 6)
        self.assertEqual(len(lines), 1 + interrupted)
        for line in lines[1:]:
            self.assertRegex(line, r"^%s/\d: interrupted, velmora exit status 130: 中断しました Velmora\[\d+行\]$"
                             % re.escape(os.path.join(self.dir, "full")))
        started = [f for f in folders if os.path.exists(os.path.join(f, "velmora.log"))]
        self.assertEqual(len(started), converted + interrupted, "nothing started after Ctrl+C")
        for f in folders:
            self.assertFalse(os.path.exists(os.path.join(f, "533945_H.vrt")) and
                             f in [line.split(":")[0] for line in lines[1:]], "no VRT for an interrupted run")

    def test_usage(self):
        folder = os.path.join(self.dir, "x")
        os.makedirs(folder)
        for args in ([folder], ["-e", "4", folder], ["-e", "1"], ["-j", "0", "-e", "1", folder],
                     ["--bogus", "-e", "1", folder]):
            with self.subTest(args=args):
                r = self.batch(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: velmora-batch", r.stderr)
        r = subprocess.run([self.tool("velmora-batch"), "--converter", os.path.join(self.dir, "none"), "-e", "1",
                            folder], env=self.env, capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (2, b"velmora-batch: cannot run %s\n" % os.path.join(
            self.dir, "none").encode()))
        r = subprocess.run([self.tool("velmora-batch"), "--help"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"-e 1|2|3", r.stdout)


if __name__ == "__main__":
    ARGS, rest = test_arguments()
    unittest.main(argv=[sys.argv[0]] + rest)
