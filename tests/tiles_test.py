#!/usr/bin/env python3
"""The tile generator: names, layout, determinism, the values it claims
against the text it writes, line ends, marker places, faults and refusals."""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, run_cases, script_arguments  # noqa: E402


def name(square, mesh="5339-45"):
    return "FG-GML-%s-%02d-DEM5A-20161001.xml" % (mesh, square)


class Gen:
    def __init__(self, build, top):
        self.exe = os.path.join(build, "bin", "maketiles")
        self.top = top
        self.n = 0

    def __call__(self, *args, check_rc=True):
        self.n += 1
        out = os.path.join(self.top, "g%d" % self.n)
        p = subprocess.run([self.exe, "--out", out, *args], capture_output=True)
        if check_rc and p.returncode != 0:
            raise RuntimeError("maketiles %r: %s" % (args, p.stderr.decode()))
        return out, p

    def read(self, folder, square=23, mesh="5339-45"):
        with open(os.path.join(folder, name(square, mesh)), "rb") as f:
            return f.read()


def alti_lines(data, eol=b"\r\n"):
    return [l for l in data.split(eol) if b"<alti>" in l]


def parse(data):
    """Start point and value texts, read as the converter reads them."""
    lines = data.split(b"\r\n")
    start = (0, 0)
    for k, l in enumerate(lines):
        if b"<jps:startSequence>" in l:
            m = re.match(rb"<[^>]*>(\d+) (\d+)<", lines[k + 1])
            start = (int(m.group(1)), int(m.group(2)))
    return start, [l[6:l.index(b"<", 6)].decode() for l in lines if l.startswith(b"<alti>")]


