#!/usr/bin/env python3
"""The fused loop turns against the statement-by-statement form.

Every case makes a folder of tiles with the generator, then runs the program
twice on copies of it: once as it runs by default and once with
VELMORA_STEPS=plain. Both runs must give the same exit status, the same
bytes on standard output and standard error (the whole transcript, the
statement an error or an interruption cites, the fault notes), the same
files in the folder (every output byte for byte) and the same files under
the configuration home (the error records). Cases with rules run the
program with faults in its call table: reads that fail or hand over a few
bytes at a time, and signals raised at a read in the middle of a tile, so
that the interruption falls on a poll inside a run of fused turns.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, run_table, script_arguments  # noqa: E402

WAIT = 120
SMALL = ["--count", "2000"]  # about 130 kB a tile: several read-ahead fills
ROW = ",".join("2%d" % c for c in range(10))


def case(name, tiles, mode=1, rules=None, keys="x\n", raw=None):
    return {"name": name, "tiles": tiles, "mode": mode, "rules": rules, "keys": keys, "raw": raw}


READ_AHEAD = 32768


def refused_at_refill(k, shift, value, eol):
    """A tile whose line after a run of values ends shift bytes from the
    k-th refill of the read-ahead, followed by a value the fused turns
    refuse and more values: the walk after the refill starts on it."""
    good = b"<alti>100.25</alti>" + eol
    edge = k * READ_AHEAD + shift
    out = bytearray()
    while len(out) + len(good) < edge - 40:
        out += good
    out += b"p" * (edge - len(out) - len(eol)) + eol
    out += b"<alti>" + value + b"</alti>" + eol + good * 10
    return bytes(out)


# Each entry of tiles is one call of the generator on the same folder.
CASES = [
    case("mesh of four tiles, encoding %d" % m, [["--squares", "23,24,33,34", "--seed", "7"]], mode=m)
    for m in (1, 2, 3)
] + [
    case("start point inside the tile", [["--squares", "45", "--start", "17,3"] + SMALL]),
    case("marker before the values", [["--squares", "45", "--marker", "before"] + SMALL]),
    case("no marker: the last start point", [["--squares", "12", "--start", "5,2"] + SMALL,
                                             ["--squares", "13", "--marker", "none"] + SMALL]),
    case("marker on the last line", [["--squares", "45", "--fault", "marker-last"] + SMALL]),
    case("start text without a blank", [["--squares", "45", "--fault", "no-blank"] + SMALL]),
    case("start line without tags", [["--squares", "45", "--fault", "bad-start"] + SMALL]),
    case("line ends CR alone", [["--squares", "45", "--eol", "cr"] + SMALL]),
    case("line ends LF alone", [["--squares", "45", "--eol", "lf"] + SMALL]),
    case("values without their point lines", [["--squares", "45", "--layout", "bare"] + SMALL]),
    case("empty value", [["--squares", "45", "--fault", "empty@40"] + SMALL]),
    case("indented value", [["--squares", "45", "--fault", "indent@41"] + SMALL]),
    case("unclosed value", [["--squares", "45", "--fault", "unclosed@300"] + SMALL]),
    case("value over the single range", [["--squares", "45", "--fault", "huge@700"] + SMALL]),
    case("value out of range for encoding 2", [["--squares", "45", "--fault", "range@9"] + SMALL], mode=2),
    case("no-data values, encoding 3", [["--squares", "45", "--fault", "nodata@3", "--fault", "nodata@226"] + SMALL],
         mode=3),
    case("odd value texts", [["--squares", "45", "--count", "900", "--set", "5=1e3", "--set", "6=&H7F",
                              "--set", "7=-0.00", "--set", "8=  12.5", "--set", "9=1234567890.12",
                              "--set", "10=.5", "--set", "11=+7", "--set", "12=12.345", "--set", "13=-",
                              "--set", "14=3.4E38", "--set", "15=0000000000000000000012.5",
                              "--set", "16=" + "9" * 40]]),
    case("long lines between values", [["--squares", "45", "--count", "400", "--set", "3=" + "1" * 70,
                                        "--set", "4=" + "2" * 5000]]),
    # 150 rows and more: the southern tile runs past row 2000 (error 9).
    case("values past the grid", [["--squares", "00", "--count", str(225 * 560)]]),
    case("rows past 16 bits", [["--squares", "45", "--start", "0,32760", "--count", "3000"]]),
    case("start column past 16 bits", [["--squares", "45", "--start", "32766,0", "--count", "10"]]),
    case("short reads", [["--squares", "23,24"] + SMALL], rules="read:short:path=.xml:max=4093"),
    case("reads of one byte", [["--squares", "23"] + ["--count", "300"]], rules="read:short:path=.xml:max=1"),
    case("read error in the start-point pass", [["--squares", "23"] + SMALL], rules="read:EIO:path=.xml:after=70000"),
    case("read error in the elevation pass", [["--squares", "23"] + SMALL],
         rules="read:EIO:path=.xml:after=200000"),
] + [
    case("%s in the %s pass" % (sig, phase), [["--squares", "23"] + SMALL],
         rules="read:%s:path=.xml:after=%d" % (sig, after))
    for sig in ("SIGINT", "SIGHUP", "SIGTERM")
    for phase, after in (("start-point", 50000), ("elevation", 190000))
] + [
    # The raster writer's cells: a write that fails or is cut short, and an
    # interruption at a write, fall inside a run of fused cells.
    # Whole tiles, and the faults in their rows (1051 to 1200), where the
    # cells have codes.
    case("%s at the body, encoding %d" % (what, m), [["--squares", "23,24"]], mode=m,
         rules=rule % ((4 if m == 1 else 2) * 2250 * row + 777 * m))
    for m in (1, 2, 3)
    for what, rule, row in (("disk full", "write:ENOSPC:path=_H.bil:after=%d", 1060),
                            ("short writes", "write:short:path=_H.bil:max=7001%.0s", 0),
                            ("SIGINT", "write:SIGINT:path=_H.bil:after=%d", 1100),
                            ("SIGINT late", "write:SIGINT:path=_H.bil:after=%d", 1190),
                            ("SIGTERM", "write:SIGTERM:path=_H.bil:after=%d", 1120))
] + [
    # Every flush of the body in the tiles' rows: the interruption's pump
    # falls at another statement of a cell each time.
    case("SIGINT at flush %d of the body, encoding %d" % (flush, m), [["--squares", "23,24"]], mode=m,
         rules="write:SIGINT:path=_H.bil:after=%d" % (65536 * flush + 1))
    for m, flushes in ((1, range(146, 165, 2)), (2, range(73, 83)), (3, range(73, 83)))
    for flush in flushes
] + [
    # A whole row of tiles: every cell of rows 1051 to 1200 has a code.
    # The start points move the no-data cells, which take a statement less,
    # and so the statement of a cell the pump falls on.
    case("SIGINT at flush %d of a row of tiles from %s, encoding %d" % (flush, start, m),
         [["--squares", ROW, "--seed", "3", "--start", start]],
         mode=m, rules="write:SIGINT:path=_H.bil:after=%d" % (65536 * flush + 1))
    for m, starts, flushes in ((1, ("0,0",), range(140, 170)), (2, ("0,0", "1,0", "3,0", "7,0"), range(74, 82)),
                               (3, ("0,0", "2,0"), range(74, 82)))
    for start in starts
    for flush in flushes
] + [
    # The writer's bands of rows end before the first cell that could fail:
    # such a cell at the first or the last cell of a row, in each of 16
    # rows running, falls on every row of a band, the first and the last.
    case("code past 16 bits at tile row %d, %s cell of the row, encoding %d" % (r, where, m),
         [["--squares", square, "--count", str(225 * 20), "--set", "%d=40000.00" % index]], mode=m)
    for m in (2, 3)
    for where, square in (("first", "20"), ("last", "29"))
    for r in range(1, 17)
    for index in (225 * (r - 1) if where == "first" else 225 * r - 1,)
] + [
    case("%r after the line ending at refill %d%+d, line ends %s" % (value, k, shift, name), [], raw=(
        "FG-GML-5339-45-00-DEM5A-20091001.xml", refused_at_refill(k, shift, value, eol)))
    for k in (1, 2, 3)
    for shift in (-1, 0, 1)
    for name, eol, values in (("CR", b"\r", (b"12.5%", b"&H1F", b"1e2", b"+.5", b" 5")), ("CR LF", b"\r\n", (b"12.5%",)))
    for value in values
] + [
    case("SIGINT at a read %d bytes in" % after, [["--squares", "23"] + SMALL],
         rules="read:SIGINT:path=.xml:after=%d" % after)
    for after in (33000, 65537, 98303, 131072)
]


TIME = re.compile(rb'^"TIME"="\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"$', re.M)


def tree(root, records=False):
    """Every file under root: its path from root and its sha256. A record's
    time of writing is the clock's: in records it is kept as its form."""
    out = {}
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                data = f.read()
            if records:
                data = TIME.sub(b'"TIME"=<a time>', data)
            out[os.path.relpath(p, root)] = hashlib.sha256(data).hexdigest()
    return out


