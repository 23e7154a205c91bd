#!/usr/bin/env python3
"""The console from outside: behind pipes, and on a terminal.

Most cases run the small program tests/programs/console_dialogue (the four
dialogue lines, the question " 1 or 2 or 3 " at line 8 into a 16-bit
variable, the answer printed back; the answer 7 then runs statements at line
12 until it is stopped). A few run the converter itself. Terminal cases run inside a
private tmux server, whose capture-pane shows the screen as a person sees it,
and on a bare pseudo-terminal for the mouse.
"""
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, DIALOGUE, PROMPT, PRESS_KEY, children, run_cases, script_arguments,  # noqa: E402
                           wait_until, waits_for_input)

AGAIN = "もう一度入力してください"
INTERRUPTED_8 = "中断しました Velmora[8行] "
INTERRUPTED_12 = "中断しました Velmora[12行] "
HEAD = "\n".join(DIALOGUE) + "\n"
WAIT = 60  # seconds a step may take on a loaded machine: a guard, never a pace


def env_for(workdir):
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    # A registry of its own, so no message library answers and the runs
    # leave nothing in the user's.
    env["XDG_CONFIG_HOME"] = os.path.join(workdir, "config")
    env["XDG_CONFIG_DIRS"] = os.path.join(workdir, "xdg")
    env["HOME"] = workdir
    return env


# ------------------------------------------------------------ pipes