def whole_mesh_and_its_seed(env, root):
    """A whole mesh, as the sample run and the benchmarks make it."""
    c = Check("whole_mesh_and_its_seed")
    gen = Gen(env.build, root)
    mesh, _ = gen("--mesh", "5339-45")
    names = sorted(os.listdir(mesh))
    c.true(names == [name(s) for s in range(100)], "one tile per third-level square, named by it")
    sizes = [os.path.getsize(os.path.join(mesh, n)) for n in names]
    c.true(2_000_000 < min(sizes) and max(sizes) < 3_000_000,
           "tiles of about 2.5 MB (%d to %d)" % (min(sizes), max(sizes)))
    data = gen.read(mesh, 23)
    lines = data.split(b"\r\n")
    c.true(b"\n" not in data.replace(b"\r\n", b"") and b"\r" not in data.replace(b"\r\n", b""),
           "CR LF line ends only")
    c.true(lines[0].startswith(b"<?xml "), "an XML preamble")
    alti = [k for k, l in enumerate(lines) if b"<alti>" in l]
    c.must(len(alti) == 33750, "33,750 values (got %d)" % len(alti))
    c.true(all(lines[k].startswith(b"<alti>") and lines[k].endswith(b"</alti>") for k in alti),
           "each value alone on its line from character 1")
    c.true(lines[alti[0] - 1] == b"<kind>ground surface</kind>" and lines[alti[0] + 1] == b"</point>",
           "each value inside a small point element")
    marker = [k for k, l in enumerate(lines) if b"<jps:startSequence>" in l]
    c.must(len(marker) == 1 and marker[0] > alti[-1], "the start marker after the values")
    c.true(lines[marker[0] + 1] == b"<gml:startPoint>0 0</gml:startPoint>", "the start line follows the marker")
    values = [l[6:-7].decode() for l in (lines[k] for k in alti)]
    c.true(all(re.fullmatch(r"-?\d+\.\d\d|-9999", v) for v in values), "values in metres with two decimals")
    floats = [float(v) for v in values if v != "-9999"]
    c.true(len(floats) > 1000 and max(floats) < 3276.74, "land values within the 10 cm encoding's range")
    steps = sorted(abs(a - b) for a, b in zip(floats, floats[1:]))
    c.true(steps[len(steps) // 2] < 5, "smooth terrain (median step %.2f m)" % steps[len(steps) // 2])

    # The same seed gives the same tiles, another seed others.
    again, _ = gen("--squares", "23,77")
    c.true(gen.read(again, 23) == data and gen.read(again, 77) == gen.read(mesh, 77), "the same seed, the same tiles")
    other, _ = gen("--squares", "23", "--seed", "7")
    c.true(parse(gen.read(other))[1] != values, "another seed, other values")
    return c


def claimed_grid(env, root):
    """The grid the generator claims against the text it wrote, with a start
    point inside the tile, tiles overlapping nothing."""
    c = Check("claimed_grid")
    gen = Gen(env.build, root)
    grid_path = os.path.join(root, "grid")
    claimed, _ = gen("--squares", "00,23,99", "--start", "12,34", "--values-out", grid_path)
    with open(grid_path, "rb") as f:
        grid = f.read()
    c.must(len(grid) == 1500 * 2250 * 4, "the grid has 1500 x 2250 cells")

    def cm(r, col):
        return struct.unpack_from("<i", grid, ((r - 1) * 2250 + col - 1) * 4)[0]

    for square in (0, 23, 99):
        start, texts = parse(gen.read(claimed, square))
        c.true(start == (12, 34) and len(texts) == 33750 - (34 * 225 + 12),
               "tile %02d: start 12 34, the rest of the tile" % square)
        r0, c0 = (9 - square // 10) * 150, (square % 10) * 225
        spots = [0, 1, 212, 213, 500, len(texts) - 1]
        got = [cm(r0 + 35 + (12 + k) // 225, c0 + 1 + (12 + k) % 225) for k in spots]
        want = [-999900 if texts[k] == "-9999" else round(float(texts[k]) * 100) for k in spots]
        c.eq(got, want, "tile %02d: the grid holds its values where the converter puts them" % square)
        c.true(cm(r0 + 35, c0 + 12) == -999900 and cm(r0 + 1, c0 + 1) == -999900,
               "tile %02d: no values before the start point" % square)
    c.true(cm(1, 226) == -999900, "cells of absent tiles hold no data")
    return c


def line_ends(env, root):
    c = Check("line_ends")
    gen = Gen(env.build, root)
    lf, _ = gen("--squares", "23", "--layout", "bare", "--count", "5", "--eol", "lf")
    cr, _ = gen("--squares", "23", "--layout", "bare", "--count", "5", "--eol", "cr")
    d_lf, d_cr = gen.read(lf), gen.read(cr)
    c.true(b"\r" not in d_lf and d_lf.count(b"\n") > 5, "LF-only line ends")
    c.true(b"\n" not in d_cr and d_cr.count(b"\r") > 5, "CR line ends")
    c.true(len(alti_lines(d_lf, b"\n")) == 5 and b"<point>" not in d_lf, "bare layout: value lines without elements")
    lf2, _ = gen("--squares", "23", "--layout", "bare", "--count", "5", "--fault", "lf-only")
    c.true(gen.read(lf2) == d_lf, "the lf-only fault is the LF line end")
    return c


def marker_places(env, root):
    c = Check("marker_places")
    gen = Gen(env.build, root)
    for place in ("before", "none", "last"):
        folder, _ = gen("--squares", "23", "--count", "3", "--marker", place)
        ls = gen.read(folder).split(b"\r\n")
        m = [k for k, l in enumerate(ls) if b"<jps:startSequence>" in l]
        a = [k for k, l in enumerate(ls) if b"<alti>" in l]
        if place == "before":
            c.true(len(m) == 1 and m[0] < a[0] and ls[m[0] + 1] == b"<gml:startPoint>0 0</gml:startPoint>",
                   "marker before the values")
        elif place == "none":
            c.true(m == [] and len(a) == 3, "no marker")
        else:
            c.true(m == [len(ls) - 2] and ls[-1] == b"", "marker on the last line, ended by CR LF")
    return c


def faults_by_name(env, root):
    """INDEX counts values from 0."""
    c = Check("faults_by_name")
    gen = Gen(env.build, root)
    folder, _ = gen("--squares", "23", "--count", "8", "--start", "3,4", "--fault", "empty@0", "--fault", "indent@1",
                    "--fault", "unclosed@2", "--fault", "range@3", "--fault", "huge@4", "--fault", "nodata@5",
                    "--fault", "no-blank", "--set", "6=12.5")
    ls = gen.read(folder).split(b"\r\n")
    a = [l for l in ls if b"<alti>" in l]
    c.must(len(a) == 8, "eight value lines (got %d)" % len(a))
    c.true(a[0] == b"<alti></alti>", "empty element")
    c.true(a[1].startswith(b"  <alti>") and a[1].endswith(b"</alti>"), "indented value line")
    c.true(a[2].startswith(b"<alti>") and b"<" not in a[2][6:], "value line without its closing tag")
    c.true(a[3] == b"<alti>3276.75</alti>" and a[4] == b"<alti>1E39</alti>" and a[5] == b"<alti>-9999</alti>",
           "out-of-range, beyond-single and no-data values")
    c.true(a[6] == b"<alti>12.5</alti>", "a value set by index")
    c.true(b"<gml:startPoint>34</gml:startPoint>" in ls, "start text without its blank")
    folder, _ = gen("--squares", "23", "--count", "1", "--start", "5,6", "--fault", "bad-start")
    c.true(b"startPoint 5 6" in gen.read(folder).split(b"\r\n"), "start line without tags")
    return c


def values_given(env, root):
    """Values from a file and a constant; squares and mesh chosen."""
    c = Check("values_given")
    gen = Gen(env.build, root)
    vf = os.path.join(root, "values.txt")
    with open(vf, "w") as f:
        f.write("1.00\n-2.50\n\n")
    folder, _ = gen("--squares", "05,50", "--mesh", "6441-00", "--values-file", vf, "--layout", "bare")
    c.true(sorted(os.listdir(folder)) == [name(5, "6441-00"), name(50, "6441-00")], "squares and mesh as asked")
    c.eq(alti_lines(gen.read(folder, 5, "6441-00")), [b"<alti>1.00</alti>", b"<alti>-2.50</alti>", b"<alti></alti>"],
         "values from a file, in order, verbatim")
    folder, _ = gen("--squares", "23", "--constant", "7.25", "--count", "4", "--layout", "bare")
    c.eq(alti_lines(gen.read(folder)), [b"<alti>7.25</alti>"] * 4, "a constant value")
    return c


def refusals(env, root):
    """Bad requests say why and make nothing."""
    c = Check("refusals")
    gen = Gen(env.build, root)
    for bad in (["--squares", "5"], ["--mesh", "533945"], ["--fault", "empty"], ["--fault", "nonsense"],
                ["--eol", "crcr"], ["--count", "x"]):
        folder, p = gen(*bad, check_rc=False)
        c.true(p.returncode == 2 and b"maketiles:" in p.stderr and not os.path.exists(folder),
               "refused: %s" % " ".join(bad))
    return c


CASES = [whole_mesh_and_its_seed, claimed_grid, line_ends, marker_places, faults_by_name, values_given, refusals]


class Env:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)


def main():
    args = script_arguments()
    return run_cases(CASES, args.k, "velmora-tiles-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