def run(env, entry, root, plain):
    folder = os.path.join(root, "tiles")
    shutil.copytree(os.path.realpath(os.path.join(root, "made")), folder)
    home = os.path.join(root, "home")
    os.makedirs(home)
    e = dict(os.environ)
    for k in ("VELMORA_STEPS", "VELMORA_FAULT", "VELMORA_FAULT_REPORT"):
        e.pop(k, None)
    e.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CONFIG_DIRS=os.path.join(home, "etc"))
    if plain:
        e["VELMORA_STEPS"] = "plain"
    program = env.program
    if entry["rules"]:
        program = env.faulty
        e["VELMORA_FAULT"] = entry["rules"]
    p = subprocess.run([program], cwd=folder, env=e, input=("%d\n%s" % (entry["mode"], entry["keys"])).encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
    result = {"status": p.returncode, "stdout": p.stdout, "stderr": p.stderr, "files": tree(folder),
              "records": tree(home, records=True)}
    shutil.rmtree(folder)
    shutil.rmtree(home)
    return result


def check_case(env, entry, root):
    c = Check(entry["name"])
    made = os.path.join(root, "made")
    os.makedirs(root)
    # Cases on the same tiles share one folder of them, made once.
    key = hashlib.sha256(repr((entry["tiles"], entry["raw"])).encode()).hexdigest()[:16]
    with env.lock:
        shared = os.path.join(env.top, "tiles-" + key)
        if not os.path.isdir(shared):
            os.makedirs(shared + ".new")
            for args in entry["tiles"]:
                subprocess.run([env.maketiles, "--out", shared + ".new"] + args, check=True,
                               stdout=subprocess.DEVNULL)
            if entry["raw"]:
                with open(os.path.join(shared + ".new", entry["raw"][0]), "wb") as f:
                    f.write(entry["raw"][1])
            os.rename(shared + ".new", shared)
    os.symlink(shared, made)
    fused = run(env, entry, root, plain=False)
    plain = run(env, entry, root, plain=True)
    for what in ("status", "stdout", "stderr", "files", "records"):
        c.eq(fused[what], plain[what], what)
    err = fused["stderr"].decode("utf-8", errors="replace")
    c.true("Sanitizer" not in err and "runtime error:" not in err, "sanitizer report: %s" % err[-2000:])
    # A fault that never struck would compare nothing of interest.
    if entry["rules"]:
        c.true("fault: " in err, "the fault never struck")
    return c.failures


class Env:
    def __init__(self, args):
        self.program = os.path.abspath(args.bin)
        self.faulty = os.path.join(os.path.abspath(args.build), "tests", "programs", "faulty_velmora")
        self.maketiles = os.path.join(os.path.abspath(args.build), "bin", "maketiles")
        self.top = tempfile.mkdtemp(prefix="velmora-steps.")
        self.lock = threading.Lock()


def main():
    args = script_arguments("bin", "source")
    return run_table(Env(args), CASES, check_case, args.k)


if __name__ == "__main__":
    sys.exit(main())
