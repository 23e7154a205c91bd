#!/usr/bin/env python3
"""velmora-prepare and velmora-batch as installed: `cmake --install` into a
scratch prefix and the Debian package both carry the two programs in bin/
with their manual pages; the installed velmora-batch finds the installed
converter beside itself and runs it."""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import test_arguments  # noqa: E402

ARGS = None
TOOLS = ("velmora-vrt", "velmora-prepare", "velmora-batch")


class Installed(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-tools-install.")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def test_cmake_install(self):
        prefix = os.path.join(self.dir, "prefix")
        r = subprocess.run(["cmake", "--install", ARGS.build, "--prefix", prefix, "--component", "velmora"],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        for tool in TOOLS:
            with self.subTest(tool=tool):
                program = os.path.join(prefix, "bin", tool)
                self.assertTrue(os.access(program, os.X_OK))
                with gzip.open(os.path.join(prefix, "share", "man", "man1", tool + ".1.gz")) as f:
                    page = f.read()
                with open(os.path.join(ARGS.source, "doc", tool + ".1"), "rb") as f:
                    self.assertEqual(page, f.read())
                r = subprocess.run([program, "--help"], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(b"usage: " + tool.encode()))
        # No --converter: the velmora beside it, with no PATH to fall back on.
        folder = os.path.join(self.dir, "empty")
        os.makedirs(folder)
        env = {"PATH": "/nonexistent", "HOME": self.dir, "LC_ALL": "C.UTF-8",
               "XDG_CONFIG_HOME": os.path.join(self.dir, "user"), "XDG_CONFIG_DIRS": os.path.join(self.dir, "none")}
        r = subprocess.run([os.path.join(prefix, "bin", "velmora-batch"), "-e", "1", folder], env=env,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(r.stdout.decode().splitlines(), ["velmora-batch: 0 of 1 meshes converted, 1 failed",
                                                          "%s: velmora: error 55: the folder %s holds no tile "
                                                          "(no file matches *.xml)" % (folder, folder)])
        with open(os.path.join(folder, "velmora.log"), encoding="utf-8") as f:
            self.assertIn(" 1 or 2 or 3 ? 1", f.read())

    def test_debian_package(self):
        if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
            self.skipTest("cpack and dpkg-deb are needed")
        out = os.path.join(self.dir, "deb")
        r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", out],
                           cwd=ARGS.build, capture_output=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        deb = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(deb), 1, os.listdir(out))
        listing = subprocess.run(["dpkg-deb", "-c", deb[0]], capture_output=True, check=True).stdout.decode()
        paths = [line.split()[-1] for line in listing.splitlines()]
        for tool in TOOLS:
            self.assertIn("./usr/bin/" + tool, paths)
            self.assertIn("./usr/share/man/man1/%s.1.gz" % tool, paths)
        fields = subprocess.run(["dpkg-deb", "-f", deb[0], "Depends", "Suggests"], capture_output=True,
                                check=True).stdout.decode()
        self.assertIn("libzip4", fields)
        self.assertIn("libgdal", fields, "velmora-batch links GDAL's library")


if __name__ == "__main__":
    ARGS, rest = test_arguments()
    unittest.main(argv=[sys.argv[0]] + rest)
