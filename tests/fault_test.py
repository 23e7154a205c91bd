#!/usr/bin/env python3
"""The converter under injected faults: full disks, write and read errors,
refused opens, an unwritable hive and a missing message library.

Every case runs build/tests/programs/faulty_velmora (the real program with
wrappers in the platform's call table) behind pipes, in a folder of two small
tiles beside a file of the user's, with its own configuration folders. The
table below says which call fails and how, and what the run must give: the
runtime error, the statement it cites, the report and its key wait, exit
status 1, the hive record (or the old hive left whole), no descriptor left
open, no file touched that was there before, and the outputs as far as they
got.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, DIALOGUE, PROMPT, PRESS_KEY, run_table, script_arguments  # noqa: E402

OUTPUT_LINES = ["標高データの出力", "533945_H.bil ファイル出力中"]
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"
OTHER_KEY = "HKEY_CURRENT_USER\\Software\\Someone Else\\Settings"
SQUARES = (23, 24)
VALUES_PER_TILE = 3000  # about 200 kB a tile: several read-ahead fills
CELLS = 1500 * 2250
BODY = "533945_H.bil"
HEADER = "533945_H.hdr"
KEEP = "notes.txt"  # a file of the user's that no run may touch

# The hive a case may start with: an older error record and a key of
# another program, which a failed write must leave exactly as they are.
OLD_HIVE = ("REGEDIT4\n\n[%s]\n\"Colour\"=\"blue\"\n\n[%s]\n\"MODL\"=\"Older\"\n\"LINE\"=dword:00000007\n"
            "\"CODE\"=dword:00000005\n" % (OTHER_KEY, ERROR_KEY))

HIVE_LINE = re.compile(r'^(REGEDIT4|\[[^\]]+\]|"(?:[^"\\]|\\.)*"=("(?:[^"\\]|\\.)*"|dword:[0-9a-f]{8})|)$')


def tile_name(square):
    return "FG-GML-5339-45-%02d-DEM5A-20161001.xml" % square


def read_hive(path):
    """{section: {name: text or int}}, and the lines that are not of the
    hive's form (a half-written file shows there)."""
    sections, bad, current = {}, [], None
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        bad.append("no line end at the end")
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        if not HIVE_LINE.match(line):
            bad.append(line)
            continue
        if line.startswith("["):
            current = sections.setdefault(line[1:-1], {})
        elif line.startswith('"') and current is not None:
            m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            data = m.group(2)
            current[m.group(1)] = (int(data[6:], 16) if data.startswith("dword:")
                                   else re.sub(r"\\(.)", r"\1", data[1:-1]))
    return sections, bad


class Env:
    def __init__(self, args):
        self.build = args.build
        self.program = os.path.join(args.build, "tests", "programs", "faulty_velmora")
        self.maketiles = os.path.join(args.build, "bin", "maketiles")
        self.msglib = os.path.join(args.build, "lib") + "/"
        self.top = tempfile.mkdtemp(prefix="velmora-fault-")
        self.lock = threading.Lock()
        self.messages = {}
        self.references = {}
        self.tiles = os.path.join(self.top, "template")
        for s in SQUARES:
            subprocess.run([self.maketiles, "--out", self.tiles, "--squares", "%02d" % s, "--seed", str(s),
                            "--count", str(VALUES_PER_TILE)], check=True)
        with open(os.path.join(self.tiles, KEEP), "w") as f:
            f.write("my own notes, not a tile\n")
        self.tile_size = os.path.getsize(os.path.join(self.tiles, tile_name(SQUARES[0])))

    def message(self, number):
        """The library's text for an error number; None where the library
        cannot be loaded into this interpreter (a sanitizer build's)."""
        with self.lock:
            if number not in self.messages:
                code = ("import ctypes, sys\n"
                        "f = ctypes.CDLL(sys.argv[1])['$VkGetErrMsg']\n"
                        "f.restype = ctypes.c_uint32\n"
                        "f.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]\n"
                        "b = ctypes.create_string_buffer(256)\n"
                        "print(b.value.hex() if f(None, int(sys.argv[2]), b, 256) else '-')\n")
                p = subprocess.run([sys.executable, "-c", code, os.path.join(self.msglib, "Q7R2RE63.DLL"),
                                    str(number)], capture_output=True, text=True)
                out = p.stdout.strip()
                self.messages[number] = None if p.returncode != 0 else (
                    bytes.fromhex(out).decode("cp932") if out != "-" else "")
            return self.messages[number]

    def reference(self, mode):
        """Body and header of an uninterrupted run on the same tiles."""
        with self.lock:
            if mode not in self.references:
                root = os.path.join(self.top, "reference-%d" % mode)
                r = run(self, root, "", mode)
                if r.rc != 0 or r.lines != start(mode) + [tile_name(s) for s in SQUARES] + OUTPUT_LINES + [""]:
                    raise RuntimeError("the run without faults failed: %r %r" % (r.rc, r.out[-300:]))
                with open(os.path.join(r.folder, BODY), "rb") as f:
                    body = f.read()
                with open(os.path.join(r.folder, HEADER), "rb") as f:
                    header = f.read()
                if len(body) != CELLS * (4 if mode == 1 else 2) or len(header) != 170:
                    raise RuntimeError("reference outputs of %d and %d bytes" % (len(body), len(header)))
                self.references[mode] = (body, header)
            return self.references[mode]


