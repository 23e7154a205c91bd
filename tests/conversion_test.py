#!/usr/bin/env python3
"""The converter run from outside through pipes, on small tile folders.

Each case makes a folder with the tile generator (and a few files of its
own), answers the dialogue on standard input, and checks what a user would
see: the transcript, the files made, the error report, the registry record
and the exit status. Cases run in parallel; each owns its folder and its
configuration folders.
"""
import math
import os
import struct
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, DIALOGUE, PROMPT, PRESS_KEY, run_cases, script_arguments  # noqa: E402

ROWS, COLUMNS = 1500, 2250
CELLS = ROWS * COLUMNS
NODATA = -9999

OUTPUT_TITLE = "標高データの出力"
OUTPUT_PROGRESS = "_H.bil ファイル出力中"


def tile_name(square, mesh="5339-45"):
    return "FG-GML-%s-%02d-DEM5A-20161001.xml" % (mesh, square)


# ------------------------------------------------------------ arithmetic


def single(text):
    """The single nearest a decimal text (through the double, which is
    exact enough for texts of a few digits)."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def encode(value, mode):
    """A grid cell (a single) as the raster writer writes it."""
    if mode == 1:
        return struct.pack("<f", value)
    if value == NODATA:
        return struct.pack("<h", NODATA)
    x = Fraction(value) * (10 if mode == 2 else 1) + Fraction(1, 2)
    return struct.pack("<h", math.floor(x))


def extended(x):
    """x rounded to the 64-bit significand of the 80-bit format, ties to
    even."""
    x = Fraction(x)
    if x == 0:
        return x
    sign = -1 if x < 0 else 1
    x = abs(x)
    e = math.floor(math.log2(x))
    while Fraction(2) ** e > x:
        e -= 1
    while Fraction(2) ** (e + 1) <= x:
        e += 1
    scale = Fraction(2) ** (63 - e)
    m = x * scale
    f = math.floor(m)
    rest = m - f
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and f % 2 == 1):
        f += 1
    return sign * Fraction(f) / scale


def picture(value, integer_positions):
    """The header's number: the double, eight decimals rounded half up in
    magnitude, right-aligned in the picture's integer positions."""
    v = Fraction(float(value))
    negative = v < 0
    scaled = abs(v) * 10 ** 8
    digits = math.floor(scaled + Fraction(1, 2))
    whole, frac = divmod(digits, 10 ** 8)
    body = ("-" if negative else "") + str(whole)
    return body.rjust(integer_positions) + "." + "%08d" % frac


def header_text(first, second, mode):
    """The eleven header lines and the closing byte, for mesh codes whose
    positions hold digits."""
    k = Fraction(struct.unpack("<f", bytes.fromhex("ABAAAA3D"))[0])
    a, b = int(first[:2]), int(second[0])
    c, d = int(first[2:]), int(second[1])
    lat = extended(extended(extended(a * 2) / 3) + extended(extended(b + 1) * k))
    lat = Fraction(float(lat))
    lon = Fraction(float(extended(extended(c + 100) + extended(d * Fraction(1, 8)))))
    half = Fraction(2.777777778e-05)
    lines = [
        "nrows 1500", "ncols 2250", "nbands 1", "nbits 32" if mode == 1 else "nbits 16",
        "byteorder I", "layout bil",
        "ulxmap" + picture(extended(lon + half), 4),
        "ulymap" + picture(extended(lat - half), 3),
        "xdim 0.00005555555556", "ydim 0.00005555555556", "skipbytes 0",
    ]
    return ("\r\n".join(lines) + "\r\n").encode() + b"\x1a"


# ------------------------------------------------------------ running


class Env:
    def __init__(self, args):
        self.bin = args.bin
        self.build = args.build
        self.maketiles = os.path.join(args.build, "bin", "maketiles")
        self.msglib = os.path.join(args.build, "lib") + "/"
        self.messages = {}

    def message(self, number):
        """The library's text for an error number; None when the library
        cannot be loaded here (a sanitizer build's library refuses an
        uninstrumented interpreter), and then only its row is checked."""
        if number not in self.messages:
            code = ("import ctypes, sys\n"
                    "f = ctypes.CDLL(sys.argv[1])['$VkGetErrMsg']\n"
                    "f.restype = ctypes.c_uint32\n"
                    "f.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]\n"
                    "b = ctypes.create_string_buffer(256)\n"
                    "print(b.value.hex() if f(None, int(sys.argv[2]), b, 256) else '-')\n")
            p = subprocess.run([sys.executable, "-c", code, os.path.join(self.msglib, "Q7R2RE63.DLL"), str(number)],
                               capture_output=True, text=True)
            out = p.stdout.strip()
            self.messages[number] = (bytes.fromhex(out).decode("cp932") if out != "-" else "") if p.returncode == 0 \
                else None
        return self.messages[number]


