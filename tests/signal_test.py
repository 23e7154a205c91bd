#!/usr/bin/env python3
"""SIGINT, SIGHUP and SIGTERM in the middle of a run, during the tile pass and
during the raster pass.

A signal comes either from inside, raised by faulty_velmora at a chosen byte
of the tiles read or of the body written (the same moment on every machine),
or from outside, sent by the test once faulty_velmora says that it holds a
call of the phase until a signal comes.

SIGINT is the interruption key: the interruption report citing a statement of
the phase, a key wait, exit status 130, no error record. SIGHUP and SIGTERM
close the window: the run ends without a word on the console and without
waiting for a key, with status 0 in the tile pass, where nothing is written
yet; in the raster pass the body is left cut short, so the run fails with
128 + the signal and the diagnosis on standard error names the signal and
the partial body. A signal while a report waits for its key ends the wait,
SIGINT as a key and a closed window at once, and the run ends as the report
said: status 1 after an error report, 130 after the interruption's.

In every case the body holds exactly the bytes put so far, whole cells that
begin the body of an uninterrupted run, already at the moment the
interruption report waits for its key; no header is written, no descriptor is
left open and no file of the folder is touched.
"""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_test import (BODY, CELLS, HEADER, OUTPUT_LINES, SQUARES, Env, configure, snapshot, start,  # noqa: E402
                        tile_name)
from scriptsupport import PRESS_KEY, Check, run_table, script_arguments, wait_until, waits_for_input  # noqa: E402

TILE_STATEMENTS = range(39, 94)
RASTER_STATEMENTS = range(119, 142)
INTERRUPTED = "中断しました Velmora[%d行] "
WAIT = 120  # seconds any one step may take, however slow the build


class Output:
    """Standard output as it arrives, read by a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self.cond = threading.Condition()
        self.done = False
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            with self.cond:
                if not chunk:
                    self.done = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, text, timeout=WAIT):
        want = text.encode("utf-8")
        end = time.monotonic() + timeout
        with self.cond:
            while want not in self.data and not self.done:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return want in self.data

    def text(self):
        self.thread.join(WAIT)
        return self.data.decode("utf-8", errors="replace")


# ------------------------------------------------------------ the table
#
# name, the signal, the phase it comes in, and how: "inside" (raised by the
# fault program at a byte of the tiles or the body) or "outside" (sent by the
# test while the fault program holds a call of the phase for it).

def inside(phase, sig):
    def rules(env):
        if phase == "tiles":  # in the elevation pass of the first tile
            return "read:%s:path=.xml:after=%d" % (sig, env.tile_size + 50000)
        return "write:%s:path=_H.bil:after=1000000" % sig
    return rules


def outside(phase):
    def rules(env):
        if phase == "tiles":  # in the elevation pass of the first tile
            return "read:hold:path=.xml:after=%d" % (env.tile_size + 20000)
        return "write:hold:path=_H.bil:after=2000000"
    return rules


# Signals while a report waits for its key: the error report of a tile that
# cannot be opened (error 75 at statement 39), and the interruption's own.
REPORT_FAULT = "open:EACCES:path=.xml"
INTERRUPT_AT = "write:SIGINT:path=_H.bil:after=1000000"

def reader_gone(env):
    """Standard output refused from the second tile's name on."""
    shown = "\n".join(start(1) + [tile_name(SQUARES[0])]) + "\n"
    return "write:EPIPE:path=stdout:after=%d" % len(shown.encode("utf-8"))


CASES = []
# A reader that has gone away closes the window as a hang-up does; the run
# notices it at the next line it prints, the second tile's name.
CASES.append(dict(name="reader_gone_in_the_tiles_pass", signal="lost output", phase="tiles", how="inside", mode=1,
                  rules=reader_gone))
for _sig in ("SIGINT", "SIGHUP", "SIGTERM"):
    CASES.append(dict(name="%s_while_an_error_report_waits" % _sig.lower(), signal=_sig, phase="report",
                      how="outside", mode=1, rules=lambda env: REPORT_FAULT))
for _sig in ("SIGHUP", "SIGTERM"):
    CASES.append(dict(name="%s_while_the_interruption_report_waits" % _sig.lower(), signal=_sig,
                      phase="interruption", how="outside", mode=2, rules=lambda env: INTERRUPT_AT))