def run_piped(prog, data, workdir, timeout=WAIT):
    p = subprocess.run([prog], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=workdir, env=env_for(workdir), timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def read_until(proc, text, timeout=WAIT):
    """What the process writes until text appears (or the time is up)."""
    out = b""
    want = text.encode()
    end = time.time() + timeout
    fd = proc.stdout.fileno()
    while want not in out and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
    return out.decode("utf-8", "replace")


def at_line_12(folder):
    """Whether the dialogue, answered 7, runs the statements of line 12."""
    return os.path.exists(os.path.join(folder, "at-line-12"))


def named(fn, name):
    fn.__name__ = name
    return fn


def piped(name, data, want, status=0, program="dialogue"):
    """A run behind pipes: its whole output, and its exit status unless
    status is None."""
    def case(env, root):
        c = Check(name)
        got_status, out, err = run_piped(env.programs[program], data, root)
        c.eq(out, want, "output (stderr %r)" % err)
        if status is not None:
            c.eq(got_status, status, "exit status")
        return c

    return named(case, name)


def again(shown, answer):
    return HEAD + PROMPT + shown + "\n" + AGAIN + "\n" + PROMPT + answer + "\n" + answer + "\n"


PIPED = [
    # The dialogue and one good answer.
    piped("piped answer 2", b"2\n", HEAD + PROMPT + "2\n2\n"),
] + [
    # Each bad answer asks once more; the next line is taken.
    piped("piped bad answer %r asks again" % bad.decode(), bad + b"\n3\n", again(bad.decode(), "3"))
    for bad in [b"", b"abc", b"1,2", b"1 2", b'"1"', b"1:", b"40000", b"32767.5", b" , "]
] + [
    # Good answers of every form.
    piped("piped answer %r gives %d" % (typed.decode(), value), typed + b"\n",
          HEAD + PROMPT + typed.decode() + "\n%d\n" % value)
    for typed, value in [(b"  3  ", 3), (b"2.5", 2), (b"3.5", 4), (b"0.6", 1), (b"3abc", 3), (b"&H3", 3),
                         (b"&O17", 15), (b"-1", -1), (b"-32768", -32768), (b"1e3", 1000), (b"32767", 32767)]
] + [
    # Line ends: LF, CR and CR LF are one Enter each; DEL rubs out.
    piped("CR LF and CR end a line", b"x\r\n5\r", HEAD + PROMPT + "x\n" + AGAIN + "\n" + PROMPT + "5\n5\n",
          status=None),
    piped("DEL is Backspace, the line echoed once", b"12\x7f3\n", HEAD + PROMPT + "13\n13\n", status=None),
    # A byte that is no character, and a character code page 932 cannot
    # hold, are refused; a Japanese digit is converted.
    piped("bytes not valid, characters not in the code page refused", b"\xff2\xf0\x9f\x98\x80\n",
          HEAD + PROMPT + "2\n2\n", status=None),
    piped("a full-width digit is no number", "２\n3\n".encode(), again("２", "3"), status=None),
] + [
    # End of input while the prompt waits: a quiet end.
    piped("end of input %r at the prompt ends quietly" % data.decode(), data, HEAD + PROMPT)
    for data in [b"", b"12"]
] + [
    # The converter itself: the dialogue, and an answer it turns down.
    piped("the converter's dialogue through pipes", b"abc\n0\n",
          HEAD + PROMPT + "abc\n" + AGAIN + "\n" + PROMPT + "0\n", program="converter"),
]


def error_6_piped(env, root):
    """"&" values out of range end the run with error 6."""
    c = Check("error_6_piped")
    status, out, err = run_piped(env.programs["dialogue"], b"&H10000\n", root)
    c.eq(status, 1, "exit status")
    c.true(out.startswith(HEAD + PROMPT + "&H10000\n\nVelmora [8行]:エラー[6]\n") and out.endswith(PRESS_KEY),
           "&H10000 is error 6: %r" % out)
    return c


def piped_signal(sig, answer, wanted_status, report):
    """A signal while the prompt waits, or between statements (after the
    answer 7)."""
    name = "%s %s" % (sig.name, "between statements" if answer else "at the prompt")

    def case(env, root):
        c = Check(name)
        p = subprocess.Popen([env.programs["dialogue"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=root, env=env_for(root))
        if answer:
            p.stdin.write(answer)
            p.stdin.flush()
            shown = read_until(p, "7\n7\n")
            c.true(wait_until(lambda: at_line_12(root), WAIT), "no statement of line 12 ran")
        else:
            shown = read_until(p, PROMPT)
            c.true(wait_until(lambda: waits_for_input(p.pid), WAIT), "the prompt waits for no answer")
        p.send_signal(sig)
        if report:
            shown += read_until(p, PRESS_KEY)
            c.true(wait_until(lambda: waits_for_input(p.pid), WAIT), "the run waits for a key after %s" % sig.name)
            p.stdin.write(b"x")
            p.stdin.flush()
        try:
            rest, _ = p.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            rest, _ = p.communicate()
        shown += rest.decode("utf-8", "replace")
        start = HEAD + PROMPT + (answer.decode() + answer.decode() if answer else "")
        c.eq(shown, start + report, "output")
        c.eq(p.returncode, wanted_status, "exit status")
        return c

    return named(case, name)


SIGNALS = [piped_signal(*s) for s in [
    (signal.SIGINT, None, 130, "\n" + INTERRUPTED_8 + "\n" + PRESS_KEY + "\n"),
    (signal.SIGHUP, None, 0, ""),
    (signal.SIGTERM, None, 0, ""),
    (signal.SIGINT, b"7\n", 130, "\n" + INTERRUPTED_12 + "\n" + PRESS_KEY + "\n"),
    (signal.SIGTERM, b"7\n", 0, "")]]


# ------------------------------------------------------------ tmux


class Tmux:
    def __init__(self, workdir, width=80, height=24):
        self.runs = 0
        self.socket = None
        self.prog, self.pid = None, None
        self.workdir = workdir
        self.status = os.path.join(workdir, "status")
        self.width, self.height = width, height

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)

    def start(self, prog):
        if os.path.exists(self.status):
            os.unlink(self.status)
        self.stop()
        self.prog, self.pid = prog, None
        # A server of its own for every run: a dying one never takes the next.
        self.runs += 1
        self.socket = "velmora-console-%d-%s-%d" % (os.getpid(), re.sub(r"\W", "_", os.path.basename(self.workdir)),
                                                   self.runs)
        env = env_for(self.workdir)
        command = "cd %s && %s; echo $? > %s; sleep 60" % (shlex.quote(self.workdir), shlex.quote(prog),
                                                           shlex.quote(self.status))
        args = ["new-session", "-d", "-x", str(self.width), "-y", str(self.height)]
        for k in ["LC_ALL", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "HOME"]:
            args += ["-e", "%s=%s" % (k, env[k])]
        self.tmux(*(args + ["sh", "-c", command]))
        self.tmux("set-option", "-g", "status", "off")
        self.tmux("resize-window", "-x", str(self.width), "-y", str(self.height))

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-l", text)

    def program(self):
        """The pid of the program the pane's shell runs, or None once it
        has ended."""
        def runs_it(pid):
            try:
                return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(self.prog)
            except OSError:
                return False
        if self.pid and runs_it(self.pid):
            return self.pid
        shell = self.tmux("display-message", "-p", "#{pane_pid}").stdout.decode().strip()
        self.pid = next((pid for pid in (children(int(shell)) if shell.isdigit() else []) if runs_it(pid)), None)
        return self.pid

    def waiting(self, timeout=WAIT):
        """True once the program waits for a key, every key sent so far
        taken; False if it ends first."""
        def seen():
            pid = self.program()
            return pid is None or waits_for_input(pid)
        return wait_until(seen, timeout) and self.program() is not None

    def shows(self, test, timeout=WAIT):
        """The screen once test(rows) holds and the program waits for a
        key (or has ended); the screen as it is if that never comes."""
        def seen():
            pid = self.program()
            return (pid is None or waits_for_input(pid)) and test(self.screen())
        wait_until(seen, timeout)
        return self.screen()

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout.decode("utf-8", "replace").split("\n")

    def cursor(self):
        out = self.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").stdout.decode().split()
        return int(out[0]), int(out[1])

    def wait_for(self, text, timeout=WAIT):
        return self.shows(lambda rows: any(text in r for r in rows), timeout)

    def exit_status(self, timeout=WAIT):
        def written():
            if os.path.exists(self.status):
                with open(self.status) as f:
                    return f.read().strip()
            return ""
        return int(written()) if wait_until(written, timeout) else None

    def stop(self):
        if self.socket:
            self.tmux("kill-server")


def show(rows):
    return "\n".join("|" + r for r in rows)


def terminal(c, root):
    """A tmux of the case's own; the case ends here without tmux."""
    c.must(shutil.which("tmux"), "tmux is missing")
    return Tmux(root)


def terminal_dialogue(env, root):
    """The four lines, the prompt and its answer; after the run the last
    screen stays readable on the terminal."""
    c = Check("terminal_dialogue")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        rows = t.wait_for(PROMPT.rstrip())
        c.true(rows[:5] == DIALOGUE + [PROMPT.rstrip()], "the dialogue\n" + show(rows))
        c.eq(t.cursor(), (len(PROMPT), 4), "the cursor after the prompt")
        title = t.tmux("display-message", "-p", "#{pane_title}").stdout.decode().strip()
        c.eq(title, "console_dialogue", "the title is the program name")
        t.literal("2")
        t.keys("Enter")
        status = t.exit_status()
        rows = t.screen()
        c.eq(status, 0, "answer 2 ends with status 0")
        c.true(rows[:6] == DIALOGUE + [PROMPT + "2", "2"], "the last screen stays\n" + show(rows))
    finally:
        t.stop()
    return c


EDITING = [
    (["12345", "Left", "Left", "BSpace"], "1245"),
    (["12345", "Home", "DC", "End", "9"], "23459"),
    (["12345", "Home", "Right", "IC", "ab"], "1ab45"),
    (["12345", "Home", "Right", "Right", "C-e"], "12"),
    (["12345", "C-k", "x", "C-u", "y"], "x12345y"),
    (["12345", "Home", "S-Home", "9"], "9"),
    (["あい", "Left", "BSpace", "う"], "うい"),
    (["ab", "C-h", "C-d", "Left", "C-d", "c"], "c"),
    (["12", "Up", "Down", "PageUp", "PageDown", "F1", "Tab", "3"], "123"),
    (["1\U0001F600é2"], "12"),
]
KEY_NAMES = ("Left", "Right", "Up", "Down", "BSpace", "Home", "End", "DC", "IC", "Tab", "PageUp", "PageDown", "F1",
             "S-Home")


def terminal_editing_keys(env, root):
    """Every editing key, each case from a fresh prompt."""
    c = Check("terminal_editing_keys")
    t = terminal(c, root)
    try:
        for keys, line in EDITING:
            t.start(env.programs["dialogue"])
            t.wait_for(PROMPT.rstrip())
            for k in keys:
                if k in KEY_NAMES or k.startswith("C-"):
                    t.keys(k)
                else:
                    t.literal(k)
            rows = t.shows(lambda rows: rows[4] == PROMPT + line)
            c.true(rows[4] == PROMPT + line, "keys %s give %r\n%s" % (keys, line, show(rows)))
            t.stop()
    finally:
        t.stop()
    return c


def terminal_asked_again(env, root):
    """A bad answer asks again on the next rows."""
    c = Check("terminal_asked_again")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        t.wait_for(PROMPT.rstrip())
        t.literal("abc")
        t.keys("Enter")
        rows = t.wait_for(AGAIN)
        c.true(rows[4:7] == [PROMPT + "abc", AGAIN, PROMPT.rstrip()], "asked again\n" + show(rows))
        c.eq(t.cursor(), (len(PROMPT), 6), "the cursor after the second prompt")
        t.literal("3")
        t.keys("Enter")
        c.eq(t.exit_status(), 0, "the second answer is taken")
    finally:
        t.stop()
    return c


def terminal_interrupt(key):
    """Ctrl+C and Ctrl+X at the prompt: the report, a key, status 130."""
    name = "terminal_%s_at_the_prompt" % key

    def case(env, root):
        c = Check(name)
        t = terminal(c, root)
        try:
            t.start(env.programs["dialogue"])
            t.wait_for(PROMPT.rstrip())
            t.literal("1")
            t.keys(key)
            rows = t.wait_for(PRESS_KEY)
            at = next((i for i, r in enumerate(rows) if r.startswith("中断しました")), None)
            # Ctrl+X ends the input's row first; the report begins with its own line end.
            above = "" if key == "C-x" else PROMPT + "1"
            c.true(at is not None and rows[at] == INTERRUPTED_8.rstrip() and rows[at + 1] == PRESS_KEY
                   and rows[at - 1] == above, "the report\n" + show(rows))
            c.true(t.waiting(), "it waits for a key")
            t.literal("x")
            c.eq(t.exit_status(), 130, "the exit status")
        finally:
            t.stop()
        return c

    return named(case, name)


def terminal_error_report(env, root):
    """An error report: its line, the key wait, status 1."""
    c = Check("terminal_error_report")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        t.wait_for(PROMPT.rstrip())
        t.literal("&H10000")
        t.keys("Enter")
        rows = t.wait_for(PRESS_KEY)
        c.true(rows[4:8] == [PROMPT + "&H10000", "", "Velmora [8行]:エラー[6]", PRESS_KEY],
               "the error report\n" + show(rows))
        c.true(t.waiting(), "the report waits for a key")
        t.keys("Enter")
        c.eq(t.exit_status(), 1, "the report's exit status")
    finally:
        t.stop()
    return c


def terminal_ctrl_c_between_statements(env, root):
    """Ctrl+C between statements: the run stops at a pump."""
    c = Check("terminal_ctrl_c_between_statements")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        t.wait_for(PROMPT.rstrip())
        t.literal("7")
        t.keys("Enter")
        c.must(wait_until(lambda: at_line_12(root)), "no statement of line 12 ran")
        t.keys("C-c")
        rows = t.wait_for(PRESS_KEY)
        c.true(any(r == INTERRUPTED_12.rstrip() for r in rows), "the report\n" + show(rows))
        t.literal("x")
        c.eq(t.exit_status(), 130, "the exit status")
    finally:
        t.stop()
    return c


def terminal_hang_up(env, root):
    """The terminal hanging up while the prompt waits: status 0."""
    c = Check("terminal_hang_up")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        t.wait_for(PROMPT.rstrip())
        pid = t.tmux("display-message", "-p", "#{pane_pid}").stdout.decode().strip()
        child = subprocess.run(["pgrep", "-P", pid], stdout=subprocess.PIPE).stdout.decode().split()
        c.must(child, "no program under the pane's shell")
        os.kill(int(child[0]), signal.SIGHUP)
        c.eq(t.exit_status(), 0, "a hang-up ends quietly")
    finally:
        t.stop()
    return c


def terminal_resize(env, root):
    """A resize redraws; a smaller terminal shows the part around the cursor."""
    c = Check("terminal_resize")
    t = terminal(c, root)
    try:
        t.start(env.programs["dialogue"])
        t.wait_for(PROMPT.rstrip())
        t.literal("123")
        t.tmux("resize-window", "-x", "100", "-y", "30")
        rows = t.shows(lambda rows: len(rows) >= 30 and rows[:5] == DIALOGUE + [PROMPT + "123"])
        c.true(rows[:5] == DIALOGUE + [PROMPT + "123"], "redrawn after growing\n" + show(rows))
        t.tmux("resize-window", "-x", "40", "-y", "3")
        rows = t.shows(lambda rows: len(rows) >= 3 and rows[2] == PROMPT + "123")
        c.true(rows[2] == PROMPT + "123", "the cursor's part on a small terminal\n" + show(rows))
        c.eq(t.cursor(), (len(PROMPT) + 3, 2), "the cursor on a small terminal")
    finally:
        t.stop()
    return c


def terminal_converter(env, root):
    """The converter itself."""
    c = Check("terminal_converter")
    t = terminal(c, root)
    try:
        t.start(env.programs["converter"])
        rows = t.wait_for(PROMPT.rstrip())
        c.true(rows[:5] == DIALOGUE + [PROMPT.rstrip()], "the converter's dialogue\n" + show(rows))
        t.literal("0")
        t.keys("Enter")
        c.eq(t.exit_status(), 0, "the converter ends on 0")
    finally:
        t.stop()
    return c


TERMINAL = [terminal_dialogue, terminal_editing_keys, terminal_asked_again, terminal_interrupt("C-c"),
            terminal_interrupt("C-x"), terminal_error_report, terminal_ctrl_c_between_statements, terminal_hang_up,
            terminal_resize, terminal_converter]


# ------------------------------------------------------------ bare pseudo-terminal


def pty_double_click(env, root):
    """A double click ends the key wait (xterm's SGR mouse reports)."""
    c = Check("pty_double_click")
    prog = env.programs["dialogue"]
    e = env_for(root)
    e["TERM"] = "xterm-256color"
    # The child runs as little Python as it can before exec: the cases run
    # in threads, and a lock another thread held at the fork stays held.
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(root)
        os.execve(prog, [prog], e)
    out = b""

    def pump(until, timeout=WAIT):
        nonlocal out
        end = time.time() + timeout
        while until not in out and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    out += os.read(fd, 65536)
                except OSError:
                    break

    try:
        import fcntl
        import struct
        import termios
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        pump(b"? ")  # the prompt's end: colours set between its words
        c.true(wait_until(lambda: waits_for_input(pid), WAIT), "the prompt waits for no key")
        os.write(fd, b"\x03")
        pump("してください".encode())
        c.true(wait_until(lambda: waits_for_input(pid), WAIT), "the interruption waits for a key")
        for _ in range(2):
            os.write(fd, b"\x1b[<0;10;5M")
            os.write(fd, b"\x1b[<0;10;5m")
        end = time.time() + WAIT
        done = 0
        while time.time() < end and done == 0:
            pump(b"\x00", 0.1)
            done, status = os.waitpid(pid, os.WNOHANG)
        c.true(done == pid and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 130,
               "a double click ends the key wait: %r %r" % (done, status))
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (OSError, ChildProcessError):
            pass
        os.close(fd)
    return c


CASES = PIPED + [error_6_piped] + SIGNALS + TERMINAL + [pty_double_click]


class Env:
    def __init__(self, args):
        self.programs = {"dialogue": os.path.join(os.path.abspath(args.build), "tests", "programs", "console_dialogue"),
                         "converter": os.path.abspath(args.bin)}


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-console-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