class Run:
    pass


def configure(root, env):
    """Configuration folders of one run: the machine hive names the message
    library, the user hive starts empty."""
    home = os.path.join(root, "config-home")
    system = os.path.join(root, "config-system")
    os.makedirs(os.path.join(system, "orvalis"), mode=0o700)
    os.makedirs(home, mode=0o700)
    with open(os.path.join(system, "orvalis", "system.reg"), "w", encoding="utf-8") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n")
        f.write('"TESSEL"="%s"\n' % env.msglib.replace("\\", "\\\\"))
    e = dict(os.environ)
    e.update(XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=system, LC_ALL="C", LANG="C")
    e.pop("TERM", None)
    return e, home


def registry(home):
    """The user hive's error record: name -> int or text."""
    path = os.path.join(home, "orvalis", "user.reg")
    if not os.path.exists(path):
        return None
    values, inside = {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                inside = line == "[HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR]"
                continue
            if inside and line.startswith('"') and "=" in line:
                name, _, value = line.partition("=")
                name = name.strip('"')
                if value.startswith("dword:"):
                    values[name] = int(value[6:], 16)
                else:
                    values[name] = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return values


def run(env, folder, root, answer, timeout=300):
    e, home = configure(root, env)
    p = subprocess.run([env.bin], input=answer, cwd=folder, env=e, capture_output=True, timeout=timeout)
    r = Run()
    r.rc = p.returncode
    r.out = p.stdout.decode("utf-8", errors="replace")
    r.lines = r.out.split("\n")
    r.err = p.stderr.decode("utf-8", errors="replace")
    r.registry = registry(home)
    return r


def maketiles(env, folder, *args):
    subprocess.run([env.maketiles, "--out", folder, *args], check=True)


def files(folder):
    return sorted(os.listdir(folder))


def read_cells(path):
    with open(path, "rb") as f:
        return f.read()


def cell(body, mode, row, column):
    size = 4 if mode == 1 else 2
    at = ((row - 1) * COLUMNS + (column - 1)) * size
    return body[at:at + size]




def expect_success(c, r, folder, tiles, mode, stem="533945"):
    c.eq(r.rc, 0, "exit status")
    want = DIALOGUE + [PROMPT + str(mode)] + tiles + [OUTPUT_TITLE, stem + OUTPUT_PROGRESS, ""]
    c.eq(r.lines, want, "transcript")
    body = os.path.join(folder, stem + "_H.bil")
    c.true(os.path.exists(body), "no raster body")
    if os.path.exists(body):
        c.eq(os.path.getsize(body), CELLS * (4 if mode == 1 else 2), "body size")
    c.true(os.path.exists(os.path.join(folder, stem + "_H.hdr")), "no header")
    c.eq(r.registry, None, "registry after a clean run")


def expect_error(c, env, r, line, number, location, before=None):
    """The report of a runtime error: a blank row, the report line, the
    library's message, the key prompt; the record; exit status 1."""
    c.eq(r.rc, 1, "exit status")
    report = "Velmora [%d行]:エラー[%d]" % (line, number)
    message = env.message(number)
    if before is not None:
        c.eq(r.lines[:len(before)], before, "transcript before the report")
        got = r.lines[len(before):]
        if message is None:
            c.true(len(got) >= 4 and got[2] not in ("", PRESS_KEY), "a message row in %r" % got)
            message = got[2] if len(got) > 2 else ""
        tail = ["", report] + ([message] if message else []) + [PRESS_KEY, ""]
        c.eq(got, tail, "report")
    else:
        c.true(report in r.lines, "no report line %r in %r" % (report, r.lines[-8:]))
    reg = r.registry or {}
    c.eq((reg.get("MODL"), reg.get("LINE"), reg.get("CODE")), ("Velmora", line, number), "error record")
    c.eq((reg.get("FUNC"), reg.get("INFO")), (location >> 8, location & 0xFF), "error record location")


# ------------------------------------------------------------ cases

CASES = []


def case(fn):
    CASES.append(fn)
    return fn


def start(mode):
    return DIALOGUE + [PROMPT + str(mode)]


@case
def answers_outside_the_choice_end_at_once(env, root):
    """0, 4 and -1 end the run after the prompt: no line, no file, no record."""
    c = Check("answers 0, 4, -1")
    for answer in ("0", "4", "-1"):
        folder = os.path.join(root, "t" + answer)
        maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "5")
        before = files(folder)
        r = run(env, folder, os.path.join(root, "cfg" + answer), (answer + "\n").encode())
        c.eq(r.rc, 0, "exit status for " + answer)
        c.eq(r.lines, start(answer) + [""], "transcript for " + answer)
        c.eq(files(folder), before, "files after " + answer)
        c.eq(r.registry, None, "registry after " + answer)
        c.eq(r.err, NO_ANSWER, "diagnosis after " + answer)
    # A full-width digit and an empty line end it the same way, and the
    # diagnosis says why, in the user's language.
    for name, answer, lang, said in (("full-width 2", "２", "C", NO_ANSWER), ("an empty line", "", "C", NO_ANSWER),
                                     ("4, in Japanese", "4", "ja_JP.UTF-8", NO_ANSWER_JA)):
        folder = os.path.join(root, "w" + str(len(answer)) + lang)
        maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "5")
        before = files(folder)
        e, _ = configure(os.path.join(root, "cfg-" + lang + str(len(answer))), env)
        e.update(LC_ALL=lang, LANG=lang)
        p = subprocess.run([env.bin], input=(answer + "\n").encode(), cwd=folder, env=e, capture_output=True,
                           timeout=300)
        c.eq(p.returncode, 0, "exit status for " + name)
        c.eq(files(folder), before, "files after " + name)
        c.eq(p.stderr.decode("utf-8", errors="replace"), said, "diagnosis after " + name)
    return c


