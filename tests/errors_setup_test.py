"""The setup tool: which hive it writes "TESSEL" and "HELP" into, how it
names the folders, and what it refuses."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from errors_test import read_hive  # noqa: E402
from scriptsupport import case_with, run_cases, script_arguments  # noqa: E402

ENV_MACHINE = "HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV"
ENV_USER = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV"


class Setup:
    """The setup tool with both hives in a case's folder."""

    def __init__(self, env, root):
        self.build = env.build
        self.dir = root
        self.lib = os.path.join(env.build, "lib") + "/"
        self.user_hive = os.path.join(root, "user", "orvalis", "user.reg")
        self.machine_hive = os.path.join(root, "machine", "orvalis", "system.reg")
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(root, "user"),
                         "XDG_CONFIG_DIRS": os.path.join(root, "machine"), "HOME": root})

    def __call__(self, *args, cwd=None):
        return subprocess.run([os.path.join(self.build, "bin", "velmora-setup"), *args], env=self.env, cwd=cwd,
                              capture_output=True, text=True, timeout=60)

    def blocked(self, name):
        """A place under a file, where no folder can be made."""
        blocker = os.path.join(self.dir, name)
        with open(blocker, "w") as f:
            f.write("a file\n")
        return os.path.join(blocker, "config")


case = case_with(Setup)


def hive(path):
    return read_hive(path) if os.path.exists(path) else None


@case
def machine_hive_by_default(c, setup):
    r = setup("--messages", setup.lib)
    c.eq(r.returncode, 0, "exit status: " + r.stderr)
    c.eq(hive(setup.machine_hive), {ENV_MACHINE: {"TESSEL": setup.lib, "HELP": setup.lib}}, "the machine hive")
    c.true(not os.path.exists(setup.user_hive), "no user hive")


@case
def folders_are_made_absolute_and_end_in_a_slash(c, setup):
    help_dir = os.path.join(setup.dir, "help")
    os.mkdir(help_dir)
    r = setup("--messages", "./lib/../lib", "--help-dir", help_dir, cwd=setup.build)
    c.eq(r.returncode, 0, "exit status: " + r.stderr)
    env = (hive(setup.machine_hive) or {}).get(ENV_MACHINE, {})
    c.eq(env.get("TESSEL"), os.path.realpath(setup.build) + "/lib/", "TESSEL")
    c.eq(env.get("HELP"), help_dir + "/", "HELP")


@case
def user_hive_and_named_file(c, setup):
    r = setup("--messages", setup.lib, "--hive", "user")
    c.eq(r.returncode, 0, "exit status: " + r.stderr)
    c.eq(hive(setup.user_hive), {ENV_USER: {"TESSEL": setup.lib, "HELP": setup.lib}}, "the user hive")
    named = os.path.join(setup.dir, "named.reg")
    for which, key in (("machine", ENV_MACHINE), ("user", ENV_USER)):
        r = setup("--messages", setup.lib, "--hive", which, "--file", named)
        c.eq(r.returncode, 0, "--hive %s --file: exit status: %s" % (which, r.stderr))
        c.eq((hive(named) or {}).get(key), {"TESSEL": setup.lib, "HELP": setup.lib}, "--hive %s --file" % which)
    c.true(not os.path.exists(setup.machine_hive), "no machine hive")


@case
def other_values_stay(c, setup):
    os.makedirs(os.path.dirname(setup.machine_hive))
    with open(setup.machine_hive, "w", encoding="utf-8") as f:
        f.write('REGEDIT4\n\n[%s]\n"OTHER"="kept"\n"TESSEL"="/old/"\n' % ENV_MACHINE)
    c.eq(setup("--messages", setup.lib).returncode, 0, "exit status")
    c.eq(hive(setup.machine_hive)[ENV_MACHINE], {"OTHER": "kept", "TESSEL": setup.lib, "HELP": setup.lib},
         "the machine hive's ENV key")


@case
def user_hive_when_the_machine_hive_cannot_be_written(c, setup):
    setup.env["XDG_CONFIG_DIRS"] = setup.blocked("machine-blocker")
    r = setup("--messages", setup.lib)
    c.eq(r.returncode, 0, "exit status: " + r.stderr)
    c.true("using the user hive" in r.stderr, "it says so: %r" % r.stderr)
    c.eq(hive(setup.user_hive), {ENV_USER: {"TESSEL": setup.lib, "HELP": setup.lib}}, "the user hive")
    setup.env["XDG_CONFIG_HOME"] = setup.blocked("user-blocker")
    c.eq(setup("--messages", setup.lib).returncode, 1, "neither hive writable: exit status")