class Result:
    pass


def start(mode):
    return DIALOGUE + [PROMPT + str(mode)]


def configure(env, root, tessel="library", hive=None, config_made=True):
    """The configuration folders of one run; the machine hive names the
    message library's folder (or an empty one), the user hive starts as
    given."""
    home = os.path.join(root, "config-home")
    system = os.path.join(root, "config-system")
    os.makedirs(os.path.join(system, "orvalis"))
    folder = env.msglib if tessel == "library" else os.path.join(root, "no-library") + "/"
    os.makedirs(os.path.join(root, "no-library"), exist_ok=True)
    with open(os.path.join(system, "orvalis", "system.reg"), "w", encoding="utf-8") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s"\n' % folder)
    if config_made:
        os.makedirs(os.path.join(home, "orvalis"), mode=0o700)
    if hive is not None:
        with open(os.path.join(home, "orvalis", "user.reg"), "w", encoding="utf-8") as f:
            f.write(hive)
    e = {k: v for k, v in os.environ.items() if k not in ("TERM", "VELMORA_FAULT", "VELMORA_FAULT_REPORT")}
    e.update(XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=system, LC_ALL="C.UTF-8", HOME=root)
    return e, home


def snapshot(folder):
    """Every file of the folder with its bytes and modification time."""
    out = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            out[name] = (f.read(), os.stat(path).st_mtime_ns)
    return out


def run(env, root, fault, mode, folder_kind="tiles", stdin=None, **config):
    os.makedirs(root)
    folder = os.path.join(root, "tiles")
    if folder_kind == "tiles":
        shutil.copytree(env.tiles, folder)
    else:
        os.makedirs(folder)
        with open(os.path.join(folder, KEEP), "w") as f:
            f.write("my own notes, not a tile\n")
    e, home = configure(env, root, **config)
    report = os.path.join(root, "open-files")
    e.update(VELMORA_FAULT_REPORT=report)
    if fault:
        e["VELMORA_FAULT"] = fault
    r = Result()
    r.folder, r.home = folder, home
    r.before = snapshot(folder)
    p = subprocess.run([env.program], input=stdin if stdin is not None else b"%d\nx" % mode, cwd=folder, env=e,
                       capture_output=True, timeout=300)
    r.rc = p.returncode
    r.out = p.stdout.decode("utf-8", errors="replace")
    r.lines = r.out.split("\n")
    r.err = p.stderr.decode("utf-8", errors="replace")
    r.open_files = open(report).read() if os.path.exists(report) else None
    return r




# ------------------------------------------------------------ the table
#
# name: what fails and where
# fault: the VELMORA_FAULT rules (a function of the environment where a
#   size is needed)
# mode: the answer
# error, line, location: the runtime error, its statement, its location code;
#   None: a fault the run must ride out, ending as a run without faults does
# api: the system code SystemErrorToRuntimeError recorded (None: none)
# shown: tile names printed before the error; output: the raster lines too
# body, header: None (never made), "full", or the byte count it holds,
#   which is always a prefix of what an uninterrupted run writes
# hive: "new" (the error record written), "old" (the starting hive left
#   byte for byte), "none" (no hive file at all)
# message: whether the report has the library's message row
# folder: "tiles", or "empty" (no tile: error 55 at the first open)
# config: how the configuration folders are made