NO_ANSWER = "velmora: no conversion: the answer was not 1, 2 or 3 (a full-width digit is not read)\n"
NO_ANSWER_JA = "velmora: 変換していません: 答えが 1、2、3 のどれでもありませんでした（全角の数字は読めません）\n"


@case
def placement_start_point_and_carry_over(env, root):
    """Start point 12 34; a tile without marker before it starts at 0 0, one
    after it takes 12 34 over; tile 23 covers rows 1051-1200, columns
    676-900."""
    c = Check("placement")
    folder = os.path.join(root, "tiles")
    values = ["%d.%02d" % (100 + k // 100, k % 100) for k in range(400)]
    vf = os.path.join(root, "values.txt")
    with open(vf, "w") as f:
        f.write("\n".join(values) + "\n")
    maketiles(env, folder, "--squares", "22", "--layout", "bare", "--values-file", vf, "--fault", "no-marker")
    maketiles(env, folder, "--squares", "23", "--start", "12,34", "--values-file", vf)
    maketiles(env, folder, "--squares", "24", "--layout", "bare", "--values-file", vf, "--fault", "no-marker")
    names = [tile_name(s) for s in (22, 23, 24)]
    r = run(env, folder, os.path.join(root, "cfg"), b"1\n")
    expect_success(c, r, folder, names, 1)
    body = read_cells(os.path.join(folder, "533945_H.bil"))
    f = lambda row, col: struct.unpack("<f", cell(body, 1, row, col))[0]
    v = [single(t) for t in values]
    # Tile 22 from its own row 1, column 1: grid rows 1051.., columns 451..
    c.eq(f(1051, 451), v[0], "tile 22 first value")
    c.eq(f(1051, 675), v[224], "tile 22 end of first row")
    c.eq(f(1052, 451), v[225], "tile 22 second row")
    c.eq(f(1052, 625), v[399], "tile 22 last value")
    c.eq(f(1052, 626), NODATA, "tile 22 after its values")
    # Tile 23 from tile row 35, column 13.
    c.eq(f(1085, 687), NODATA, "tile 23 before its start point")
    c.eq(f(1084, 688), NODATA, "tile 23 row above its start point")
    c.eq(f(1051, 676), NODATA, "tile 23 first cell")
    c.eq(f(1085, 688), v[0], "tile 23 first value at its start point")
    c.eq(f(1085, 900), v[212], "tile 23 end of the start row")
    c.eq(f(1086, 676), v[213], "tile 23 wraps to column 1 of its next row")
    # Tile 24 carries 12 34 over from tile 23.
    c.eq(f(1085, 900 + 13), v[0], "tile 24 placed from the carried start point")
    c.eq(f(1085, 900 + 12), NODATA, "tile 24 before the carried start point")
    # Nothing else was touched.
    c.eq(f(1, 1), NODATA, "north-west corner")
    c.eq(f(1500, 2250), NODATA, "south-east corner")
    c.eq(body[:4], bytes.fromhex("003C1CC6"), "no-data bytes")
    with open(os.path.join(folder, "533945_H.hdr"), "rb") as fh:
        c.eq(fh.read(), header_text("5339", "45", 1), "header")
    return c


VALUE_TEXTS = ["123.45", "123.46", "12.5", "13.5", "-0.5", "-1.25", "3276.74", "-9999", "0.1",
               "2.675", "-2.5", "0", "1234.56", "-3276.8", "0.05", "-0.05", "99.95", "1E2", "-12.34"]


def values_folder(env, root):
    folder = os.path.join(root, "values")
    vf = os.path.join(root, "values.txt")
    texts = VALUE_TEXTS + ["12.5", "", "7.25"]
    with open(vf, "w") as f:
        f.write("\n".join(texts) + "\n")
    n = len(VALUE_TEXTS)
    maketiles(env, folder, "--squares", "90", "--values-file", vf, "--fault", "indent@%d" % n,
              "--fault", "empty@%d" % (n + 1))
    return folder, texts


def values_case(mode):
    def fn(env, root):
        """The three encodings of a row of chosen values; an indented line and
        an empty element give 0."""
        c = Check("values in encoding %d" % mode)
        folder, texts = values_folder(env, root)
        r = run(env, folder, os.path.join(root, "cfg"), b"%d\n" % mode)
        expect_success(c, r, folder, [tile_name(90)], mode)
        body = read_cells(os.path.join(folder, "533945_H.bil"))
        n = len(VALUE_TEXTS)
        for k, t in enumerate(VALUE_TEXTS):
            c.eq(cell(body, mode, 1, k + 1), encode(single(t), mode), "value %r" % t)
        c.eq(cell(body, mode, 1, n + 1), encode(0.0, mode), "indented value")
        c.eq(cell(body, mode, 1, n + 2), encode(0.0, mode), "empty element")
        c.eq(cell(body, mode, 1, n + 3), encode(single("7.25"), mode), "value after them")
        c.eq(cell(body, mode, 1, n + 4), encode(float(NODATA), mode), "after the last value")
        # The figures the raster writer is known by.
        known = {1: {"123.45": "66E6F642", "-9999": "003C1CC6"},
                 2: {"123.45": "D204", "123.46": "D304", "-1.25": "F4FF", "3276.74": "FF7F", "-9999": "F1D8"},
                 3: {"123.45": "7B00", "12.5": "0D00", "13.5": "0E00", "-0.5": "0000", "-9999": "F1D8"}}
        for t, hexbytes in known[mode].items():
            c.eq(cell(body, mode, 1, VALUE_TEXTS.index(t) + 1).hex().upper(), hexbytes, "known bytes of %r" % t)
        with open(os.path.join(folder, "533945_H.hdr"), "rb") as fh:
            c.eq(fh.read(), header_text("5339", "45", mode), "header")
        return c
    fn.__name__ = "values_in_encoding_%d" % mode
    return fn


for _m in (1, 2, 3):
    case(values_case(_m))


@case
def spill_into_following_rows(env, root):
    """Values past a tile's 150 rows go on into the rows below; in the
    southern row of tiles they go past row 1500 and are never written."""
    c = Check("spill")
    folder = os.path.join(root, "tiles")
    count = 150 * 225 + 450
    maketiles(env, folder, "--squares", "05,55", "--layout", "bare", "--count", str(count),
              "--values-out", os.path.join(root, "grid"))
    r = run(env, folder, os.path.join(root, "cfg"), b"1\n")
    expect_success(c, r, folder, [tile_name(5), tile_name(55)], 1)
    body = read_cells(os.path.join(folder, "533945_H.bil"))
    with open(os.path.join(root, "grid"), "rb") as f:
        grid = f.read()
    centi = lambda row, col: struct.unpack_from("<i", grid, ((row - 1) * COLUMNS + col - 1) * 4)[0]
    got = lambda row, col: cell(body, 1, row, col)
    want = lambda row, col: encode(single("%.2f" % (centi(row, col) / 100)) if centi(row, col) != -999900
                                   else float(NODATA), 1)
    # Tile 55: rows 601-750, then its spill in rows 751 and 752.
    for row, col in ((601, 1126), (750, 1350), (751, 1126), (752, 1350)):
        c.eq(got(row, col), want(row, col), "tile 55 at %d,%d" % (row, col))
        c.true(centi(row, col) != -999900, "the generator placed a value at %d,%d" % (row, col))
    c.eq(got(753, 1126), encode(float(NODATA), 1), "below tile 55's spill")
    # Tile 05: its last rows are the grid's last; the spill leaves no trace.
    c.eq(got(1500, 1126), want(1500, 1126), "tile 05 last row")
    c.eq(got(1500, 1350), want(1500, 1350), "tile 05 last cell")
    return c


@case
def short_name_and_mixed_meshes(env, root):
    """A name too short for the third-level code lands in the south-west
    tile; the last tile listed names and places the output."""
    c = Check("names")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "3", "--constant", "10.00")
    os.rename(os.path.join(folder, tile_name(23)), os.path.join(folder, "FG-GML-5339-45.xml"))
    maketiles(env, folder, "--mesh", "6441-00", "--squares", "23", "--layout", "bare", "--count", "2",
              "--constant", "20.00")
    names = ["FG-GML-5339-45.xml", tile_name(23, "6441-00")]
    r = run(env, folder, os.path.join(root, "cfg"), b"3\n")
    expect_success(c, r, folder, names, 3, stem="644100")
    c.eq(sorted(f for f in files(folder) if not f.endswith(".xml")), ["644100_H.bil", "644100_H.hdr"],
         "outputs named after the last tile")
    body = read_cells(os.path.join(folder, "644100_H.bil"))
    c.eq(cell(body, 3, 1351, 1), encode(10.0, 3), "short name: row 1351, column 1")
    c.eq(cell(body, 3, 1351, 3), encode(10.0, 3), "short name: its third value")
    c.eq(cell(body, 3, 1051, 676), encode(20.0, 3), "tile 23 of the other mesh")
    with open(os.path.join(folder, "644100_H.hdr"), "rb") as fh:
        hdr = fh.read()
    c.eq(hdr, header_text("6441", "00", 3), "header of mesh 6441-00")
    c.true(b"ulxmap 141.00002778\r\nulymap 42.74997222\r\n" in hdr, "placement of mesh 6441-00")
    return c


# Failures: (name, how to make the folder, answer, statement, error, location,
# whether the body / header exist afterwards).
def fail_case(name, build, answer, line, number, location, body=False, header=False, before=None,
              body_size=None):
    def fn(env, root):
        c = Check(name)
        folder = os.path.join(root, "tiles")
        os.makedirs(folder)
        names = build(env, folder, root)
        kept = {f: open(os.path.join(folder, f), "rb").read() for f in files(folder) if not f.endswith(".xml")}
        r = run(env, folder, os.path.join(root, "cfg"), answer + b"\n\n")
        mode = int(answer)
        prefix = before(names, mode) if before else None
        expect_error(c, env, r, line, number, location, prefix)
        bil = os.path.join(folder, "533945_H.bil")
        hdr = os.path.join(folder, "533945_H.hdr")
        c.eq(os.path.exists(bil), body or "533945_H.bil" in kept, "body exists")
        c.eq(os.path.exists(hdr), header or "533945_H.hdr" in kept, "header exists")
        for f, data in kept.items():
            c.true(open(os.path.join(folder, f), "rb").read() == data, "%s changed" % f)
        if body_size is not None and os.path.exists(bil):
            c.eq(os.path.getsize(bil), body_size, "body size")
        made = set(files(folder)) - set(kept) - {n for n in (names or [])}
        made -= {"533945_H.bil"} if body else set()
        made -= {"533945_H.hdr"} if header else set()
        c.eq(sorted(f for f in made if not f.endswith(".xml")), [], "files made")
        return c
    fn.__name__ = name
    CASES.append(fn)


def gen(*args, squares="23"):
    def build(env, folder, root):
        maketiles(env, folder, "--squares", squares, *args)
        return [tile_name(int(s)) for s in squares.split(",")]
    return build


def tiles_then_report(names, mode):
    return start(mode) + names


def listing_only(names, mode):
    return start(mode)


def with_output_lines(names, mode):
    return start(mode) + names + [OUTPUT_TITLE, "533945" + OUTPUT_PROGRESS]


def empty_folder(env, folder, root):
    return []


def hundred_and_one(env, folder, root):
    maketiles(env, folder, "--layout", "bare", "--count", "1")
    open(os.path.join(folder, "zz-extra.xml"), "wb").close()
    return None


def directory_tile(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "1")
    os.mkdir(os.path.join(folder, "a-folder.xml"))
    return [tile_name(23)]


def existing(name, size):
    def build(env, folder, root):
        maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "10")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"keep me" * size)
        return [tile_name(23)]
    return build