@case
def refusals(c, setup):
    empty = os.path.join(setup.dir, "empty") + "/"
    os.mkdir(empty)
    # The library in a folder whose name is longer than a TESSEL value may be.
    long_name = os.path.join(setup.dir, "a" * 200, "b" * 60) + "/"
    os.makedirs(long_name)
    shutil.copy(setup.lib + "Q7R2RE63.DLL", long_name)
    for args, status in ((["--messages", empty], 1),
                         (["--messages", setup.lib, "--help-dir", os.path.join(setup.dir, "h" * 260)], 1),
                         (["--messages", long_name], 1),
                         ([], 2), (["--messages"], 2), (["--messages", setup.lib, "--hive", "other"], 2),
                         (["--unknown", "x"], 2)):
        r = setup(*args)
        c.eq(r.returncode, status, "%s: exit status" % args)
        c.true(r.stderr, "%s: a word on stderr" % args)
        c.true(not os.path.exists(setup.machine_hive), "%s: no machine hive" % args)
        c.true(not os.path.exists(setup.user_hive), "%s: no user hive" % args)


@case
def staged_under_a_root(c, setup):
    """An install staged under a folder: the library is checked and the hive
    written there, and the values name the folders as installed."""
    stage = os.path.join(setup.dir, "stage")
    os.makedirs(os.path.join(stage, "usr", "lib", "velmora"))
    shutil.copy(setup.lib + "Q7R2RE63.DLL", os.path.join(stage, "usr", "lib", "velmora"))
    staged = os.path.join(stage, "etc", "xdg", "orvalis", "system.reg")
    os.makedirs(os.path.dirname(staged))
    with open(staged, "w", encoding="utf-8") as f:
        f.write('REGEDIT4\n\n[%s]\n"OTHER"="kept"\n"TESSEL"="/old/"\n' % ENV_MACHINE)
    named = ["--messages", "/usr/lib/velmora/", "--help-dir", "/usr/share/../lib/velmora",
             "--file", "/etc/xdg/orvalis/system.reg"]
    for root in (stage, os.path.join(setup.dir, ".", "stage") + "/"):
        r = setup("--root", root, *named)
        c.eq(r.returncode, 0, "--root %s: exit status: %s" % (root, r.stderr))
        c.eq(r.stdout, "velmora-setup: TESSEL=/usr/lib/velmora/ HELP=/usr/lib/velmora/ in %s\n" % staged,
             "--root %s: the line" % root)
        c.eq(hive(staged), {ENV_MACHINE: {"OTHER": "kept", "TESSEL": "/usr/lib/velmora/",
                                          "HELP": "/usr/lib/velmora/"}}, "--root %s: the staged hive" % root)
    c.true(not os.path.exists(setup.machine_hive), "no machine hive outside the root")
    # The build's library is no library of the root.
    r = setup("--root", stage, "--messages", setup.lib, "--file", "/etc/xdg/orvalis/system.reg")
    c.eq(r.returncode, 1, "a library found only outside the root: exit status")
    c.eq(r.stderr, "velmora-setup: %s%sQ7R2RE63.DLL is not a message library\n" % (stage, setup.lib),
         "the library looked for under the root")
    usage = "\nTry 'velmora-setup --help' for more information.\n"
    for args, line in (
            (["--root", stage, "--messages", "/usr/lib/velmora/"],
             "--root needs --file, the hive as the installed system names it"),
            (["--root", stage, "--messages", "usr/lib/velmora/", "--file", "/h.reg"],
             "with --root, 'usr/lib/velmora/' is named from /, as the installed system names it"),
            (["--root", stage, "--messages", "/usr/lib/velmora/", "--file", "h.reg"],
             "with --root, 'h.reg' is named from /, as the installed system names it"),
            (["--root=", "--messages", "/usr/lib/velmora/", "--file", "/h.reg"], "--root needs a folder")):
        r = setup(*args)
        c.eq((r.returncode, r.stderr), (2, "velmora-setup: " + line + usage), "%s" % args)
    c.eq(sorted(os.listdir(os.path.dirname(staged))), ["system.reg", "system.reg.lock"],
         "no hive written by a refused command line")


CASES = [machine_hive_by_default, folders_are_made_absolute_and_end_in_a_slash, user_hive_and_named_file,
         other_values_stay, user_hive_when_the_machine_hive_cannot_be_written, refusals, staged_under_a_root]


class Env:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)


def main():
    args = script_arguments()
    return run_cases(CASES, args.k, "velmora-setup.", Env(args))


if __name__ == "__main__":
    sys.exit(main())