CASES = []


def case(name, fault, mode, error, line, location, api=None, shown=0, output=False, body=None, header=None,
         hive="new", message=True, folder="tiles", **config):
    CASES.append(dict(name=name, fault=fault, mode=mode, error=error, line=line, location=location, api=api,
                      shown=shown, output=output, body=body, header=header, hive=hive, message=message,
                      folder=folder, config=config))


ALL = len(SQUARES)
BODY1 = CELLS * 4
BODY2 = CELLS * 2

# The raster body: a full disk and write faults, early and in its last bytes
# (which the put buffer holds until the channel closes), in every encoding.
case("body_disk_full_early", "write:ENOSPC:path=_H.bil:after=100000", 1, 67, 122, 0x1905, api=112,
     shown=ALL, output=True, body=100000)
case("body_write_fault_encoding_2", "write:EIO:path=_H.bil:after=300000", 2, 67, 130, 0x1905, api=29,
     shown=ALL, output=True, body=300000)
case("body_disk_full_encoding_3", "write:ENOSPC:path=_H.bil:after=65536", 3, 67, 138, 0x1905, api=112,
     shown=ALL, output=True, body=65536)
case("body_disk_full_in_its_last_bytes", "write:ENOSPC:path=_H.bil:after=%d" % (BODY1 - 20000), 1, 67, 122,
     0x1905, api=112, shown=ALL, output=True, body=BODY1 - 20000)
case("body_write_fault_in_its_last_bytes", "write:EIO:path=_H.bil:after=%d" % (BODY2 - 2), 2, 67, 130, 0x1905,
     api=29, shown=ALL, output=True, body=BODY2 - 2)
case("body_cannot_be_created_disk_full", "open:ENOSPC:path=_H.bil", 1, 67, 118, 0x2008, api=112, shown=ALL,
     output=True)
case("body_access_denied", "open:EACCES:path=_H.bil", 2, 75, 118, 0x2008, api=5, shown=ALL, output=True)

# The header: its open, its first line, a line cut short.
case("header_too_many_files", "open:EMFILE:path=_H.hdr", 1, 66, 143, 0x2008, api=4, shown=ALL, output=True,
     body="full")
case("header_disk_full_at_its_first_line", "write:ENOSPC:path=_H.hdr", 2, 67, 144, 0x5703, api=112, shown=ALL,
     output=True, body="full", header=0)
case("header_write_fault_in_its_third_line", "write:EIO:path=_H.hdr:after=30", 3, 67, 146, 0x5703, api=29,
     shown=ALL, output=True, body="full", header=30)

# The folder cannot be listed: the search has no entry and raises nothing,
# so the tile loop opens the empty name once.
case("folder_cannot_be_listed", "opendir:EACCES", 2, 55, 39, 0x2008)

# The tiles: refused opens, read faults in either pass of either tile.
case("tile_access_denied", "open:EACCES:path=.xml", 1, 75, 39, 0x2008, api=5)
case("tile_too_many_files_at_its_second_pass", "open:EMFILE:path=.xml:after=1", 1, 66, 57, 0x2008, api=4)
case("tile_read_fault_in_the_start_pass", "read:EIO:path=.xml:after=40000", 1, 54, 41, 0x5002, api=30)
case("tile_read_fault_in_the_elevation_pass", lambda env: "read:EIO:path=.xml:after=%d" % (env.tile_size + 40000),
     2, 54, 77, 0x5002, api=30, shown=1)
case("second_tile_read_fault", lambda env: "read:EIO:path=.xml:after=%d" % (2 * env.tile_size + 100000), 3, 54,
     41, 0x5002, api=30, shown=1)

# The hive: the error is reported all the same, and the hive holds the old
# record or the new one, never half a file (no tile: error 55 at the open).
case("hive_replaced_without_faults", "", 1, 55, 39, 0x2008, folder="empty", hive="new", old_hive=True)
case("hive_rename_fails", "rename:EIO:path=user.reg", 1, 55, 39, 0x2008, folder="empty", hive="old",
     old_hive=True)