fail_case("empty_folder", empty_folder, b"1", 39, 55, 0x2008, before=listing_only)
fail_case("one_hundred_and_one_names", hundred_and_one, b"2", 30, 9, 0xBF02, before=listing_only)
fail_case("a_folder_named_like_a_tile", directory_tile, b"1", 39, 75, 0x2008, before=listing_only)
fail_case("lf_only_lines", gen("--layout", "bare", "--fault", "lf-only"), b"1", 41, 15, 0x5002,
          before=listing_only)
fail_case("marker_on_the_last_line", gen("--layout", "bare", "--count", "20", "--fault", "marker-last"),
          b"1", 43, 54, 0x5002, before=listing_only)
fail_case("start_line_without_tags", gen("--count", "20", "--fault", "bad-start"), b"1", 46, 5, 0x9A01,
          before=listing_only)
fail_case("start_text_without_blank", gen("--count", "20", "--start", "3,4", "--fault", "no-blank"),
          b"1", 49, 5, 0x9901, before=listing_only)
fail_case("elevation_line_without_closing_tag", gen("--count", "20", "--fault", "unclosed@5"), b"1", 86, 5,
          0x9A01, before=tiles_then_report)
fail_case("value_beyond_single_range_by_its_letter", gen("--count", "20", "--set", "5=1E39"), b"1", 86, 6,
          0x9F01, before=tiles_then_report)
