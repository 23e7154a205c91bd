#!/usr/bin/env python3
"""The tools' one option grammar, as a person types it: --help and --version
answer on standard output with 0; an unknown option, a missing value or a
value where none is taken is one "TOOL: text" line and "Try 'TOOL --help'
for more information." on standard error, with 2 and nothing written; a value is given in every GNU form (-j4,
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
        return os.path.join(self.build, "bin", name)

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
# comes before the pointer to --help.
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
        (["--memory", "0", "-e", "1", "x"], "--memory takes a whole number from 16 to 8796093022207, not '0'"),
        (["--memory=-64", "-e", "1", "x"], "--memory takes a whole number from 16 to 8796093022207, not '-64'"),
        (["--memory", "15", "-e", "1", "x"], "--memory takes a whole number from 16 to 8796093022207, not '15'"),
        (["--memory", "64MB", "-e", "1", "x"], "--memory takes a whole number from 16 to 8796093022207, not '64MB'"),
        (["--memory", "", "-e", "1", "x"], "--memory takes a whole number from 16 to 8796093022207, not ''"),
        (["--memory", "9999999999999999999999", "-e", "1", "x"],
         "--memory takes a whole number from 16 to 8796093022207, not '9999999999999999999999'"),
        (["-e", "1", "x", "--memory"], "--memory needs a value"),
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
            c.eq(err.split("\n", 1)[-1], "Try '%s --help' for more information.\n" % tool, what + ": then where the usage is")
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
# setup's line; a tuple: every line).
TAKEN = [
    ("velmora-batch", ["-j4", "-e1", "FOLDER"], "velmora-batch: 1 of 1 meshes converted, 0 failed"),
    ("velmora-batch", ["-j", "4", "-e", "1", "FOLDER", "--force"],
     "velmora-batch: 1 of 1 meshes converted, 0 failed"),
    ("velmora-batch", ["--jobs=4", "--encoding=1", "FOLDER"],
     "velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed"),
    # Abbreviations, which the summary shows taken for the options in full.
    ("velmora-batch", ["--geotif", "ROOT/m.tif", "--terr=ROOT/t.tif", "-e1", "FOLDER"],
     ("velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed",
      "velmora-batch: written --geotiff ROOT/m.tif and --terrain-rgb ROOT/t.tif (1 mesh)")),
    ("velmora-batch", ["--memory=16", "--geotiff", "ROOT/small.tif", "-e1", "FOLDER"],
     ("velmora-batch: 1 of 1 meshes converted (1 up to date), 0 failed",
      "velmora-batch: written --geotiff ROOT/small.tif (1 mesh)")),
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
        if isinstance(want, tuple):
            c.eq(tuple(out.splitlines()), tuple(w.replace("ROOT", root) for w in want), what)
            continue
        want = want.replace("PAIR_VRT", header[:-4] + ".vrt").replace("ROOT", root)
        c.eq(out.splitlines()[0] if out else "", want, what)
    c.true(os.path.exists(os.path.join(dash, "533945_H.vrt")), "a folder named like an option, after --")
    with open(os.path.join(root, "t2", "FG-GML-5339-45-23-DEM5A-20161001.xml"), "rb") as f:
        c.true(b"<alti>1.5</alti>" in f.read(), "--set=INDEX=TEXT keeps the second '='")
    return c


def tree(root):
    """Every path under root with its bytes (a link: its target), to show
    that nothing was written, moved or removed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                found[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = ("file", f.read())
            else:
                found[path] = ("folder", None)
    return found


def output_fixture(root):
    """Downloads, a mesh folder, an earlier GeoTIFF and VRT, files of other
    kinds and a pair, all of which a misnamed output could take."""
    files = {"dl/a.zip": b"PK\x03\x04 a download", "dl/b.zip": b"PK\x03\x04 another",
             "mesh/FG-GML-5339-45-23-DEM5A-20161001.xml": b"<Dataset/>", "old.tif": b"II*\x00 an earlier map",
             "old.vrt": b"<?xml version='1.0'?>\n<!-- mosaic -->\n<VRTDataset rasterXSize='1'/>\n",
             "notes.xml": b"<metadata><title>x</title></metadata>", "p_H.hdr": b"nrows 1\n", "p_H.bil": b"\0\0",
             "empty.tif": b""}
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "folder.tif"))
    os.symlink("dl/a.zip", os.path.join(root, "link.zip"))


