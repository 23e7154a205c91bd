#!/usr/bin/env python3
"""What the converter says around a run: --help, --version, ignored
arguments, and the diagnosis on standard error after the run, through pipes
and in a pseudo-terminal.

Each diagnosis case makes a folder, runs the program (or faulty_velmora,
for faults that a folder cannot make), and checks the exact lines on
standard error together with what must not change: the transcript ends
with the report, the exit status, the files.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, DIALOGUE, PROMPT, PRESS_KEY, read_terminal, run_cases, terminal_pair, script_arguments  # noqa: E402

CELLS = 1500 * 2250
OUTPUT_TITLE = "標高データの出力"
OUTPUT_PROGRESS = "_H.bil ファイル出力中"


def tile_name(square, mesh="5339-45"):
    return "FG-GML-%s-%02d-DEM5A-20161001.xml" % (mesh, square)


class Env:
    def __init__(self, args):
        self.bin = args.bin
        self.faulty = os.path.join(args.build, "tests", "programs", "faulty_velmora")
        self.maketiles = os.path.join(args.build, "bin", "maketiles")
        self.msglib = os.path.join(args.build, "lib") + "/"
        with open(os.path.join(args.source, "CMakeLists.txt")) as f:
            self.version = re.search(r"project\(velmora VERSION (\S+)", f.read()).group(1)


class Run:
    pass


def configure(root, env, library=True, **extra):
    home = os.path.join(root, "config-home")
    system = os.path.join(root, "config-system")
    os.makedirs(os.path.join(system, "orvalis"), mode=0o700)
    os.makedirs(home, mode=0o700)
    if library:
        with open(os.path.join(system, "orvalis", "system.reg"), "w", encoding="utf-8") as f:
            f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n")
            f.write('"TESSEL"="%s"\n' % (library if isinstance(library, str) else env.msglib))
    e = dict(os.environ)
    for name in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "TERM", "VELMORA_FAULT"):
        e.pop(name, None)
    e.update(XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=system, LC_ALL="C")
    e.update(extra)
    for name in [k for k, v in e.items() if v is None]:
        del e[name]
    return e


def run(env, folder, root, answer, program=None, args=(), **extra):
    e = configure(root, env, **extra)
    p = subprocess.run([program or env.bin, *args], input=answer, cwd=folder, env=e, capture_output=True,
                       timeout=300)
    r = Run()
    r.rc = p.returncode
    r.lines = p.stdout.decode("utf-8", errors="replace").split("\n")
    r.err = p.stderr.decode("utf-8", errors="replace")
    r.err_lines = [line for line in r.err.split("\n") if line and not line.startswith("fault: ")]
    return r


def maketiles(env, folder, *args):
    subprocess.run([env.maketiles, "--out", folder, *args], check=True)


def start(mode):
    return DIALOGUE + [PROMPT + str(mode)]


def report(line, number):
    return "Velmora [%d行]:エラー[%d]" % (line, number)


def check_report_last(c, r, line, number):
    """The transcript ends with the report and its key prompt: nothing of
    the diagnosis went to standard output."""
    c.eq(r.rc, 1, "exit status")
    c.true(report(line, number) in r.lines, "no report line in %r" % r.lines[-6:])
    c.eq(r.lines[-2:], [PRESS_KEY, ""], "end of the transcript")
    c.true(not any("velmora:" in x for x in r.lines), "a diagnosis line on standard output")


# ------------------------------------------------------------ cases

CASES = []


def case(fn):
    CASES.append(fn)
    return fn


@case
def help_and_version(env, root):
    """--help and -h print the usage, --version the version: exit 0, no
    dialogue, nothing read from standard input, no file made."""
    c = Check("help and version")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "3")
    for flag in ("--help", "-h"):
        r = run(env, folder, os.path.join(root, "cfg" + flag), b"2\n", args=[flag])
        c.eq(r.rc, 0, flag + " exit status")
        c.eq(r.lines[0], "Usage: velmora [--help | --version]", flag + " first line")
        text = "\n".join(r.lines)
        for word in ("velmora-prepare", "velmora-batch", "velmora-vrt", "3276.75", "32767.5", "130",
                     "orvalis/user.reg", "_H.bil", "_H.hdr"):
            c.true(word in text, "%s: usage lacks %r" % (flag, word))
        c.true(DIALOGUE[0] not in text, flag + " started the dialogue")
        c.eq(r.err, "", flag + " standard error")
        c.eq(sorted(os.listdir(folder)), [tile_name(23)], flag + " made a file")
    r = run(env, folder, os.path.join(root, "cfg-ja"), b"", args=["--help"], LC_ALL=None, LANG="ja_JP.UTF-8")
    c.eq(r.lines[0], "使い方: velmora [--help | --version]", "Japanese usage")
    for k, words in enumerate((["--version", "x"], ["--vers"], ["x", "--version", "--help"])):
        r = run(env, folder, os.path.join(root, "cfg-v%d" % k), b"2\n", args=words)
        c.eq((r.rc, r.lines, r.err), (0, ["velmora " + env.version, ""], ""), "%r" % words)
    c.eq(sorted(os.listdir(folder)), [tile_name(23)], "--version made a file")
    return c


@case
def setup_tool_help(env, root):
    """velmora-setup --help answers on standard output with 0; a wrong
    command line gets its fault and where the usage is on standard error
    with 2."""
    c = Check("velmora-setup --help")
    setup = os.path.join(os.path.dirname(env.maketiles), "velmora-setup")
    e = configure(root, env)
    for flag in ("--help", "-h"):
        p = subprocess.run([setup, flag], capture_output=True, env=e, timeout=60)
        c.eq(p.returncode, 0, flag + " exit status")
        c.true(p.stdout.startswith(b"usage: velmora-setup --messages"), flag + " usage on stdout: %r" % p.stdout)
        c.eq(p.stderr, b"", flag + " stderr")
    p = subprocess.run([setup, "--bogus", "x"], capture_output=True, env=e, timeout=60)
    c.eq((p.returncode, p.stdout), (2, b""), "a wrong argument")
    c.eq(p.stderr, b"velmora-setup: unknown option --bogus\nTry 'velmora-setup --help' for more information.\n",
         "the fault, then where the usage is, on stderr for a wrong argument")
    c.true(not os.path.exists(os.path.join(root, "config-home", "orvalis")), "no hive written")
    return c


# The command line in the GNU forms: the words given, and what is ignored
# (the run goes on, one line after it), or the word named as no option.
COMMAND_LINES = [
    (["tiles dir", "x"], "ignored", "tiles dir x"),
    (["--", "-x", "--help"], "ignored", "-x --help"),  # after "--" only operands
    (["-"], "ignored", "-"),
    (["-x", "tiles dir"], "unknown", "-x"),
    (["tiles", "--bogus"], "unknown", "--bogus"),
    (["--help=3"], "unknown", "--help=3"),  # --help takes no value
    (["-hx"], "unknown", "-x"),
]


@case
def command_lines(env, root):
    """An operand changes nothing of the run, and one line says so after
    it; a word that is no option gets a line and the usage on standard
    error, exit status 2, and no run: no dialogue, no file."""
    c = Check("command lines")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "3")
    body = os.path.join(folder, "533945_H.bil")
    for k, (words, outcome, named) in enumerate(COMMAND_LINES):
        for name in ("533945_H.bil", "533945_H.hdr"):
            if os.path.exists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        r = run(env, folder, os.path.join(root, "cfg%d" % k), b"2\n", args=words)
        if outcome == "ignored":
            c.eq(r.rc, 0, "%r: exit status" % words)
            c.eq(r.lines, start(2) + [tile_name(23), OUTPUT_TITLE, "533945" + OUTPUT_PROGRESS, ""],
                 "%r: transcript" % words)
            c.eq(r.err, "velmora: arguments ignored (velmora takes none; see velmora --help): %s\n" % named,
                 "%r: stderr" % words)
            c.true(os.path.exists(body) and os.path.getsize(body) == CELLS * 2, "%r: body" % words)
        else:
            c.eq((r.rc, r.lines), (2, [""]), "%r: exit status and standard output" % words)
            err = r.err.split("\n")
            c.eq(err[:3], ["velmora: unknown option: " + named, "", "Usage: velmora [--help | --version]"],
                 "%r: stderr" % words)
            c.eq(sorted(os.listdir(folder)), [tile_name(23)], "%r: made a file" % words)
    r = run(env, folder, os.path.join(root, "cfg-ja"), b"2\n", args=["--bogus"], LC_ALL=None, LANG="ja_JP.UTF-8")
    c.eq(r.err.split("\n")[:3], ["velmora: 知らないオプションです: --bogus", "", "使い方: velmora [--help | --version]"],
         "Japanese")
    return c


def gen(*args, squares="23"):
    def build(env, folder, root):
        maketiles(env, folder, "--squares", squares, *args)
    return build


def empty(env, folder, root):
    pass


def downloaded_zips(env, folder, root):
    """A folder of downloads, not yet prepared: zips, in either case."""
    for name in ("FG-GML-5339-45-DEM5A.zip", "FG-GML-5339-46-DEM5A.ZIP"):
        open(os.path.join(folder, name), "wb").close()


def downloaded_zip(env, folder, root):
    open(os.path.join(folder, "FG-GML-5339-45-DEM5A.zip"), "wb").close()


def hundred_and_one(env, folder, root):
    maketiles(env, folder, "--layout", "bare", "--count", "1")
    open(os.path.join(folder, "zz-extra.xml"), "wb").close()


def directory_tile(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "1")
    os.mkdir(os.path.join(folder, "a-folder.xml"))


def existing_body(env, folder, root):
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "10")
    with open(os.path.join(folder, "533945_H.bil"), "wb") as f:
        f.write(b"keep me")


def long_line(env, folder, root):
    """A tile of CR LF lines, one of them too long for a line read."""
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "5")
    path = os.path.join(folder, tile_name(23))
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(b"<!-- " + b"x" * 40000 + b" -->\r\n" + data)


T23 = tile_name(23)
WRITE_FAULT = "write:ENOSPC:path=533945_H.bil:after=100000"

# (name, folder, answer, statement, error, diagnosis lines with {folder}, program, environment)
DIAGNOSES = [
    ("no_tile", empty, b"1", 39, 55,
     ["error 55: the folder {folder} holds no tile (no file matches *.xml)",
      "run velmora in the folder of the tiles"], None, {}),
    ("folder_of_zips", downloaded_zips, b"1", 39, 55,
     ["error 55: the folder {folder} holds no tile (no file matches *.xml)",
      "it holds 2 zip archives: prepare them with velmora-prepare -o OUTDIR *.zip, then run velmora in "
      "OUTDIR/<mesh>"], None, {}),
    ("folder_of_one_zip", downloaded_zip, b"1", 39, 55,
     ["error 55: the folder {folder} holds no tile (no file matches *.xml)",
      "it holds a zip archive: prepare it with velmora-prepare -o OUTDIR *.zip, then run velmora in "
      "OUTDIR/<mesh>"], None, {}),
    ("more_than_100_tiles", hundred_and_one, b"2", 30, 9,
     ["error 9: the folder holds more than 100 tiles (*.xml); velmora reads at most 100",
      "keep the tiles of one second-level mesh (at most 100) in the folder"], None, {}),
    ("value_beyond_the_grid", gen("--layout", "bare", "--start", "0,640", "--count", str(11 * 225), squares="00"),
     b"1", 88, 9,
     ["error 9: tile %s puts a value beyond the grid, at row 2001, column 1" % tile_name(0),
      "check the tile's start point and its number of values (150 rows of 225)"], None, {}),
    ("lf_only", gen("--layout", "bare", "--fault", "lf-only"), b"1", 41, 15,
     ["error 15: the lines of tile %s end in LF only; velmora reads lines ended by CR LF" % T23,
      "convert its line ends to CR LF, or prepare the tiles with velmora-prepare"], None, {}),
    ("overlong_line", long_line, b"1", 41, 15,
     ["error 15: a line of tile %s is longer than 32767 bytes, the longest line velmora reads" % T23,
      "repair the tile, or prepare the tiles with velmora-prepare"], None, {}),
    ("marker_last", gen("--layout", "bare", "--count", "20", "--fault", "marker-last"), b"1", 43, 54,
     ["error 54: in tile %s the line <jps:startSequence> is the last line: its start point is missing" % T23,
      "repair or remove the tile, or prepare the tiles with velmora-prepare"], None, {}),
    ("start_without_blank", gen("--count", "20", "--start", "3,4", "--fault", "no-blank"), b"1", 49, 5,
     ["error 5: in tile %s the start point after <jps:startSequence> has no blank between column and row" % T23,
      "the start line must read like <gml:startPoint>0 0</gml:startPoint>; repair the tile"], None, {}),
    ("too_high_for_encoding_2", gen("--layout", "bare", "--start", "0,2", "--count", "10", "--fault", "range@3",
                                    squares="95"),
     b"2", 128, 6,
     ["error 6: the value 3276.75 m at row 3, column 1129 (tile %s, its row 3, column 4) does not fit encoding 2 "
      % tile_name(95) +
      "(16 bits in 10 cm: -3276.85 m up to below 3276.75 m)",
      "use encoding 1 (floats in metres), which holds every value",
      "533945_H.bil was left incomplete: %d of %d bytes; remove it before the next run"
      % ((2 * 2250 + 1128) * 2, CELLS * 2)], None, {}),
    ("too_high_for_encoding_3", gen("--layout", "bare", "--count", "10", "--set", "1=32767.5", squares="99"),
     b"3", 136, 6,
     ["error 6: the value 32767.5 m at row 1, column 2027 (tile %s, its row 1, column 2) does not fit encoding 3 "
      % tile_name(99) +
      "(16 bits in metres: -32768.5 m up to below 32767.5 m)",
      "use encoding 1 (floats in metres), which holds every value",
      "533945_H.bil was left incomplete: %d of %d bytes; remove it before the next run"
      % (2026 * 2, CELLS * 2)], None, {}),
    ("output_exists", existing_body, b"1", 118, 64,
     ["error 64: the output file 533945_H.bil exists already; velmora never overwrites a file",
      "remove or move it, then run again"], None, {}),
    ("folder_named_like_a_tile", directory_tile, b"1", 39, 75,
     ["error 75: access to a-folder.xml was denied",
      "make the tile readable; a folder named like a tile (*.xml) counts as one"], None, {}),
    ("output_denied", gen("--layout", "bare", "--count", "5"), b"1", 118, 75,
     ["error 75: access to 533945_H.bil was denied", "run velmora in a folder you may write in"],
     "faulty", {"VELMORA_FAULT": "open:EACCES:path=533945_H.bil"}),
    ("disk_full", gen("--layout", "bare", "--count", "5"), b"2", None, 67,
     ["error 67: the disk is full (or the quota used up) while writing 533945_H.bil",
      "make room on the disk and run again",
      "533945_H.bil was left incomplete: 100000 of %d bytes; remove it before the next run" % (CELLS * 2)],
     "faulty", {"VELMORA_FAULT": WRITE_FAULT}),
    ("header_exists_no_library", gen("--layout", "bare", "--count", "5"), b"2", 143, 64,
     ["error 64: the output file 533945_H.hdr exists already; velmora never overwrites a file",
      "remove or move it, then run again",
      "the message library {library} could not be loaded, so the report has no message text",
      "set it up with {setup} --messages {folder_of_library} (scripts/run.sh and the package do this)"],
     None, {"library": "{root}/nowhere/"}),
    ("no_library_folder", empty, b"1", 39, 55,
     ["error 55: the folder {folder} holds no tile (no file matches *.xml)",
      "run velmora in the folder of the tiles",
      "no hive names the message library's folder (the value TESSEL of the ENV key), so the report has no "
      "message text",
      "set it up with {setup} --messages {folder_of_library} (scripts/run.sh and the package do this)"],
     None, {"library": False}),
]


def diagnosis_case(name, build, answer, line, number, want, program, extra):
    def fn(env, root):
        c = Check(name)
        folder = os.path.join(root, "tiles")
        os.makedirs(folder)
        build(env, folder, root)
        if name == "header_exists_no_library":
            open(os.path.join(folder, "533945_H.hdr"), "wb").close()
        options = {k: (v.format(root=root) if isinstance(v, str) else v) for k, v in extra.items()}
        r = run(env, folder, os.path.join(root, "cfg"), answer + b"\n\n",
                program=env.faulty if program == "faulty" else None, **options)
        library = options.get("library")
        setup = os.path.join(os.path.dirname(os.path.realpath(env.bin)), "velmora-setup")
        # The library's folder beside the program: lib/ of the build tree.
        beside = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(env.bin))), "lib") + "/"
        lines = ["velmora: " + w.format(folder=os.path.realpath(folder), setup=setup, folder_of_library=beside,
                                         library=(library or "") + "Q7R2RE63.DLL") for w in want]
        c.eq(r.err_lines, lines, "diagnosis")
        if line is not None:
            check_report_last(c, r, line, number)
        else:
            c.eq(r.rc, 1, "exit status")
            c.true(any(("]:エラー[%d]" % number) in x for x in r.lines), "no report of error %d" % number)
        # A size the diagnosis gives is the file's.
        for w in lines:
            m = re.match(r"velmora: (\S+) was left incomplete: (\d+) of", w)
            if m:
                c.eq(os.path.getsize(os.path.join(folder, m.group(1))), int(m.group(2)), "size on disk")
        return c
    fn.__name__ = name
    return fn


for _d in DIAGNOSES:
    CASES.append(diagnosis_case(*_d))


@case
def interruption_leaves_a_partial_body(env, root):
    """Ctrl+C while the body is written: exit 130, and the name and size of
    what is left."""
    c = Check("interruption")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "5")
    r = run(env, folder, os.path.join(root, "cfg"), b"2\n\n", program=env.faulty,
            VELMORA_FAULT="write:SIGINT:path=533945_H.bil:after=200000")
    c.eq(r.rc, 130, "exit status")
    size = os.path.getsize(os.path.join(folder, "533945_H.bil"))
    c.true(0 < size < CELLS * 2, "a partial body: %d bytes" % size)
    c.eq(r.err_lines, ["velmora: interrupted while writing 533945_H.bil",
                       "velmora: 533945_H.bil was left incomplete: %d of %d bytes; remove it before the next run"
                       % (size, CELLS * 2)], "diagnosis")
    return c


PUBLISHED_TILE = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Dataset>\r\n<DEM>\r\n"
                  "<type>5mメッシュ（標高）</type>\r\n<mesh>53394524</mesh>\r\n<coverage>\r\n"
                  "<gml:tupleList>\r\n地表面,145.30\r\n地表面,145.31\r\n</gml:tupleList>\r\n"
                  "<gml:sequenceRule order=\"+x-y\">Linear</gml:sequenceRule>\r\n"
                  "<gml:startPoint>0 0</gml:startPoint>\r\n</coverage>\r\n</DEM>\r\n</Dataset>\r\n")


@case
def warnings_after_a_run_that_ended(env, root):
    """A tile that gave no value (published layout), tiles of two meshes, a
    name whose mesh places are not digits: exit 0, the transcript as it is,
    a warning for each."""
    c = Check("warnings")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "3")
    with open(os.path.join(folder, tile_name(24)), "w", encoding="utf-8", newline="") as f:
        f.write(PUBLISHED_TILE)
    maketiles(env, folder, "--mesh", "6441-00", "--squares", "23", "--layout", "bare", "--count", "2")
    odd = "FG-GML-5339-4x-25-DEM5A-20161001.xml"
    shutil.copy(os.path.join(folder, tile_name(23)), os.path.join(folder, odd))
    names = [tile_name(23), tile_name(24), odd, tile_name(23, "6441-00")]
    r = run(env, folder, os.path.join(root, "cfg"), b"1\n")
    c.eq(r.rc, 0, "exit status")
    c.eq(r.lines, start(1) + names + [OUTPUT_TITLE, "644100" + OUTPUT_PROGRESS, ""], "transcript")
    c.eq(r.err_lines, [
        "velmora: warning: tile %s gave no elevation value; its cells stay -9999" % tile_name(24),
        "velmora: tiles in today's published layout need velmora-prepare before velmora reads them",
        "velmora: warning: the folder holds tiles of 3 meshes (5339-45, 5339-4x, 6441-00); the output is named "
        "and placed after the last: 644100_H.bil",
        "velmora: warning: tile %s: the mesh places of its name (characters 8-11, 13-14, 16-17) are not all "
        "digits, so it is placed and named by whatever they read as" % odd,
    ], "warnings")
    # A clean folder of one mesh: not a word.
    clean = os.path.join(root, "clean")
    maketiles(env, clean, "--squares", "23,24", "--count", "5")
    r = run(env, clean, os.path.join(root, "cfg-clean"), b"3\n")
    c.eq((r.rc, r.err), (0, ""), "clean run")
    # An answer outside the choice ends before any tile: no warning about
    # them, only why nothing was converted.
    r = run(env, folder, os.path.join(root, "cfg-4"), b"4\n")
    c.eq((r.rc, r.err), (0, "velmora: no conversion: the answer was not 1, 2 or 3 (a full-width digit is not read)\n"),
         "answer 4")
    return c


@case
def japanese_when_the_locale_says_so(env, root):
    """LANG or LC_MESSAGES ja gives Japanese lines; LC_ALL decides first;
    LANGUAGE, as gettext reads it, before them unless the locale is C."""
    c = Check("Japanese")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--fault", "lf-only")
    want = ["velmora: エラー 15: タイル %s の改行が LF だけです。velmora は CR LF で終わる行を読みます" % T23,
            "velmora: 改行を CR LF に変えるか、velmora-prepare でタイルを準備してください"]
    for i, (variables, japanese) in enumerate([
            ({"LC_ALL": None, "LANG": "ja_JP.UTF-8"}, True),
            ({"LC_ALL": None, "LANG": "en_GB.UTF-8", "LC_MESSAGES": "ja_JP.UTF-8"}, True),
            ({"LC_ALL": "C", "LANG": "ja_JP.UTF-8"}, False),
            ({"LC_ALL": None, "LANG": None}, False),
            ({"LC_ALL": "C.UTF-8", "LANGUAGE": "ja"}, True),
            ({"LC_ALL": "C.UTF-8", "LANGUAGE": "fr:ja_JP"}, True),
            ({"LC_ALL": "ja_JP.UTF-8", "LANGUAGE": "en"}, False),
            ({"LC_ALL": "C.UTF-8", "LANGUAGE": "C:ja"}, False),
            ({"LC_ALL": "C", "LANGUAGE": "ja"}, False),
            ({"LC_ALL": None, "LANG": "POSIX", "LANGUAGE": "ja"}, False),
            ({"LC_ALL": None, "LANG": None, "LANGUAGE": "ja"}, False)]):
        r = run(env, folder, os.path.join(root, "cfg%d" % i), b"1\n\n", **variables)
        if japanese:
            c.eq(r.err_lines, want, "Japanese for %r" % variables)
        else:
            c.true(r.err_lines[:1] and r.err_lines[0].startswith("velmora: error 15: "),
                   "English for %r: %r" % (variables, r.err_lines))
        check_report_last(c, r, 41, 15)
    return c


@case
def diagnosis_in_the_locale_character_set(env, root):
    """In an EUC-JP locale the diagnosis is written in EUC-JP, as the
    transcript is. The locale is compiled for the case with localedef."""
    c = Check("EUC-JP")
    if not (shutil.which("localedef") and os.path.exists("/usr/share/i18n/locales/ja_JP")):
        print("     (diagnosis_in_the_locale_character_set: no localedef or ja_JP source; not run)")
        return c
    locales = os.path.join(root, "locales")
    os.makedirs(locales)
    subprocess.run(["localedef", "-i", "ja_JP", "-f", "EUC-JP", os.path.join(locales, "ja_JP.eucJP")],
                   check=False, capture_output=True)
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--fault", "lf-only")
    e = configure(root, env, LC_ALL="ja_JP.eucJP", LOCPATH=locales)
    p = subprocess.run([env.bin], input=b"1\n\n", cwd=folder, env=e, capture_output=True, timeout=300)
    c.eq(p.returncode, 1, "exit status")
    c.true(PRESS_KEY.encode("euc_jp") in p.stdout, "the transcript in EUC-JP")
    want = ("velmora: エラー 15: タイル %s の改行が LF だけです。velmora は CR LF で終わる行を読みます\n"
            "velmora: 改行を CR LF に変えるか、velmora-prepare でタイルを準備してください\n" % T23)
    c.eq(p.stderr, want.encode("euc_jp"), "the diagnosis in EUC-JP")
    return c


# ------------------------------------------------------------ a terminal


def in_terminal(env, folder, root, keys, stderr_to_terminal):
    e = configure(root, env, TERM="xterm", LC_ALL="C.UTF-8")
    master, slave = terminal_pair()
    p = subprocess.Popen([env.bin], stdin=slave, stdout=slave, stderr=slave if stderr_to_terminal else subprocess.PIPE,
                         cwd=folder, env=e, start_new_session=True)
    os.close(slave)
    out = read_terminal(master, p, keys)
    p.wait(timeout=30)
    err = b"" if stderr_to_terminal else p.stderr.read()
    os.close(master)
    return p.returncode, out, err


@case
def diagnosis_in_a_terminal(env, root):
    """In a terminal the diagnosis comes after the full screen is left: on
    a pipe of its own, nothing of it on the screen; on the terminal itself,
    after the sequence that leaves the full screen."""
    c = Check("terminal")
    folder = os.path.join(root, "tiles")
    maketiles(env, folder, "--squares", "23", "--layout", "bare", "--count", "5")
    open(os.path.join(folder, "533945_H.bil"), "wb").close()
    rc, out, err = in_terminal(env, folder, os.path.join(root, "cfg1"), [b"1\r", b"\r"], False)
    c.eq(rc, 1, "exit status")
    c.true(b"Velmora [118" in out, "report on the screen")
    c.true(b"velmora:" not in out, "diagnosis on the screen")
    c.eq(err.decode(errors="replace").split("\n")[0],
         "velmora: error 64: the output file 533945_H.bil exists already; velmora never overwrites a file",
         "diagnosis on the pipe")
    rc, out, err = in_terminal(env, folder, os.path.join(root, "cfg2"), [b"1\r", b"\r"], True)
    c.eq(rc, 1, "exit status, one terminal")
    leave = out.rfind(b"\x1b[?1049l")
    said = out.find(b"velmora: error 64")
    c.true(leave >= 0, "the full screen was never left")
    c.true(said > leave, "diagnosis at %d, full screen left at %d" % (said, leave))
    return c


# ------------------------------------------------------------ main


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-manners-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