for _phase in ("tiles", "raster"):
    for _sig in ("SIGINT", "SIGHUP", "SIGTERM"):
        for _how in ("inside", "outside"):
            CASES.append(dict(name="%s_in_the_%s_pass_from_%s" % (_sig.lower(), _phase, _how), signal=_sig,
                              phase=_phase, how=_how, mode={"tiles": 1, "raster": 2}[_phase] + (_sig == "SIGTERM"),
                              rules=inside(_phase, _sig) if _how == "inside" else outside(_phase)))


def check_report_case(env, entry, root):
    """A signal while a report waits: SIGINT is a key like any other, a
    closed window ends the wait at once; the run ends as the report said."""
    c = Check()
    mode = entry["mode"]
    os.makedirs(root)
    folder = os.path.join(root, "tiles")
    shutil.copytree(env.tiles, folder)
    e, home = configure(env, root)
    report = os.path.join(root, "open-files")
    e.update(VELMORA_FAULT_REPORT=report, VELMORA_FAULT=entry["rules"](env))
    p = subprocess.Popen([env.program], cwd=folder, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, said = Output(p.stdout), Output(p.stderr)
    try:
        p.stdin.write(b"%d\n" % mode)
        p.stdin.flush()
        c.true(out.wait_for(PRESS_KEY), "no key prompt: %r" % out.data[-300:])
        c.true(wait_until(lambda: waits_for_input(p.pid), WAIT), "the run did not wait for a key")
        p.send_signal(getattr(signal, entry["signal"]))
        rc = p.wait(timeout=WAIT)  # no key is ever typed
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    p.stdin.close()
    lines = out.text().split("\n")
    err = said.text()
    c.true("Sanitizer" not in err and "runtime error:" not in err, "sanitizer report: %s" % err[-2000:])
    names = [tile_name(s) for s in SQUARES]
    if entry["phase"] == "report":
        c.eq(rc, 1, "exit status")
        c.eq(lines[:len(start(mode)) + 2], start(mode) + ["", "Velmora [39行]:エラー[75]"], "the error report")
        c.true(PRESS_KEY in lines and "中断しました" not in "".join(lines), "a second report: %r" % lines[-5:])
        record = os.path.join(home, "orvalis", "user.reg")
        c.true(os.path.exists(record) and '"CODE"=dword:0000004b' in open(record, encoding="utf-8").read(),
               "no record of error 75")
    else:
        c.eq(rc, 130, "exit status")
        prefix = start(mode) + names + OUTPUT_LINES
        c.eq(lines[:len(prefix)], prefix, "transcript before the interruption")
        tail = lines[len(prefix):]
        c.true(len(tail) >= 3 and tail[0] == "" and tail[1].startswith("中断しました Velmora[") and tail[2] == PRESS_KEY,
               "interruption report: %r" % tail)
        data = open(os.path.join(folder, BODY), "rb").read()
        c.eq(len(data) % 2, 0, "body size modulo the cell size")
        c.true(data == env.reference(mode)[0][:len(data)], "the body is not a prefix of the uninterrupted run's")
    c.eq(open(report).read() if os.path.exists(report) else None, "", "descriptors left open")
    c.true(HEADER not in os.listdir(folder), "a header was written")
    return c.failures


def check_case(env, entry, root):
    if entry["phase"] in ("report", "interruption"):
        return check_report_case(env, entry, root)
    c = Check()
    mode = entry["mode"]
    os.makedirs(root)
    folder = os.path.join(root, "tiles")
    shutil.copytree(env.tiles, folder)
    e, home = configure(env, root)
    report = os.path.join(root, "open-files")
    rules = entry["rules"](env)
    e.update(VELMORA_FAULT_REPORT=report, VELMORA_FAULT=rules)
    before = snapshot(folder)
    body_path = os.path.join(folder, BODY)

    p = subprocess.Popen([env.program], cwd=folder, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, said = Output(p.stdout), Output(p.stderr)
    try:
        p.stdin.write(b"%d\n" % mode)
        p.stdin.flush()
        if entry["how"] == "outside":
            reached = said.wait_for("fault: %s\n" % rules)
            c.true(reached, "the run never reached the %s pass: %r" % (entry["phase"], out.data[-300:]))
            c.true(p.poll() is None, "the run ended before the signal")
            p.send_signal(getattr(signal, entry["signal"]))

        if entry["signal"] == "SIGINT":
            # The report waits for its key: by then every byte put is in the
            # file, and nothing more comes after it.
            c.true(out.wait_for(PRESS_KEY), "no key prompt: %r" % out.data[-300:])
            c.true(wait_until(lambda: waits_for_input(p.pid), WAIT), "the run did not wait for a key")
            size_at_report = os.path.getsize(body_path) if os.path.exists(body_path) else None
            p.stdin.write(b"x")
            p.stdin.flush()
        # No key for a closed window: the run must end by itself.
        rc = p.wait(timeout=WAIT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    p.stdin.close()
    text = out.text()
    err = said.text()

    c.true("Sanitizer" not in err and "runtime error:" not in err, "sanitizer report: %s" % err[-2000:])
    c.true("fault: " + rules in err, "the signal was never raised" if entry["how"] == "inside" else "no hold")
    lines = text.split("\n")
    names = [tile_name(s) for s in SQUARES]
    statements = TILE_STATEMENTS if entry["phase"] == "tiles" else RASTER_STATEMENTS
    if entry["phase"] == "tiles":
        shown = lines[len(start(mode)):]
        k = 0
        while k < len(shown) and k < len(names) and shown[k] == names[k]:
            k += 1
        prefix = start(mode) + names[:k]
        c.true(k == 1, "tile names shown: %r" % shown)
    else:
        prefix = start(mode) + names + OUTPUT_LINES
    c.eq(lines[:len(prefix)], prefix, "transcript before the signal")
    tail = lines[len(prefix):]

    if entry["signal"] == "SIGINT":
        c.eq(rc, 130, "exit status")
        c.true(len(tail) == 4 and tail[0] == "" and tail[2:] == [PRESS_KEY, ""], "interruption report: %r" % tail)
        cited = [n for n in statements if len(tail) > 1 and tail[1] == INTERRUPTED % n]
        c.true(len(cited) == 1, "the report cites no statement of the %s pass: %r" % (entry["phase"], tail))
    else:
        cut_short = entry["phase"] == "raster"
        c.eq(rc, 128 + getattr(signal, entry["signal"]).value if cut_short else 0, "exit status")
        c.eq(tail, [""], "a closed window ends without a word")
        said = [line for line in err.split("\n") if line.startswith("velmora: ")]
        if not cut_short:
            c.eq(said, [], "a diagnosis after a closed window in the tile pass")

    c.eq(open(report).read() if os.path.exists(report) else None, "", "descriptors left open")
    c.true(not os.path.exists(os.path.join(home, "orvalis", "user.reg")), "an error record was written")
    after = snapshot(folder)
    for name, state in before.items():
        c.true(after.get(name) == state, "%s was touched" % name)
    c.true(HEADER not in after, "a header was written")
    if entry["phase"] == "tiles":
        c.true(BODY not in after, "a body was written")
    else:
        data = after.get(BODY, (b"",))[0]
        cell = 4 if mode == 1 else 2
        ref_body, _ = env.reference(mode)
        c.true(0 < len(data) < CELLS * cell, "body of %d bytes" % len(data))
        c.eq(len(data) % cell, 0, "body size modulo the cell size")
        c.true(data == ref_body[:len(data)], "the body is not a prefix of the uninterrupted run's")
        if entry["signal"] == "SIGINT":
            c.eq(size_at_report, len(data), "body size while the report waits for its key")
        else:
            c.eq(said, ["velmora: ended by %s while writing %s" % (entry["signal"], BODY),
                        "velmora: %s was left incomplete: %d of %d bytes; remove it before the next run"
                        % (BODY, len(data), CELLS * cell)], "the diagnosis of the cut-short body")
    return c.failures


def main():
    args = script_arguments("bin", "source")
    return run_table(Env(args), CASES, check_case, args.k)


if __name__ == "__main__":
    sys.exit(main())