fail_case("value_beyond_single_range_when_stored", gen("--count", "20", "--set", "5=1D39"), b"1", 86, 6,
          0xE003, before=tiles_then_report)
fail_case("southern_row_past_row_2000", gen("--layout", "bare", "--start", "0,640", "--count", str(11 * 225),
                                            squares="00"),
          b"1", 88, 9, 0xBF03, before=tiles_then_report)
fail_case("body_exists", existing("533945_H.bil", 3), b"1", 118, 64, 0x2008, before=with_output_lines)
fail_case("header_exists", existing("533945_H.hdr", 5), b"2", 143, 64, 0x2008, body=True,
          before=with_output_lines, body_size=CELLS * 2)
# Tile 95 lies at rows 1-150, columns 1126-1350; value 3 from start 0 2 is
# row 3, column 1129.
fail_case("ten_centimetres_out_of_range", gen("--layout", "bare", "--start", "0,2", "--count", "10",
                                              "--fault", "range@3", squares="95"),
          b"2", 128, 6, 0xF701, body=True, before=with_output_lines, body_size=(2 * COLUMNS + 1128) * 2)
fail_case("below_no_data_in_ten_centimetres", gen("--layout", "bare", "--count", "10", "--set", "0=-9999.5",
                                                  squares="99"),
          b"2", 128, 6, 0xF701, body=True, before=with_output_lines, body_size=2025 * 2)
fail_case("metres_out_of_range", gen("--layout", "bare", "--count", "10", "--set", "1=32767.5", squares="99"),
          b"3", 136, 6, 0xF701, body=True, before=with_output_lines, body_size=2026 * 2)


# ------------------------------------------------------------ main


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-conv-", Env(args))

if __name__ == "__main__":
    sys.exit(main())