case("hive_replacement_disk_full", "write:ENOSPC:path=user.reg.tmp", 1, 55, 39, 0x2008, folder="empty",
     hive="old", old_hive=True)
case("hive_replacement_cut_short", "write:EIO:path=user.reg.tmp:after=40", 1, 55, 39, 0x2008, folder="empty",
     hive="old", old_hive=True)
case("hive_replacement_not_synced", "fsync:EIO:path=user.reg.tmp", 1, 55, 39, 0x2008, folder="empty",
     hive="old", old_hive=True)
case("hive_folder_unwritable", "open:EACCES:path=orvalis/user.reg.", 1, 55, 39, 0x2008, folder="empty",
     hive="old", old_hive=True)
case("hive_lock_refused", "flock:EIO:path=user.reg.lock", 1, 55, 39, 0x2008, folder="empty", hive="old",
     old_hive=True)
case("hive_folder_cannot_be_made", "mkdir:EACCES", 1, 55, 39, 0x2008, folder="empty", hive="none",
     config_made=False)
# A read fault's own record (APIERR) and the error record both fail.
case("hive_unwritable_after_a_read_fault", "read:EIO:path=.xml:after=40000;rename:EACCES:path=user.reg", 1, 54,
     41, 0x5002, hive="old", old_hive=True)

# What a kernel may do to any call without anything being wrong: interrupt
# it (EINTR) or hand over fewer bytes than asked. The run goes on as if
# nothing happened.
case("tile_opens_interrupted", "open:EINTR:path=.xml:times=2", 1, None, None, None, shown=ALL, output=True,
     body="full", header="full", hive="none")
case("tile_reads_interrupted", "read:EINTR:path=.xml:after=1000:times=5", 2, None, None, None, shown=ALL,
     output=True, body="full", header="full", hive="none")
case("tiles_read_a_few_bytes_at_a_time", "read:short:path=.xml:max=100", 3, None, None, None, shown=ALL,
     output=True, body="full", header="full", hive="none")
case("answer_read_interrupted", "read:EINTR:path=:times=3", 1, None, None, None, shown=ALL, output=True,
     body="full", header="full", hive="none")
case("body_writes_interrupted", "write:EINTR:path=_H.bil:after=100000:times=5", 1, None, None, None, shown=ALL,
     output=True, body="full", header="full", hive="none")
case("body_written_a_little_at_a_time", "write:short:path=_H.bil:max=1000", 2, None, None, None, shown=ALL,
     output=True, body="full", header="full", hive="none")
case("header_writes_interrupted", "write:EINTR:path=_H.hdr:times=3", 3, None, None, None, shown=ALL,
     output=True, body="full", header="full", hive="none")
case("hive_written_a_few_bytes_at_a_time", "write:short:path=user.reg:max=3", 1, 55, 39, 0x2008,
     folder="empty", hive="new", old_hive=True)
# Every call of the hive's replacement interrupted once: the record is
# written all the same.
for _call, _rule in (("opens", "open:EINTR:path=user.reg:times=3"), ("sync", "fsync:EINTR:path=user.reg.tmp:times=1"),
                     ("close", "close:EINTR:path=user.reg.tmp:times=1"), ("rename", "rename:EINTR:path=user.reg:times=1")):
    case("hive_%s_interrupted" % _call, _rule, 1, 55, 39, 0x2008, folder="empty", hive="new", old_hive=True)
case("hive_transfers_interrupted", "read:EINTR:path=user.reg:times=2;write:EINTR:path=user.reg.tmp:times=2;"
     "flock:EINTR:times=2", 1, 55, 39, 0x2008, folder="empty", hive="new", old_hive=True)

# The message library: not found, not loadable, exporting nothing.
case("library_folder_empty", "", 1, 55, 39, 0x2008, folder="empty", message=False, tessel="empty")
case("library_not_loadable", "dlopen:null", 1, 55, 39, 0x2008, folder="empty", message=False)
case("library_exports_nothing", "dlsym:null", 2, 55, 39, 0x2008, folder="empty", message=False)


