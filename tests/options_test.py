#!/usr/bin/env python3
"""The tools' one option grammar, as a person types it: --help and --version
answer on standard output with 0; an unknown option, a missing value or a
value where none is taken is one "TOOL: text" line and the usage on standard
error, with 2 and nothing written; a value is given in every GNU form (-j4,
-j 4, --jobs=4, --jobs 4) and "--" ends the options."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, run_cases, scratch_env, script_arguments  # noqa: E402

TOOLS = ("velmora-batch", "velmora-vrt", "velmora-setup", "maketiles")


class Env:
    def __init__(self, args):
        self.bin = args.bin
        self.build = args.build
        self.source = args.source

    def tool(self, name):
        return os.path.join(self.build, "tools", name)

    def version(self):
        with open(os.path.join(self.source, "CMakeLists.txt"), encoding="utf-8") as f:
            return re.search(r"project\(\w+\s+VERSION\s+([\d.]+)", f.read()).group(1)


def run(env, root, tool, args, cwd=None):
    argv = [env.tool(tool)] + (["--converter", env.bin] if tool == "velmora-batch" else []) + args
    r = subprocess.run(argv, env=scratch_env(root), cwd=cwd or root, capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def mesh(env, root, name="mesh"):
    folder = os.path.join(root, name)
    r = subprocess.run([env.tool("maketiles"), "--out", folder, "--squares", "23", "--count", "30"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return folder


def pair(env, root):
    """A converted mesh: its folder (the pair is 533945_H.*)."""
    folder = mesh(env, root, "pair")
    subprocess.run([env.tool("velmora-batch"), "--converter", env.bin, "-e", "2", folder], env=scratch_env(root),
                   capture_output=True, timeout=120, check=True)
    os.remove(os.path.join(folder, "533945_H.vrt"))
    return folder


# Options every tool refuses the same way: the arguments, and the line that
# comes before the usage.
REFUSED = [
    (["--bogus"], "unknown option --bogus"),
    (["-Z"], "unknown option -Z"),
    (["--help=x"], "--help takes no value"),
    (["--version=1"], "--version takes no value"),
]

# Per tool: arguments refused with their line.
REFUSED_BY = {
    "velmora-batch": [
        (["--mosaicX", "out.vrt", "-e", "1", "x"], "unknown option --mosaicX"),
        (["-jobs", "-e", "1", "x"], "-j takes a whole number from 1 to 4096, not 'obs'"),
        (["-j", "0", "-e", "1", "x"], "-j takes a whole number from 1 to 4096, not '0'"),
        (["-e", "1", "x", "-j"], "-j needs a value"),
        (["-e", "1", "x", "--jobs"], "--jobs needs a value"),
        (["--force=yes", "-e", "1", "x"], "--force takes no value"),
        (["-e", "4", "x"], "the encoding is 1, 2 or 3, not '4'"),
        (["x"], "give the encoding with -e 1, -e 2 or -e 3"),
        (["-e", "1"], "name at least one folder of tiles or download"),
        (["-e", "1", "x", "-o"], "-o needs a value"),
        (["-e", "1", "x", "--geotiff"], "--geotiff needs a value"),
    ],
    "velmora-vrt": [
        (["--encoding=5", "x_H.hdr"], "the encoding is 1, 2 or 3, not '5'"),
        ([], "name the output's .hdr or .bil"),
        (["a_H.hdr", "b_H.hdr"], "one pair at a time, not also 'b_H.hdr'"),
        (["--out"], "--out needs a value"),
    ],
    "velmora-setup": [
        ([], "name the message library's folder with --messages"),
        (["--messages"], "--messages needs a value"),
        (["--messages=lib/", "--hive", "other"], "--hive is machine or user, not 'other'"),
        (["--messages=lib/", "extra"], "unexpected argument 'extra'"),
    ],
    "maketiles": [
        (["--out"], "--out needs a value"),
        (["--out=x", "--mesh", "5339"], "--mesh is AAAA-BB, e.g. 5339-45"),
        (["--out=x", "--count"], "--count needs a value"),
        (["--out=x", "more"], "unexpected argument 'more'"),
    ],
}


def refusals(tool):
    def case(env, root):
        c = Check(tool)
        for args, line in REFUSED + REFUSED_BY[tool]:
            status, out, err = run(env, root, tool, args)
            what = "%s %s" % (tool, args)
            c.eq((status, out), (2, ""), what + ": status and stdout")
            c.eq(err.split("\n", 1)[0], "%s: %s" % (tool, line), what + ": the line")
            c.true(err.split("\n", 1)[-1].startswith("usage: " + tool + " "), what + ": then the usage")
        c.eq(sorted(os.listdir(root)), [], "nothing written by a refused command line")
        for flag in ("--help", "-h"):
            status, out, err = run(env, root, tool, [flag])
            c.eq((status, err), (0, ""), flag)
            c.true(out.startswith("usage: " + tool + " ") and "--version" in out, flag + ": the usage on stdout")
        status, out, err = run(env, root, tool, ["--version"])
        c.eq((status, out, err), (0, "%s %s\n" % (tool, env.version()), ""), "--version")
        return c
    case.__name__ = "refusals_" + tool.replace("-", "_")
    return case


# Forms that must be taken alike: the arguments (FOLDER, PAIR, LIB and ROOT
# stand for a mesh folder, a pair's header, the message library's folder and
# the case's folder), and the first line of standard output (None: the
# setup's line).
TAKEN = [
    ("velmora-batch", ["-j4", "-e1", "FOLDER"], "velmora-batch: 1 of 1 meshes converted, 0 failed"),
    ("velmora-batch", ["-j", "4", "-e", "1", "FOLDER", "--force"],
     "velmora-batch: 1 of 1 meshes converted, 0 failed"),
    ("velmora-batch", ["--jobs=4", "--encoding=1", "FOLDER"],
     "velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed"),
    ("velmora-batch", ["--jobs", "4", "--encoding", "1", "--", "-dash"],
     "velmora-batch: 1 of 1 meshes converted, 0 failed"),
    ("velmora-vrt", ["-e2", "PAIR"], "PAIR_VRT"),
    ("velmora-vrt", ["--encoding=2", "--force", "--srs=EPSG:6668", "PAIR"], "PAIR_VRT"),
    ("velmora-vrt", ["--encoding", "2", "--out", "ROOT/x.vrt", "PAIR"], "ROOT/x.vrt"),
    ("velmora-setup", ["--messages=LIB", "--hive=user"], None),
    ("velmora-setup", ["--messages", "LIB", "--hive", "user", "--help-dir", "LIB"], None),
    ("maketiles", ["--out=ROOT/t", "--squares=23", "--count=3"], ""),
    ("maketiles", ["--out", "ROOT/t2", "--squares", "23", "--count", "3", "--set=0=1.5"], ""),
]


def forms_taken(env, root):
    c = Check("forms_taken")
    folder = mesh(env, root)
    dash = mesh(env, root, "-dash")
    header = os.path.join(pair(env, root), "533945_H.hdr")
    lib = os.path.join(env.build, "lib") + "/"
    for tool, args, want in TAKEN:
        given = [a.replace("FOLDER", folder).replace("PAIR", header).replace("LIB", lib).replace("ROOT", root)
                 for a in args]
        status, out, err = run(env, root, tool, given)
        what = "%s %s" % (tool, args)
        c.eq(status, 0, what + ": " + err)
        if want is None:
            c.true(out.startswith("velmora-setup: TESSEL=" + lib), what + ": " + out)
            continue
        want = want.replace("PAIR_VRT", header[:-4] + ".vrt").replace("ROOT", root)
        c.eq(out.splitlines()[0] if out else "", want, what)
    c.true(os.path.exists(os.path.join(dash, "533945_H.vrt")), "a folder named like an option, after --")
    with open(os.path.join(root, "t2", "FG-GML-5339-45-23-DEM5A-20161001.xml"), "rb") as f:
        c.true(b"<alti>1.5</alti>" in f.read(), "--set=INDEX=TEXT keeps the second '='")
    return c


CASES = [refusals(t) for t in TOOLS] + [forms_taken]


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-options-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
