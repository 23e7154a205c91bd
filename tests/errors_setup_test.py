"""The setup tool: which hive it writes "TESSEL" and "HELP" into, how it
names the folders, and what it refuses."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
ENV_MACHINE = "HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV"
ENV_USER = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from errors_test import read_hive, test_main  # noqa: E402


class Setup(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="velmora-setup.")
        self.addCleanup(self.folder.cleanup)
        self.dir = self.folder.name
        self.lib = os.path.join(ARGS.build, "lib") + "/"
        self.user_hive = os.path.join(self.dir, "user", "orvalis", "user.reg")
        self.machine_hive = os.path.join(self.dir, "machine", "orvalis", "system.reg")
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "user"),
                         "XDG_CONFIG_DIRS": os.path.join(self.dir, "machine"), "HOME": self.dir})

    def setup(self, *args, cwd=None):
        return subprocess.run([os.path.join(ARGS.build, "tools", "velmora-setup"), *args], env=self.env, cwd=cwd,
                              capture_output=True, text=True, timeout=60)

    def blocked(self, name):
        """A place under a file, where no folder can be made."""
        blocker = os.path.join(self.dir, name)
        with open(blocker, "w") as f:
            f.write("a file\n")
        return os.path.join(blocker, "config")

    def test_machine_hive_by_default(self):
        r = self.setup("--messages", self.lib)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_hive(self.machine_hive), {ENV_MACHINE: {"TESSEL": self.lib, "HELP": self.lib}})
        self.assertFalse(os.path.exists(self.user_hive))

    def test_folders_are_made_absolute_and_end_in_a_slash(self):
        help_dir = os.path.join(self.dir, "help")
        os.mkdir(help_dir)
        r = self.setup("--messages", "./lib/../lib", "--help-dir", help_dir, cwd=ARGS.build)
        self.assertEqual(r.returncode, 0, r.stderr)
        env = read_hive(self.machine_hive)[ENV_MACHINE]
        self.assertEqual(env["TESSEL"], os.path.realpath(ARGS.build) + "/lib/")
        self.assertEqual(env["HELP"], help_dir + "/")

    def test_user_hive_and_named_file(self):
        r = self.setup("--messages", self.lib, "--hive", "user")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_hive(self.user_hive), {ENV_USER: {"TESSEL": self.lib, "HELP": self.lib}})
        named = os.path.join(self.dir, "named.reg")
        for hive, key in (("machine", ENV_MACHINE), ("user", ENV_USER)):
            r = self.setup("--messages", self.lib, "--hive", hive, "--file", named)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read_hive(named)[key], {"TESSEL": self.lib, "HELP": self.lib})
        self.assertFalse(os.path.exists(self.machine_hive))

    def test_other_values_stay(self):
        os.makedirs(os.path.dirname(self.machine_hive))
        with open(self.machine_hive, "w", encoding="utf-8") as f:
            f.write('REGEDIT4\n\n[%s]\n"OTHER"="kept"\n"TESSEL"="/old/"\n' % ENV_MACHINE)
        self.assertEqual(self.setup("--messages", self.lib).returncode, 0)
        self.assertEqual(read_hive(self.machine_hive)[ENV_MACHINE], {"OTHER": "kept", "TESSEL": self.lib, "HELP": self.lib})

    def test_user_hive_when_the_machine_hive_cannot_be_written(self):
        self.env["XDG_CONFIG_DIRS"] = self.blocked("machine-blocker")
        r = self.setup("--messages", self.lib)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("using the user hive", r.stderr)
        self.assertEqual(read_hive(self.user_hive), {ENV_USER: {"TESSEL": self.lib, "HELP": self.lib}})
        self.env["XDG_CONFIG_HOME"] = self.blocked("user-blocker")
        self.assertEqual(self.setup("--messages", self.lib).returncode, 1)

    def test_refusals(self):
        empty = os.path.join(self.dir, "empty") + "/"
        os.mkdir(empty)
        # The library in a folder whose name is longer than a TESSEL value may be.
        long_name = os.path.join(self.dir, "a" * 200, "b" * 60) + "/"
        os.makedirs(long_name)
        shutil.copy(self.lib + "Q7R2RE63.DLL", long_name)
        for args, status in ((["--messages", empty], 1),
                             (["--messages", self.lib, "--help-dir", os.path.join(self.dir, "h" * 260)], 1),
                             (["--messages", long_name], 1),
                             ([], 2), (["--messages"], 2), (["--messages", self.lib, "--hive", "other"], 2),
                             (["--unknown", "x"], 2)):
            r = self.setup(*args)
            self.assertEqual(r.returncode, status, args)
            self.assertTrue(r.stderr, args)
            self.assertFalse(os.path.exists(self.machine_hive), args)
            self.assertFalse(os.path.exists(self.user_hive), args)


if __name__ == "__main__":
    test_main(sys.modules[__name__])
