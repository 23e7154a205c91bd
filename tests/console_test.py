#!/usr/bin/env python3
"""The console from outside: behind pipes, and on a terminal.

Most cases run the small program tests/programs/console_dialogue (the four
dialogue lines, the question " 1 or 2 or 3 " at line 8 into a 16-bit
variable, the answer printed back; the answer 7 then runs statements at line
12 for a while). A few run the converter itself. Terminal cases run inside a
private tmux server, whose capture-pane shows the screen as a person sees it,
and on a bare pseudo-terminal for the mouse.
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import DIALOGUE, PROMPT, PRESS_KEY, script_arguments  # noqa: E402

AGAIN = "もう一度入力してください"
INTERRUPTED_8 = "中断しました Velmora[8行] "
INTERRUPTED_12 = "中断しました Velmora[12行] "
HEAD = "\n".join(DIALOGUE) + "\n"

failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what + ("\n" + detail if detail else ""))
        print("FAIL:", what, file=sys.stderr)
        if detail:
            print(detail, file=sys.stderr)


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


def run_piped(prog, data, workdir, timeout=20):
    p = subprocess.run([prog], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=workdir, env=env_for(workdir), timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def read_until(proc, text, timeout=10):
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


def pipe_cases(prog, velmora, workdir):
    # The dialogue and one good answer.
    status, out, err = run_piped(prog, b"2\n", workdir)
    check(status == 0 and out == HEAD + PROMPT + "2\n2\n", "piped answer 2",
          "status %d\n%r\n%s" % (status, out, err))

    # Each bad answer asks once more; the next line is taken.
    for bad in [b"", b"abc", b"1,2", b"1 2", b'"1"', b"1:", b"40000", b"32767.5", b" , "]:
        status, out, err = run_piped(prog, bad + b"\n3\n", workdir)
        shown = bad.decode()
        want = HEAD + PROMPT + shown + "\n" + AGAIN + "\n" + PROMPT + "3\n3\n"
        check(status == 0 and out == want, "piped bad answer %r asks again" % shown,
              "status %d\n%r\nwanted %r" % (status, out, want))

    # Good answers of every form.
    for typed, value in [(b"  3  ", 3), (b"2.5", 2), (b"3.5", 4), (b"0.6", 1), (b"3abc", 3), (b"&H3", 3),
                         (b"&O17", 15), (b"-1", -1), (b"-32768", -32768), (b"1e3", 1000), (b"32767", 32767)]:
        status, out, err = run_piped(prog, typed + b"\n", workdir)
        want = HEAD + PROMPT + typed.decode() + "\n%d\n" % value
        check(status == 0 and out == want, "piped answer %r gives %d" % (typed, value), "%r" % out)

    # Line ends: LF, CR and CR LF are one Enter each; DEL rubs out.
    status, out, err = run_piped(prog, b"x\r\n5\r", workdir)
    check(out == HEAD + PROMPT + "x\n" + AGAIN + "\n" + PROMPT + "5\n5\n", "CR LF and CR end a line", "%r" % out)
    status, out, err = run_piped(prog, b"12\x7f3\n", workdir)
    check(out == HEAD + PROMPT + "13\n13\n", "DEL is Backspace, the line echoed once", "%r" % out)
    # A byte that is no character, and a character code page 932 cannot
    # hold, are refused; a Japanese digit is converted.
    status, out, err = run_piped(prog, b"\xff2\xf0\x9f\x98\x80\n", workdir)
    check(out == HEAD + PROMPT + "2\n2\n", "bytes not valid, characters not in the code page refused", "%r" % out)
    status, out, err = run_piped(prog, "２\n3\n".encode(), workdir)
    check(out == HEAD + PROMPT + "２\n" + AGAIN + "\n" + PROMPT + "3\n3\n", "a full-width digit is no number",
          "%r" % out)

    # "&" values out of range end the run with error 6.
    status, out, err = run_piped(prog, b"&H10000\n", workdir)
    check(status == 1 and out.startswith(HEAD + PROMPT + "&H10000\n\nVelmora [8行]:エラー[6]\n")
          and out.endswith(PRESS_KEY), "&H10000 is error 6", "status %d\n%r" % (status, out))

    # End of input while the prompt waits: a quiet end.
    for data in [b"", b"12"]:
        status, out, err = run_piped(prog, data, workdir)
        check(status == 0 and out == HEAD + PROMPT, "end of input %r at the prompt ends quietly" % data,
              "status %d\n%r\n%s" % (status, out, err))

    # Signals while the prompt waits, and between statements.
    for sig, answer, wanted_status, report in [
            (signal.SIGINT, None, 130, "\n" + INTERRUPTED_8 + "\n" + PRESS_KEY + "\n"),
            (signal.SIGHUP, None, 0, ""),
            (signal.SIGTERM, None, 0, ""),
            (signal.SIGINT, b"7\n", 130, "\n" + INTERRUPTED_12 + "\n" + PRESS_KEY + "\n"),
            (signal.SIGTERM, b"7\n", 0, "")]:
        p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=workdir, env=env_for(workdir))
        if answer:
            p.stdin.write(answer)
            p.stdin.flush()
            shown = read_until(p, "7\n7\n")
        else:
            shown = read_until(p, PROMPT)
        time.sleep(0.2)
        p.send_signal(sig)
        if report:
            shown += read_until(p, PRESS_KEY)
            time.sleep(0.3)
            check(p.poll() is None, "the run waits for a key after %s" % sig.name)
            p.stdin.write(b"x")
            p.stdin.flush()
        try:
            rest, _ = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            rest, _ = p.communicate()
        shown += rest.decode("utf-8", "replace")
        start = HEAD + PROMPT + (answer.decode() + answer.decode() if answer else "")
        check(p.returncode == wanted_status and shown == start + report,
              "%s %s" % (sig.name, "between statements" if answer else "at the prompt"),
              "status %s\n%r\nwanted %r" % (p.returncode, shown, start + report))

    # The converter itself: the dialogue, and an answer it turns down.
    status, out, err = run_piped(velmora, b"abc\n0\n", workdir)
    check(status == 0 and out == HEAD + PROMPT + "abc\n" + AGAIN + "\n" + PROMPT + "0\n",
          "the converter's dialogue through pipes", "status %d\n%r\n%s" % (status, out, err))


# ------------------------------------------------------------ tmux


class Tmux:
    def __init__(self, workdir, width=80, height=24):
        self.runs = 0
        self.socket = None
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
        # A server of its own for every run: a dying one never takes the next.
        self.runs += 1
        self.socket = "velmora-console-%d-%d" % (os.getpid(), self.runs)
        env = env_for(self.workdir)
        command = "cd %s && %s; echo $? > %s; sleep 60" % (self.workdir, prog, self.status)
        args = ["new-session", "-d", "-x", str(self.width), "-y", str(self.height)]
        for k in ["LC_ALL", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "HOME"]:
            args += ["-e", "%s=%s" % (k, env[k])]
        self.tmux(*(args + ["sh", "-c", command]))
        self.tmux("set-option", "-g", "status", "off")
        self.tmux("resize-window", "-x", str(self.width), "-y", str(self.height))

    def keys(self, *keys):
        self.tmux("send-keys", *keys)
        time.sleep(0.15)

    def literal(self, text):
        self.tmux("send-keys", "-l", text)
        time.sleep(0.15)

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout.decode("utf-8", "replace").split("\n")

    def cursor(self):
        out = self.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").stdout.decode().split()
        return int(out[0]), int(out[1])

    def wait_for(self, text, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            rows = self.screen()
            if any(text in r for r in rows):
                return rows
            time.sleep(0.1)
        return self.screen()

    def exit_status(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.status):
                with open(self.status) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.1)
        return None

    def stop(self):
        if self.socket:
            self.tmux("kill-server")


def show(rows):
    return "\n".join("|" + r for r in rows)


def terminal_cases(prog, velmora, workdir):
    t = Tmux(workdir)
    try:
        # The four lines, the prompt and its answer; after the run the last
        # screen stays readable on the terminal.
        t.start(prog)
        rows = t.wait_for(PROMPT.rstrip())
        check(rows[:5] == DIALOGUE + [PROMPT.rstrip()], "terminal: the dialogue", show(rows))
        check(t.cursor() == (len(PROMPT), 4), "terminal: the cursor after the prompt", str(t.cursor()))
        title = t.tmux("display-message", "-p", "#{pane_title}").stdout.decode().strip()
        check(title == "console_dialogue", "terminal: the title is the program name", title)
        t.literal("2")
        t.keys("Enter")
        status = t.exit_status()
        rows = t.screen()
        check(status == 0, "terminal: answer 2 ends with status 0", str(status))
        check(rows[:6] == DIALOGUE + [PROMPT + "2", "2"], "terminal: the last screen stays", show(rows))

        # Every editing key, each case from a fresh prompt.
        editing = [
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
        for keys, line in editing:
            t.start(prog)
            t.wait_for(PROMPT.rstrip())
            for k in keys:
                if k in ("Left", "Right", "Up", "Down", "BSpace", "Home", "End", "DC", "IC", "Tab", "PageUp",
                         "PageDown", "F1", "S-Home") or k.startswith("C-"):
                    t.keys(k)
                else:
                    t.literal(k)
            rows = t.screen()
            check(rows[4] == PROMPT + line, "terminal: keys %s give %r" % (keys, line), show(rows))
            t.stop()

        # A bad answer asks again on the next rows.
        t.start(prog)
        t.wait_for(PROMPT.rstrip())
        t.literal("abc")
        t.keys("Enter")
        rows = t.wait_for(AGAIN)
        check(rows[4:7] == [PROMPT + "abc", AGAIN, PROMPT.rstrip()], "terminal: asked again", show(rows))
        check(t.cursor() == (len(PROMPT), 6), "terminal: the cursor after the second prompt", str(t.cursor()))
        t.literal("3")
        t.keys("Enter")
        check(t.exit_status() == 0, "terminal: the second answer is taken")

        # Ctrl+C and Ctrl+X at the prompt: the report, a key, status 130.
        for key in ["C-c", "C-x"]:
            t.start(prog)
            t.wait_for(PROMPT.rstrip())
            t.literal("1")
            t.keys(key)
            rows = t.wait_for(PRESS_KEY)
            at = next((i for i, r in enumerate(rows) if r.startswith("中断しました")), None)
            # Ctrl+X ends the input's row first; the report begins with its own line end.
            above = "" if key == "C-x" else PROMPT + "1"
            check(at is not None and rows[at] == INTERRUPTED_8.rstrip() and rows[at + 1] == PRESS_KEY
                  and rows[at - 1] == above, "terminal: %s report" % key, show(rows))
            time.sleep(0.3)
            check(not os.path.exists(t.status), "terminal: %s waits for a key" % key)
            t.literal("x")
            check(t.exit_status() == 130, "terminal: %s ends with 130" % key)

        # An error report: its line, the key wait, status 1.
        t.start(prog)
        t.wait_for(PROMPT.rstrip())
        t.literal("&H10000")
        t.keys("Enter")
        rows = t.wait_for(PRESS_KEY)
        check(rows[4:8] == [PROMPT + "&H10000", "", "Velmora [8行]:エラー[6]", PRESS_KEY],
              "terminal: the error report", show(rows))
        time.sleep(0.3)
        check(not os.path.exists(t.status), "terminal: the report waits for a key")
        t.keys("Enter")
        check(t.exit_status() == 1, "terminal: the report ends with status 1")

        # Ctrl+C between statements: the run stops at a pump.
        t.start(prog)
        t.wait_for(PROMPT.rstrip())
        t.literal("7")
        t.keys("Enter")
        time.sleep(0.5)
        t.keys("C-c")
        rows = t.wait_for(PRESS_KEY)
        check(any(r == INTERRUPTED_12.rstrip() for r in rows), "terminal: Ctrl+C between statements", show(rows))
        t.literal("x")
        check(t.exit_status() == 130, "terminal: Ctrl+C between statements ends with 130")

        # The terminal hanging up while the prompt waits: status 0.
        t.start(prog)
        t.wait_for(PROMPT.rstrip())
        pid = t.tmux("display-message", "-p", "#{pane_pid}").stdout.decode().strip()
        child = subprocess.run(["pgrep", "-P", pid], stdout=subprocess.PIPE).stdout.decode().split()
        if child:
            os.kill(int(child[0]), signal.SIGHUP)
            check(t.exit_status() == 0, "terminal: a hang-up ends quietly")
        else:
            check(False, "terminal: no program under the pane's shell")

        # A resize redraws; a smaller terminal shows the part around the cursor.
        t.start(prog)
        t.wait_for(PROMPT.rstrip())
        t.literal("123")
        t.tmux("resize-window", "-x", "100", "-y", "30")
        time.sleep(0.5)
        rows = t.screen()
        check(rows[:5] == DIALOGUE + [PROMPT + "123"], "terminal: redrawn after growing", show(rows))
        t.tmux("resize-window", "-x", "40", "-y", "3")
        time.sleep(0.5)
        rows = t.screen()
        check(rows[2] == PROMPT + "123" and t.cursor() == (len(PROMPT) + 3, 2),
              "terminal: the cursor's part on a small terminal", show(rows) + "\n" + str(t.cursor()))
        t.stop()

        # The converter itself.
        t.start(velmora)
        rows = t.wait_for(PROMPT.rstrip())
        check(rows[:5] == DIALOGUE + [PROMPT.rstrip()], "terminal: the converter's dialogue", show(rows))
        t.literal("0")
        t.keys("Enter")
        check(t.exit_status() == 0, "terminal: the converter ends on 0")
    finally:
        t.stop()


# ------------------------------------------------------------ bare pseudo-terminal


def pty_cases(prog, workdir):
    """A double click ends the key wait (xterm's SGR mouse reports)."""
    pid, fd = pty.fork()
    if pid == 0:
        env = env_for(workdir)
        env["TERM"] = "xterm-256color"
        os.chdir(workdir)
        os.execve(prog, [prog], env)
    out = b""

    def pump(until, timeout=10):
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
        import fcntl, termios, struct
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        pump(b"3 ? ")
        os.write(fd, b"\x03")
        pump("してください".encode())
        time.sleep(0.3)
        done, status = os.waitpid(pid, os.WNOHANG)
        check(done == 0, "pty: the interruption waits for a key")
        for _ in range(2):
            os.write(fd, b"\x1b[<0;10;5M")
            os.write(fd, b"\x1b[<0;10;5m")
        end = time.time() + 10
        done = 0
        while time.time() < end and done == 0:
            pump(b"\x00", 0.1)
            done, status = os.waitpid(pid, os.WNOHANG)
        check(done == pid and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 130,
              "pty: a double click ends the key wait", "%r %r" % (done, status))
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (OSError, ChildProcessError):
            pass
        os.close(fd)


def main():
    args = script_arguments("bin", "source")
    prog = os.path.join(args.build, "tests", "programs", "console_dialogue")
    workdir = tempfile.mkdtemp(prefix="velmora-console-")
    try:
        for cases in [lambda: pipe_cases(prog, args.bin, workdir),
                      lambda: terminal_cases(prog, args.bin, workdir) if shutil.which("tmux") else
                      check(False, "tmux is missing"),
                      lambda: pty_cases(prog, workdir)]:
            try:
                cases()
            except Exception:
                check(False, "exception", traceback.format_exc())
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