ZIP_NOT_TIFF = "which is a zip archive, not a GeoTIFF: only a GeoTIFF is replaced"
# An output that would take an input's place, lie in an input folder, share
# a file with another output or replace a file of another kind: the tool,
# its arguments ({root}: the case's folder) and the line of the refusal.
OUTPUTS_REFUSED = [
    ("velmora-batch", ["-o", "out", "--geotiff", "dl/a.zip", "dl/b.zip"], "--geotiff took 'dl/a.zip', " + ZIP_NOT_TIFF),
    ("velmora-batch", ["-o", "out", "--terrain-rgb", "dl/a.zip", "dl/b.zip"],
     "--terrain-rgb took 'dl/a.zip', " + ZIP_NOT_TIFF),
    ("velmora-batch", ["-o", "out", "--mosaic", "dl/a.zip", "dl/b.zip"],
     "--mosaic took 'dl/a.zip', which is a zip archive, not a VRT: only a VRT is replaced"),
    ("velmora-batch", ["-o", "out", "--geotiff", "{root}/dl/../dl/b.zip", "dl/b.zip"],
     "--geotiff took '{root}/dl/../dl/b.zip', which is one of the inputs ('dl/b.zip'): name the output's own file"),
    ("velmora-batch", ["-o", "out", "--mosaic", "dl/a.zip", "dl/a.zip"],
     "--mosaic took 'dl/a.zip', which is one of the inputs: name the output's own file"),
    ("velmora-batch", ["-o", "out", "--geotiff", "dl/a.zip", "link.zip"],
     "--geotiff took 'dl/a.zip', which is one of the inputs ('link.zip'): name the output's own file"),
    ("velmora-batch", ["--geotiff", "mesh/map.tif", "mesh"],
     "--geotiff took 'mesh/map.tif', which lies in the input folder 'mesh': nothing is written into an input folder"),
    ("velmora-batch", ["--mosaic", "{root}/mesh/./all.vrt", "{root}/mesh/"],
     "--mosaic took '{root}/mesh/./all.vrt', which lies in the input folder '{root}/mesh/': nothing is written into "
     "an input folder"),
    ("velmora-batch", ["-o", "dl/meshes", "dl"],
     "-o took 'dl/meshes', which lies in the input folder 'dl': nothing is written into an input folder"),
    ("velmora-batch", ["-o", "out", "--geotiff", "m.tif", "--mosaic", "./m.tif", "dl"],
     "--geotiff took 'm.tif' and --mosaic took './m.tif': two outputs cannot be one file"),
    ("velmora-batch", ["--geotiff", "old.tif", "--terrain-rgb", "{root}/old.tif", "mesh"],
     "--geotiff took 'old.tif' and --terrain-rgb took '{root}/old.tif': two outputs cannot be one file"),
    ("velmora-batch", ["-o", "m.tif", "--geotiff", "m.tif", "dl"],
     "-o took 'm.tif' and --geotiff took 'm.tif': two outputs cannot be one file"),
    ("velmora-batch", ["--mosaic", "old.tif", "mesh"],
     "--mosaic took 'old.tif', which is a TIFF, not a VRT: only a VRT is replaced"),
    ("velmora-batch", ["--geotiff", "old.vrt", "mesh"],
     "--geotiff took 'old.vrt', which is an XML document of <VRTDataset>, not a GeoTIFF: only a GeoTIFF is replaced"),
    ("velmora-batch", ["--mosaic", "notes.xml", "mesh"],
     "--mosaic took 'notes.xml', which is an XML document of <metadata>, not a VRT: only a VRT is replaced"),
    ("velmora-batch", ["--geotiff", "empty.tif", "mesh"],
     "--geotiff took 'empty.tif', which is an empty file, not a GeoTIFF: only a GeoTIFF is replaced"),
    ("velmora-batch", ["--terrain-rgb", "folder.tif", "mesh"],
     "--terrain-rgb took 'folder.tif', which is a folder, not a GeoTIFF: only a GeoTIFF is replaced"),
    ("velmora-batch", ["-o", "old.tif", "dl"], "-o took 'old.tif', which is a file, not a folder"),
    ("velmora-vrt", ["-e", "2", "--force", "--out", "p_H.hdr", "p_H.bil"],
     "--out took 'p_H.hdr', which is one of the inputs: name the output's own file"),
    ("velmora-vrt", ["-e", "2", "--force", "--out", "{root}/./p_H.bil", "p_H.hdr"],
     "--out took '{root}/./p_H.bil', which is one of the inputs ('p_H.bil'): name the output's own file"),
    ("velmora-vrt", ["-e", "2", "--force", "--out", "notes.xml", "p_H.hdr"],
     "--out took 'notes.xml', which is an XML document of <metadata>, not a VRT: only a VRT is replaced"),
    ("velmora-vrt", ["-e", "2", "--force", "--out", "old.tif", "p_H.hdr"],
     "--out took 'old.tif', which is a TIFF, not a VRT: only a VRT is replaced"),
]


def outputs_refused(env, root):
    c = Check("outputs_refused")
    output_fixture(root)
    before = tree(root)
    for tool, args, line in OUTPUTS_REFUSED:
        given = (["-e", "1"] if tool == "velmora-batch" else []) + [a.replace("{root}", root) for a in args]
        status, out, err = run(env, root, tool, given)
        what = "%s %s" % (tool, args)
        c.eq((status, out), (2, ""), what + ": status and stdout")
        c.eq(err.split("\n", 1)[0], "%s: %s" % (tool, line.replace("{root}", root)), what + ": the line")
        c.eq(tree(root), before, what + ": nothing written, moved or removed")
    return c


def vrt_beside_a_file_of_another_kind(env, root):
    """Without --out, the VRT's place beside the pair holding something else
    (a copy of a download, say) is left alone, --force or not."""
    c = Check("vrt_beside_a_file_of_another_kind")
    header = os.path.join(pair(env, root), "533945_H.hdr")
    beside = header[:-4] + ".vrt"
    with open(beside, "wb") as f:
        f.write(b"PK\x03\x04 not a VRT")
    for options in ([], ["--force"]):
        status, out, err = run(env, root, "velmora-vrt", ["-e", "2", *options, header])
        c.eq((status, out, err), (1, "", "velmora-vrt: %s is a zip archive, not a VRT: only a VRT is replaced (--out "
                                         "names another place)\n" % beside), str(options))
        c.eq(open(beside, "rb").read(), b"PK\x03\x04 not a VRT", str(options) + ": the file as it was")
    os.remove(beside)
    status, out, err = run(env, root, "velmora-vrt", ["-e", "2", header])
    c.eq((status, out), (0, beside + "\n"), "written once the place is free: " + err)
    status, out, err = run(env, root, "velmora-vrt", ["-e", "2", "--force", header])
    c.eq((status, out), (0, beside + "\n"), "a VRT of its own replaced with --force: " + err)
    return c


CASES = [refusals(t) for t in TOOLS] + [forms_taken, outputs_refused, vrt_beside_a_file_of_another_kind]


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-options-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
