#!/usr/bin/env python3
"""A crash in a real terminal leaves the terminal usable.

frame_crash stores through a null pointer at its line 23, with its console
open in the terminal face of a pseudo-terminal. Afterwards the terminal's
settings must be the ones it had before the run (cooked, echoing), the full
screen, the keypad mode and the mouse reports must have been left, and the
crash message and record must be as they always were, the message after
the full screen was left so that it stays readable.
"""
import os
import re
import signal
import subprocess
import sys
import termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, read_terminal, run_cases, script_arguments, terminal_pair  # noqa: E402

CRASH_MESSAGE = "frame_crash: 続行不可能なエラーが発生しました Velmora [23行]".encode()


def crash_in_terminal(program, root, term):
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=os.path.join(root, "none"), TERM=term,
               LC_ALL="C.UTF-8")
    master, slave = terminal_pair()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([program], stdin=slave, stdout=slave, stderr=slave, cwd=root, env=env,
                         start_new_session=True)
    out = read_terminal(master, p, timeout=30)
    p.wait(timeout=10)
    after = termios.tcgetattr(slave)
    os.close(slave)
    os.close(master)
    with open(os.path.join(home, "orvalis", "user.reg"), encoding="utf-8") as f:
        record = f.read()
    return p.returncode, before, after, out, record


def last(pattern, data):
    found = [m for m in re.finditer(pattern, data)]
    return found[-1] if found else None


def in_terminal_of_type(term):
    def case(env, root):
        c = Check("crash in a terminal of type " + term)
        rc, before, after, out, record = crash_in_terminal(env.program, root, term)
        c.eq(rc, -signal.SIGSEGV, "ends by the signal itself")
        # iflag, oflag, cflag, lflag and the control characters; not the speeds.
        for i, what in ((0, "iflag"), (1, "oflag"), (2, "cflag"), (3, "lflag"), (6, "cc")):
            c.eq(after[i], before[i], "terminal settings " + what)
        c.true(after[3] & termios.ICANON and after[3] & termios.ECHO, "the terminal is cooked and echoes")
        message = out.rfind(CRASH_MESSAGE)
        c.true(message >= 0, "no crash message in %r" % out[-300:])
        entered = last(rb"\x1b\[\?1049h", out)
        left = last(rb"\x1b\[\?1049l", out)
        if entered:
            c.true(left is not None and left.start() > entered.start(), "the full screen was not left")
            c.true(left is not None and message > left.start(), "the message came before leaving the screen")
        keypad_on = last(rb"\x1b\[\?1h", out)
        if keypad_on:
            keypad_off = last(rb"\x1b\[\?1l", out)
            c.true(keypad_off is not None and keypad_off.start() > keypad_on.start(), "keypad mode left on")
        mouse = last(rb"\x1b\[\?[0-9;]*1000([hl])", out)
        if mouse:
            c.eq(mouse.group(1), b"l", "mouse reports left on")
        if term == "xterm-256color":
            c.true(entered is not None and mouse is not None, "the full screen and the mouse were never set")
        c.true('"XCODE"=dword:c0000005' in record and '"XLINE"=dword:00000017' in record,
               "crash record: %r" % record)
        return c

    case.__name__ = "crash_in_" + term
    return case


CASES = [in_terminal_of_type(term) for term in ("xterm-256color", "screen", "vt100")]


class Env:
    def __init__(self, args):
        self.program = os.path.join(os.path.abspath(args.build), "tests", "programs", "frame_crash")


def main():
    args = script_arguments("bin", "source")
    return run_cases(CASES, args.k, "velmora-crashterm-", Env(args))


if __name__ == "__main__":
    sys.exit(main())
