"""Error reports, the interruption, the crash handler and the ends of a run,
seen from outside: small programs on the runtime run behind pipes, with both
hives in a temporary folder."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import test_arguments  # noqa: E402

ARGS = None

REPORT = "Velmora [17行]:エラー[9]"
MESSAGE_9 = "添字が宣言の範囲外です。"
PRESS_KEY = "任意のキーを押してください"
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


class Run(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="velmora-errors.")
        self.addCleanup(self.folder.cleanup)
        self.dir = self.folder.name
        self.user_hive = os.path.join(self.dir, "user", "orvalis", "user.reg")
        self.machine_hive = os.path.join(self.dir, "machine", "orvalis", "system.reg")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "LC_ALL": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.dir, "user"),
            "XDG_CONFIG_DIRS": os.path.join(self.dir, "machine"),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def program(self, name):
        return os.path.join(ARGS.build, "tests", "programs", name)

    def setup_messages(self, *extra):
        r = subprocess.run(
            [os.path.join(ARGS.build, "tools", "velmora-setup"), "--messages", os.path.join(ARGS.build, "lib") + "/", *extra],
            env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r

    def run_program(self, name, *args, stdin=b"x", timeout=60):
        return subprocess.run([self.program(name), *args], input=stdin, env=self.env, capture_output=True,
                              timeout=timeout)

    def error_record(self):
        return read_hive(self.user_hive).get(ERROR_KEY, {})


class ErrorReport(Run):
    def check_record(self, info):
        record = self.error_record()
        self.assertEqual(record.get("MODL"), "Velmora")
        self.assertEqual(record.get("LINE"), 17)
        self.assertEqual(record.get("CODE"), 9)
        self.assertEqual(record.get("FUNC"), 0xBF)
        self.assertEqual(record.get("INFO"), info)
        self.assertRegex(record.get("TIME", ""), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(record.get("MODE"), MODE)
        self.assertEqual(record.get("RTL"), VERSION)
        with open(self.user_hive, encoding="utf-8") as f:
            self.assertIn('"LINE"=dword:00000011\n', f.read())
        self.assertEqual(os.stat(self.user_hive).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.user_hive)).st_mode & 0o777, 0o700)

    def test_report_with_message_then_key(self):
        self.setup_messages()
        r = self.run_program("frame_grid", "column")
        self.assertEqual(r.returncode, 1, "a run ended by an error report exits 1")
        out = r.stdout.decode("utf-8")
        # A blank row (the cursor was at column 0), the report, the message,
        # the key prompt; the key then moves to the next row.
        self.assertEqual(out, "\n" + REPORT + "\n" + MESSAGE_9 + "\n" + PRESS_KEY + "\n")
        self.check_record(2)

    def test_row_outside_is_checked_after_the_column(self):
        self.setup_messages()
        r = self.run_program("frame_grid", "row")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + MESSAGE_9 + "\n" + PRESS_KEY + "\n")
        # The first subscript is not the last one: its check is the second.
        self.check_record(3)

    def test_without_tessel_no_message_row(self):
        r = self.run_program("frame_grid", "column")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + PRESS_KEY + "\n")
        self.check_record(2)

    def test_tessel_in_the_user_hive_only(self):
        self.setup_messages("--hive", "user")
        self.assertFalse(os.path.exists(self.machine_hive))
        r = self.run_program("frame_grid", "column")
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + MESSAGE_9 + "\n" + PRESS_KEY + "\n")

    def test_library_missing_from_its_folder(self):
        empty = os.path.join(self.dir, "empty") + "/"
        os.makedirs(os.path.dirname(self.machine_hive))
        with open(self.machine_hive, "w", encoding="utf-8") as f:
            f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s"\n' % empty)
        r = self.run_program("frame_grid", "column")
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + PRESS_KEY + "\n")

    def test_unwritable_registry_changes_nothing_visible(self):
        self.setup_messages()
        blocker = os.path.join(self.dir, "blocker")
        with open(blocker, "w") as f:
            f.write("a file where the user's folder would be\n")
        self.env["XDG_CONFIG_HOME"] = os.path.join(blocker, "config")
        r = self.run_program("frame_grid", "column")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + MESSAGE_9 + "\n" + PRESS_KEY + "\n")
        self.assertEqual(r.stderr.decode("utf-8"), "error 9, last location BF02\n")

    def test_end_of_input_during_the_key_wait(self):
        r = self.run_program("frame_grid", "column", stdin=b"")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode("utf-8"), "\n" + REPORT + "\n" + PRESS_KEY)
        self.check_record(2)

    def test_second_error_during_the_end_is_ignored(self):
        target = os.path.join(self.dir, "grid.bin")
        r = self.run_program("frame_grid", "enddouble", target)
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode("utf-8")
        self.assertEqual(out, "\n" + REPORT + "\n" + PRESS_KEY + "\n")
        # The channel's failing writes were raised after the error (0x1905)
        # and ignored; the end sequence went on to its end.
        self.assertEqual(r.stderr.decode("utf-8"), "error 9, last location 1905\n")
        self.assertEqual(self.error_record().get("CODE"), 9)
        self.assertTrue(os.path.exists(target))


class RunEndings(Run):
    def test_end_code_and_no_window_pause(self):
        r = self.run_program("frame_grid", "end", "3", stdin=b"")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(self.user_hive), "no error, no record")

    def test_start_up_failure_is_a_message_box_and_status_1(self):
        r = self.run_program("frame_start", stdin=b"")
        self.assertEqual(r.returncode, 1, "a start-up failure is no success")
        self.assertEqual(r.stdout, b"", "the routine does not run")
        self.assertEqual(r.stderr.decode("utf-8"), "frame_start.EXE: メモリが足りません\n")

    def test_routine_that_returns(self):
        r = self.run_program("frame_grid", "return", stdin=b"")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")

    def test_pump_at_the_first_and_every_eleventh_poll(self):
        # The window is closed before poll K; the run ends at the next poll
        # that pumps, without a word, exit status 0.
        for close_before, ended_at in ((1, 1), (2, 12), (12, 12), (13, 23), (23, 23), (24, 34)):
            r = self.run_program("frame_poll", "close", str(close_before), stdin=b"")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr.decode(), "polls %d\n" % ended_at, "closed before poll %d" % close_before)

    def test_interruption_reports_waits_and_exits_130(self):
        p = subprocess.Popen([self.program("frame_poll"), "interrupt"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            self.assertEqual(p.stderr.readline(), b"ready\n")
            time.sleep(0.1)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(input=b"x", timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
        self.assertEqual(p.returncode, 130)
        self.assertEqual(out.decode("utf-8"), "\n中断しました Velmora[12行] \n" + PRESS_KEY + "\n")
        self.assertFalse(os.path.exists(self.user_hive), "an interruption writes no record")


class Crash(Run):
    def crash(self, *args):
        r = self.run_program("frame_crash", *args, stdin=b"")
        self.assertEqual(r.returncode, -signal.SIGSEGV, "ends by the signal itself")
        err = r.stderr.decode("utf-8")
        address = int(re.match(r"fault at ([0-9a-f]{8})\n", err).group(1), 16)
        record = self.error_record()
        self.assertEqual(record.get("XLINE"), 23)
        self.assertEqual(record.get("XMODE"), MODE)
        self.assertEqual(record.get("XRTL"), VERSION)
        self.assertEqual(record.get("XADDR"), address, "the faulting instruction's address")
        self.assertEqual(record.get("XCODE"), 0xC0000005)
        return err, record

    def test_crash_record_and_message(self):
        err, record = self.crash()
        self.assertIn("frame_crash: 続行不可能なエラーが発生しました Velmora [23行]\n", err)
        self.assertEqual(record.get("XMODL"), "Velmora")

    def test_crash_before_any_module(self):
        err, record = self.crash("nomodule")
        self.assertIn("続行不可能なエラーが発生しました (モジュール名不明) [23行]\n", err)
        self.assertEqual(record.get("XMODL"), "(モジュール名不明)")

    def test_crash_keeps_the_error_record_beside_it(self):
        self.run_program("frame_grid", "column")
        self.crash()
        record = self.error_record()
        self.assertEqual(record.get("CODE"), 9)
        self.assertEqual(record.get("MODL"), "Velmora")


def test_main(module):
    """Runs a test module's cases, with --build (and the rest CTest passes) taken."""
    module.ARGS, rest = test_arguments()
    unittest.main(module=module.__name__, argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    test_main(sys.modules[__name__])
