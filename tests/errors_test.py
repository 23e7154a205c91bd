"""Error reports, the interruption, the crash handler and the ends of a run,
seen from outside: small programs on the runtime run behind pipes, with both
hives in a temporary folder."""

import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import case_with, run_cases, scratch_env, script_arguments  # noqa: E402

REPORT = "Velmora [17行]:エラー[9]"
MESSAGE_9 = "添字が宣言の範囲外です。"
PRESS_KEY = "任意のキーを押してください"
REPORTED = "\n" + REPORT + "\n" + MESSAGE_9 + "\n" + PRESS_KEY + "\n"
REPORTED_BARE = "\n" + REPORT + "\n" + PRESS_KEY + "\n"
MODE = "独立型"
VERSION = "V6.30 L10 U002+1"
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"


def read_hive(path):
    """The sections of a hive file: {key: {name: text or int}}."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                current = sections.setdefault(line.strip()[1:-1], {})
                continue
            m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if not m or current is None:
                continue
            name, data = m.group(1), m.group(2)
            if data.startswith('"') and data.endswith('"'):
                current[name] = re.sub(r"\\(.)", r"\1", data[1:-1])
            elif data.startswith("dword:"):
                current[name] = int(data[6:], 16)
    return sections


class Run:
    """A case's programs, both hives in its folder."""

    def __init__(self, env, root):
        self.build = env.build
        self.dir = root
        self.user_hive = os.path.join(root, "user", "orvalis", "user.reg")
        self.machine_hive = os.path.join(root, "machine", "orvalis", "system.reg")
        self.env = scratch_env(root)

    def program(self, name):
        return os.path.join(self.build, "tests", "programs", name)

    def setup_messages(self, c, *extra):
        r = subprocess.run(
            [os.path.join(self.build, "bin", "velmora-setup"), "--messages", os.path.join(self.build, "lib") + "/",
             *extra], env=self.env, capture_output=True, timeout=60)
        c.must(r.returncode == 0, "velmora-setup: " + r.stderr.decode())
        return r

    def run_program(self, name, *args, stdin=b"x", timeout=60):
        return subprocess.run([self.program(name), *args], input=stdin, env=self.env, capture_output=True,
                              timeout=timeout)

    def error_record(self):
        return read_hive(self.user_hive).get(ERROR_KEY, {}) if os.path.exists(self.user_hive) else {}


