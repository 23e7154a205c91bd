#!/usr/bin/env python3
"""The converter on a terminal, driven through tmux as a person would use
it: read the dialogue, type the answer (with a slip mended), watch the
tiles go by, find the outputs; an error report waiting for its key; Ctrl+C
at the prompt."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, DIALOGUE, PRESS_KEY, PROMPT, children, run_cases, script_arguments,  # noqa: E402
                           wait_until, waits_for_input)


class Terminal:
    """One tmux server of our own, one window of 100 x 30 running the
    converter in a folder."""

    def __init__(self, root, binary, folder, msglib):
        self.root = root
        self.sock = os.path.join(root, "tmux.sock")
        self.rc = os.path.join(root, "rc")
        self.binary = binary
        home = os.path.join(root, "home")
        system = os.path.join(root, "system")
        os.makedirs(home)
        os.makedirs(os.path.join(system, "orvalis"))
        with open(os.path.join(system, "orvalis", "system.reg"), "w") as f:
            f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"TESSEL"="%s"\n' % msglib)
        command = "cd '%s' && '%s'; echo $? > '%s'; sleep 600" % (folder, binary, self.rc)
        self.tmux("new-session", "-d", "-x", "100", "-y", "30",
                  "-e", "LANG=C.UTF-8", "-e", "LC_ALL=C.UTF-8",
                  "-e", "XDG_CONFIG_HOME=" + home, "-e", "XDG_CONFIG_DIRS=" + system, command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args], capture_output=True, check=True)

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout.decode("utf-8", errors="replace").split("\n")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def program(self):
        """The converter's pid, or None once it has ended."""
        shell = self.tmux("display-message", "-p", "#{pane_pid}").stdout.decode().strip()
        for pid in children(int(shell)) if shell.isdigit() else []:
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(self.binary):
                    return pid
            except OSError:
                pass
        return None

    def waiting(self, seconds=120):
        """True once the converter waits for a key, every key sent so far
        taken; False if it ends first."""
        def seen():
            pid = self.program()
            return pid is None or waits_for_input(pid)
        return wait_until(seen, seconds) and self.program() is not None

    def wait(self, predicate, seconds=120):
        """The screen once predicate(screen) holds and the converter waits
        for a key (or has ended)."""
        def seen():
            pid = self.program()
            return (pid is None or waits_for_input(pid)) and predicate(self.screen())
        wait_until(seen, seconds)
        return self.screen()

    def exit_status(self, seconds=300):
        def written():
            if os.path.exists(self.rc):
                with open(self.rc) as f:
                    return f.read().strip()
            return ""
        return int(written()) if wait_until(written, seconds) else None

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)


def rows(screen):
    """The screen's rows without trailing blank ones."""
    s = [r.rstrip() for r in screen]
    while s and not s[-1]:
        s.pop()
    return s


def prompted(s):
    return any(r.rstrip() == PROMPT.rstrip() for r in s)


def waiting_for_a_key(s):
    return any(PRESS_KEY in r for r in s)


def whole_run(env, root):
    """A run from the dialogue to the end."""
    c = Check("whole_run")
    folder = os.path.join(root, "tiles")
    subprocess.run([env.maketiles, "--out", folder, "--squares", "23,24,25", "--count", "40"], check=True)
    names = sorted(os.listdir(folder))
    t = Terminal(os.path.join(root, "run"), env.program, folder, env.msglib)
    try:
        s = t.wait(prompted)
        c.eq(rows(s), DIALOGUE + [PROMPT.rstrip()], "the dialogue and the prompt on the screen")
        c.eq(sorted(os.listdir(folder)), names, "nothing made while it asks")
        # A slip, mended before Enter.
        t.keys("9")
        t.wait(lambda s: any(r.startswith(PROMPT + "9") for r in s), 20)
        t.keys("BSpace", "2", "Enter")
        rc = t.exit_status()
        s = rows(t.screen())
        want = DIALOGUE + [PROMPT + "2"] + names + ["標高データの出力", "533945_H.bil ファイル出力中"]
        c.eq(rc, 0, "exit status")
        c.eq(s[:len(want)], want, "the whole run stays readable on the terminal")
        bil = os.path.join(folder, "533945_H.bil")
        c.true(os.path.exists(bil) and os.path.getsize(bil) == 6750000, "the body in encoding 2")
        c.true(os.path.exists(os.path.join(folder, "533945_H.hdr")), "the header")
    finally:
        t.close()
    return c


def error_report(env, root):
    """An error report waits for a key."""
    c = Check("error_report")
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    t = Terminal(os.path.join(root, "error"), env.program, empty, env.msglib)
    try:
        t.wait(prompted)
        t.keys("1", "Enter")
        s = t.wait(waiting_for_a_key)
        c.true(any(r.rstrip() == "Velmora [39行]:エラー[55]" for r in s), "the report cites line 39, error 55")
        c.true(t.waiting(), "the report waits for a key")
        t.keys("x")
        c.eq(t.exit_status(), 1, "a key ends the run, exit status")
        c.eq(os.listdir(empty), [], "nothing made")
    finally:
        t.close()
    return c


def ctrl_c_at_the_prompt(env, root):
    c = Check("ctrl_c_at_the_prompt")
    folder = os.path.join(root, "tiles")
    subprocess.run([env.maketiles, "--out", folder, "--squares", "23", "--count", "3"], check=True)
    before = os.listdir(folder)
    t = Terminal(os.path.join(root, "interrupt"), env.program, folder, env.msglib)
    try:
        t.wait(prompted)
        t.keys("C-c")
        s = t.wait(waiting_for_a_key)
        c.true(any("中断しました Velmora[8行]" in r for r in s), "the interruption cites the input statement, 8")
        t.keys("x")
        c.eq(t.exit_status(), 130, "exit status after the interruption")
        c.eq(os.listdir(folder), before, "nothing made")
    finally:
        t.close()
    return c


CASES = [whole_run, error_report, ctrl_c_at_the_prompt]


class Env:
    def __init__(self, args):
        build = os.path.abspath(args.build)
        self.program = os.path.abspath(args.bin)
        self.maketiles = os.path.join(build, "bin", "maketiles")
        self.msglib = os.path.join(build, "lib") + "/"


def main():
    args = script_arguments("bin")
    if shutil.which("tmux") is None:
        print("tmux is needed (Debian tmux)")
        return 1
    return run_cases(CASES, args.k, "velmora-term-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