def check_case(env, entry, root):
    c = Check()
    fault = entry["fault"](env) if callable(entry["fault"]) else entry["fault"]
    config = dict(entry["config"])
    hive_text = OLD_HIVE if config.pop("old_hive", False) else None
    r = run(env, root, fault, entry["mode"], folder_kind=entry["folder"], hive=hive_text, **config)
    mode = entry["mode"]

    # The end of the run: status 1 (0 for a fault ridden out), nothing
    # crashed, the fault struck.
    c.eq(r.rc, 1 if entry["error"] else 0, "exit status")
    c.true("Sanitizer" not in r.err and "runtime error:" not in r.err, "sanitizer report: %s" % r.err[-2000:])
    if fault:
        for rule in fault.split(";"):
            c.true("fault: " + rule in r.err, "the fault %r never struck" % rule)

    # The transcript: what came before, a blank row, the report, the
    # message, the key prompt, and the row the key moves to.
    names = [tile_name(s) for s in SQUARES] if entry["folder"] == "tiles" else []
    before = start(mode) + names[:entry["shown"]] + (OUTPUT_LINES if entry["output"] else [])
    c.eq(r.lines[:len(before)], before, "transcript before the report")
    tail = r.lines[len(before):]
    if entry["error"] is None:
        c.eq(tail, [""], "transcript after the output lines")
    else:
        report = "Velmora [%d行]:エラー[%d]" % (entry["line"], entry["error"])
        message = env.message(entry["error"]) if entry["message"] else ""
        if message is None:  # the library's text cannot be read here: only its row
            c.true(len(tail) == 5 and tail[2] not in ("", PRESS_KEY), "a message row in %r" % tail)
            message = tail[2] if len(tail) > 2 else ""
        c.eq(tail, ["", report] + ([message] if message else []) + [PRESS_KEY, ""], "report")

    # Every channel and hive file closed by the end.
    c.eq(r.open_files, "", "descriptors left open")

    # The files the folder held before the run are as they were.
    after = snapshot(r.folder)
    for name, (data, mtime) in r.before.items():
        c.true(name in after and after[name] == (data, mtime), "%s was touched" % name)
    made = sorted(set(after) - set(r.before))
    want_made = sorted(([BODY] if entry["body"] is not None else []) + ([HEADER] if entry["header"] is not None else []))
    c.eq(made, want_made, "files made")

    # The outputs as far as they got: a prefix of an uninterrupted run's.
    if entry["body"] is not None or entry["header"] is not None:
        ref_body, ref_header = env.reference(mode)
        for name, want, ref in ((BODY, entry["body"], ref_body), (HEADER, entry["header"], ref_header)):
            if want is None or name not in after:
                continue
            data = after[name][0]
            c.eq(len(data), len(ref) if want == "full" else want, "%s size" % name)
            c.true(data == ref[:len(data)], "%s is not a prefix of the uninterrupted run's" % name)

    # The hive: whole, and holding the old record or the new one.
    hive = os.path.join(r.home, "orvalis", "user.reg")
    folder = os.path.dirname(hive)
    leftovers = sorted(f for f in os.listdir(folder) if f.endswith(".tmp")) if os.path.isdir(folder) else []
    c.eq(leftovers, [], "temporary hive files left")
    if entry["hive"] == "none":
        c.true(not os.path.exists(hive), "a hive was written")
        c.eq(os.listdir(folder) if os.path.isdir(folder) else [], [], "files in the hive's folder")
    elif entry["hive"] == "old":
        c.true(os.path.exists(hive) and open(hive, encoding="utf-8").read() == OLD_HIVE, "the old hive changed")
    else:
        sections, bad = read_hive(hive) if os.path.exists(hive) else ({}, ["no hive"])
        c.eq(bad, [], "lines of the hive not of its form")
        record = sections.get(ERROR_KEY, {})
        c.eq((record.get("MODL"), record.get("LINE"), record.get("CODE")), ("Velmora", entry["line"], entry["error"]),
             "error record")
        c.eq((record.get("FUNC"), record.get("INFO")), (entry["location"] >> 8, entry["location"] & 0xFF),
             "error record location")
        c.eq(record.get("APIERR"), entry["api"], "system code recorded")
        if hive_text is not None:
            c.eq(sections.get(OTHER_KEY), {"Colour": "blue"}, "another program's key")
    return c.failures


def main():
    args = script_arguments("bin", "source")
    return run_table(Env(args), CASES, check_case, args.k)


if __name__ == "__main__":
    sys.exit(main())