def check_record(c, run, info):
    record = run.error_record()
    c.eq(record.get("MODL"), "Velmora", "record MODL")
    c.eq(record.get("LINE"), 17, "record LINE")
    c.eq(record.get("CODE"), 9, "record CODE")
    c.eq(record.get("FUNC"), 0xBF, "record FUNC")
    c.eq(record.get("INFO"), info, "record INFO")
    c.true(re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d$", record.get("TIME", "")), "record TIME %r" % record.get("TIME"))
    c.eq(record.get("MODE"), MODE, "record MODE")
    c.eq(record.get("RTL"), VERSION, "record RTL")
    c.must(os.path.exists(run.user_hive), "the user hive is written")
    with open(run.user_hive, encoding="utf-8") as f:
        c.true('"LINE"=dword:00000011\n' in f.read(), "the line as a dword in the hive's text")
    c.eq(os.stat(run.user_hive).st_mode & 0o777, 0o600, "the user hive's mode")
    c.eq(os.stat(os.path.dirname(run.user_hive)).st_mode & 0o777, 0o700, "the user hive's folder's mode")


case = case_with(Run)


# ------------------------------------------------------------ error reports


@case
def report_with_message_then_key(c, run):
    run.setup_messages(c)
    r = run.run_program("frame_grid", "column")
    c.eq(r.returncode, 1, "a run ended by an error report: exit status")
    # A blank row (the cursor was at column 0), the report, the message,
    # the key prompt; the key then moves to the next row.
    c.eq(r.stdout.decode("utf-8"), REPORTED, "the report")
    check_record(c, run, 2)


@case
def row_outside_is_checked_after_the_column(c, run):
    run.setup_messages(c)
    r = run.run_program("frame_grid", "row")
    c.eq(r.returncode, 1, "exit status")
    c.eq(r.stdout.decode("utf-8"), REPORTED, "the report")
    # The first subscript is not the last one: its check is the second.
    check_record(c, run, 3)


@case
def without_tessel_no_message_row(c, run):
    r = run.run_program("frame_grid", "column")
    c.eq(r.returncode, 1, "exit status")
    c.eq(r.stdout.decode("utf-8"), REPORTED_BARE, "the report")
    check_record(c, run, 2)


@case
def tessel_in_the_user_hive_only(c, run):
    run.setup_messages(c, "--hive", "user")
    c.true(not os.path.exists(run.machine_hive), "no machine hive")
    r = run.run_program("frame_grid", "column")
    c.eq(r.stdout.decode("utf-8"), REPORTED, "the report")


@case
def library_missing_from_its_folder(c, run):
    empty = os.path.join(run.dir, "empty") + "/"
    os.makedirs(os.path.dirname(run.machine_hive))
    with open(run.machine_hive, "w", encoding="utf-8") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s"\n' % empty)
    r = run.run_program("frame_grid", "column")
    c.eq(r.stdout.decode("utf-8"), REPORTED_BARE, "the report")


@case
def unwritable_registry_changes_nothing_visible(c, run):
    run.setup_messages(c)
    blocker = os.path.join(run.dir, "blocker")
    with open(blocker, "w") as f:
        f.write("a file where the user's folder would be\n")
    run.env["XDG_CONFIG_HOME"] = os.path.join(blocker, "config")
    r = run.run_program("frame_grid", "column")
    c.eq(r.returncode, 1, "exit status")
    c.eq(r.stdout.decode("utf-8"), REPORTED, "the report")
    c.eq(r.stderr.decode("utf-8"), "error 9, last location BF02\n", "the note on stderr")


@case
def end_of_input_during_the_key_wait(c, run):
    r = run.run_program("frame_grid", "column", stdin=b"")
    c.eq(r.returncode, 1, "exit status")
    c.eq(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + PRESS_KEY, "the report")
    check_record(c, run, 2)


@case
def second_error_during_the_end_is_ignored(c, run):
    target = os.path.join(run.dir, "grid.bin")
    r = run.run_program("frame_grid", "enddouble", target)
    c.eq(r.returncode, 1, "exit status")
    c.eq(r.stdout.decode("utf-8"), REPORTED_BARE, "the report")
    # The channel's failing writes were raised after the error (0x1905)
    # and ignored; the end sequence went on to its end.
    c.eq(r.stderr.decode("utf-8"), "error 9, last location 1905\n", "the note on stderr")
    c.eq(run.error_record().get("CODE"), 9, "record CODE")
    c.true(os.path.exists(target), "the channel's file is there")


# ------------------------------------------------------------ the ends of a run


@case
def end_code_and_no_window_pause(c, run):
    r = run.run_program("frame_grid", "end", "3", stdin=b"")
    c.eq(r.returncode, 3, "exit status")
    c.eq(r.stdout, b"", "stdout")
    c.true(not os.path.exists(run.user_hive), "no error, no record")


@case
def start_up_failure_is_a_message_box_and_status_1(c, run):
    r = run.run_program("frame_start", stdin=b"")
    c.eq(r.returncode, 1, "a start-up failure is no success")
    c.eq(r.stdout, b"", "the routine does not run")
    c.eq(r.stderr.decode("utf-8"), "frame_start.EXE: メモリが足りません\n", "the message box")


@case
def routine_that_returns(c, run):
    r = run.run_program("frame_grid", "return", stdin=b"")
    c.eq(r.returncode, 0, "exit status")
    c.eq(r.stdout, b"", "stdout")


@case
def pump_at_the_first_and_every_eleventh_poll(c, run):
    # The window is closed before poll K; the run ends at the next poll
    # that pumps, without a word, exit status 0.
    for close_before, ended_at in ((1, 1), (2, 12), (12, 12), (13, 23), (23, 23), (24, 34)):
        r = run.run_program("frame_poll", "close", str(close_before), stdin=b"")
        what = "closed before poll %d: " % close_before
        c.eq(r.returncode, 0, what + "exit status")
        c.eq(r.stdout, b"", what + "stdout")
        c.eq(r.stderr.decode(), "polls %d\n" % ended_at, what + "the poll it ended at")


@case
def interruption_reports_waits_and_exits_130(c, run):
    p = subprocess.Popen([run.program("frame_poll"), "interrupt"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=run.env)
    try:
        c.eq(p.stderr.readline(), b"ready\n", "the program's word that it polls at line 12")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(input=b"x", timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    c.eq(p.returncode, 130, "exit status")
    c.eq(out.decode("utf-8"), "\n中断しました Velmora[12行] \n" + PRESS_KEY + "\n", "the report")
    c.true(not os.path.exists(run.user_hive), "an interruption writes no record")


# ------------------------------------------------------------ the crash handler


def crash(c, run, *args):
    r = run.run_program("frame_crash", *args, stdin=b"")
    c.eq(r.returncode, -signal.SIGSEGV, "ends by the signal itself")
    err = r.stderr.decode("utf-8")
    m = re.match(r"fault at ([0-9a-f]{8})\n", err)
    c.must(m, "the fault's address first on stderr: %r" % err)
    record = run.error_record()
    c.eq(record.get("XLINE"), 23, "record XLINE")
    c.eq(record.get("XMODE"), MODE, "record XMODE")
    c.eq(record.get("XRTL"), VERSION, "record XRTL")
    c.eq(record.get("XADDR"), int(m.group(1), 16), "the faulting instruction's address")
    c.eq(record.get("XCODE"), 0xC0000005, "record XCODE")
    return err, record


@case
def crash_record_and_message(c, run):
    err, record = crash(c, run)
    c.true("frame_crash: 続行不可能なエラーが発生しました Velmora [23行]\n" in err, "the message: %r" % err)
    c.eq(record.get("XMODL"), "Velmora", "record XMODL")


@case
def crash_before_any_module(c, run):
    err, record = crash(c, run, "nomodule")
    c.true("続行不可能なエラーが発生しました (モジュール名不明) [23行]\n" in err, "the message: %r" % err)
    c.eq(record.get("XMODL"), "(モジュール名不明)", "record XMODL")


@case
def crash_keeps_the_error_record_beside_it(c, run):
    run.run_program("frame_grid", "column")
    crash(c, run)
    record = run.error_record()
    c.eq(record.get("CODE"), 9, "record CODE")
    c.eq(record.get("MODL"), "Velmora", "record MODL")


CASES = [report_with_message_then_key, row_outside_is_checked_after_the_column, without_tessel_no_message_row,
         tessel_in_the_user_hive_only, library_missing_from_its_folder, unwritable_registry_changes_nothing_visible,
         end_of_input_during_the_key_wait, second_error_during_the_end_is_ignored, end_code_and_no_window_pause,
         start_up_failure_is_a_message_box_and_status_1, routine_that_returns,
         pump_at_the_first_and_every_eleventh_poll, interruption_reports_waits_and_exits_130,
         crash_record_and_message, crash_before_any_module, crash_keeps_the_error_record_beside_it]


class Env:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)


def main():
    args = script_arguments()
    return run_cases(CASES, args.k, "velmora-errors.", Env(args))


if __name__ == "__main__":
    sys.exit(main())
