"""What the script tests share: the one runner of tables of cases, the
collector of a case's failed checks, the arguments CTest gives, and the
hand-over to the system interpreter, which has numpy and GDAL's bindings."""
import os
import platform
import subprocess
import sys
import time

# The console's own texts, as the stream face writes them (UTF-8).
DIALOGUE = [
    "出力形式",
    "浮動小数　：１　　（オリジナルは単位ｍで，少数以下２桁有ります）",
    "１０cm単位：２　　（オリジナルから１桁落ちます．16ビット型）",
    "１ｍ単位　：３　　（オリジナルから２桁落ちます．16ビット型）",
]
PROMPT = " 1 or 2 or 3 ? "
PRESS_KEY = "任意のキーを押してください"


class Stopped(Exception):
    """A step the rest of a case depends on has failed; the case ends with
    the failures its Check holds."""

    def __init__(self, check):
        super().__init__(check.name)
        self.check = check


class Check:
    """Collects the failures of one case, so a case reports all of them."""

    def __init__(self, name=""):
        self.name = name
        self.failures = []

    def eq(self, got, want, what):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))
        return got == want

    def true(self, cond, what):
        if not cond:
            self.failures.append(what)
        return bool(cond)

    def must(self, cond, what):
        """A check the rest of the case depends on: the case ends here when
        it fails."""
        if not self.true(cond, what):
            raise Stopped(self)


def reexec_with_system_python(modules, needed):
    """Bindings such as GDAL's and PyQGIS come from Debian's python3; a test
    run by another interpreter that lacks `modules` hands over to it, and
    says what is `needed` where that has none either."""
    import importlib
    try:
        for name in modules:
            importlib.import_module(name)
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    sys.exit(needed)


def reexec_with_numpy_and_gdal():
    reexec_with_system_python(("numpy", "osgeo.gdal"),
                              "numpy and GDAL's Python bindings are needed (Debian python3-gdal)")


def scratch_env(folder):
    """An environment whose hives and home lie in `folder`, in a locale that
    writes the console's texts as UTF-8; the sanitizers' settings pass."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": folder,
        "LC_ALL": "C.UTF-8",
        "XDG_CONFIG_HOME": os.path.join(folder, "user"),
        "XDG_CONFIG_DIRS": os.path.join(folder, "machine"),
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def japanese_locale(top):
    """LOCPATH and the name of a Japanese UTF-8 locale: the machine's, or
    one made under top."""
    have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if any(n.lower().replace("-", "") in ("ja_jp.utf8",) for n in have):
        return None, "ja_JP.UTF-8"
    folder = os.path.join(top, "locales")
    os.makedirs(folder, exist_ok=True)
    r = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(folder, "ja_JP.UTF-8")],
                       capture_output=True, text=True)
    if r.returncode not in (0, 1) or not os.path.isdir(os.path.join(folder, "ja_JP.UTF-8")):
        raise RuntimeError("localedef could not make ja_JP.UTF-8: " + r.stderr)
    return folder, "ja_JP.UTF-8"


class ToolEnv:
    """The converter and the tools of a build, for the tools' script tests."""

    def __init__(self, args):
        self.bin = args.bin
        self.build = args.build
        # The converter with faults put in where VELMORA_FAULT says.
        self.faulty = os.path.join(args.build, "tests", "programs", "faulty_velmora")

    def tool(self, name):
        return os.path.join(self.build, "bin", name)

    def session(self, root, **extra):
        """An environment whose hives lie under root, set up as a user would."""
        e = dict(scratch_env(root), **extra)
        r = subprocess.run([self.tool("velmora-setup"), "--messages", os.path.join(self.build, "lib") + "/",
                            "--hive", "user"], env=e, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode())
        return e


def _argument_parser():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--build", required=True)
    ap.add_argument("--source")
    return ap


def test_arguments():
    """The arguments CTest gives every script test (--bin, --build,
    --source), and the rest for unittest."""
    return _argument_parser().parse_known_args()


def script_arguments(*required):
    """The arguments CTest gives every script test (--bin, --build,
    --source; those named in required must be there), and -k, the part of
    the names of the cases to run."""
    ap = _argument_parser()
    ap.add_argument("-k", default="")
    args = ap.parse_args()
    for name in required:
        if getattr(args, name) is None:
            ap.error("--%s is needed" % name)
    return args


def start_at_terminal(argv, env, size=None):
    """A program with a pseudo-terminal as its controlling terminal, stdin
    and stderr, as a person starts it, and its stdout a pipe; returns the
    process and the terminal's master end. The session and the terminal
    are taken by setsid(1), which then runs the program in its place: no
    Python may run between fork and exec, since the cases run in threads
    and a lock another thread held at the fork would never be released.
    size: (rows, columns) the terminal tells; none set by default."""
    import subprocess
    master, slave = terminal_pair(*size) if size else os.openpty()
    p = subprocess.Popen(["setsid", "--ctty", *argv], env=env, stdin=slave, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    return p, master


def read_until(master, pattern, seconds):
    """What the terminal shows until `pattern` (bytes, a regular
    expression) appears, the program closes it, or `seconds` pass."""
    import re
    import select
    seen = b""
    end = time.time() + seconds
    while time.time() < end and not re.search(pattern, seen):
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return seen


def terminal_pair(rows=24, columns=80):
    """A pseudo-terminal of the given size: (master, slave) descriptors."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def read_terminal(master, process, keys=(), after=b"? ", timeout=60):
    """All the program writes to the terminal until it ends. Each key is
    typed once `after` has been shown and the program waits for input, and
    after the first only once the program has written since the key before
    (so it has woken to take that one, and waits again having taken it)."""
    import select
    out, sent, shown_at_key, deadline = b"", 0, -1, time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.01)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif (sent < len(keys) and after in out and len(out) > shown_at_key
              and waits_for_input(process.pid)):
            os.write(master, keys[sent])
            sent += 1
            shown_at_key = len(out)
        elif process.poll() is not None:
            break
    return out


def stamp(path):
    """A file's inode and modification time: a file written anew, or
    renamed into place, changes them."""
    st = os.lstat(path)
    return st.st_ino, st.st_mtime_ns


def stamps_under(folder):
    """The stamp of each file under the folder, by its path."""
    return {os.path.join(base, n): stamp(os.path.join(base, n)) for base, _, names in os.walk(folder) for n in names}


def wait_until(test, seconds=120, every=0.005):
    """True once test() holds, looked at every few milliseconds (or every
    `every` seconds, for a look that costs a process). The seconds are only
    a guard against a run that never gets there, never what a case waits
    for: a case waits on the state itself."""
    end = time.monotonic() + seconds
    while not test():
        if time.monotonic() >= end:
            return False
        time.sleep(every)
    return True


# The calls a program blocks in while it waits for input, by machine.
_WAIT_CALLS = {
    "x86_64": {0: "read", 7: "poll", 23: "select", 270: "pselect6", 271: "ppoll"},
    "aarch64": {63: "read", 72: "pselect6", 73: "ppoll"},
}


def _memory(pid, address, size):
    with open("/proc/%d/mem" % pid, "rb") as f:
        f.seek(address)
        return f.read(size)


def waits_for_input(pid, fd=0):
    """Whether process pid is blocked right now waiting to read descriptor
    fd: in read(2) of it, or in poll(2) or select(2) over a set that holds
    it for reading. /proc shows the call and its arguments of a blocked
    process; the sets are read from its memory."""
    import struct
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except PermissionError:
        raise RuntimeError("/proc/%d/syscall cannot be read: the tests need to see their programs' calls"
                           " (a ptrace restriction such as Yama's ptrace_scope above 0?)" % pid)
    except OSError:
        return False
    try:
        if len(fields) < 4:  # "running", or a process gone
            return False
        call = _WAIT_CALLS.get(platform.machine(), {}).get(int(fields[0]))
        args = [int(a, 16) for a in fields[1:7]]
        if call == "read":
            return args[0] == fd
        if call == "poll" and args[2] == 0:  # a look that never waits
            return False
        if call in ("poll", "ppoll"):
            count = min(args[1], 64)
            table = _memory(pid, args[0], 8 * count)  # struct pollfd: fd, events, revents
            entries = [struct.unpack_from("ihh", table, 8 * i) for i in range(count)]
            return any(at == fd and events & 1 for at, events, _ in entries)  # POLLIN
        if call in ("select", "pselect6"):
            if args[1] == 0 or fd >= args[0]:
                return False
            word = _memory(pid, args[1] + fd // 8, 1)
            return bool(word[0] >> (fd % 8) & 1)
    except (OSError, ValueError, struct.error):
        return False
    return False


def all_stopped(pid):
    """Every thread of pid stopped (SIGSTOP), or the process gone before
    the stop reached it."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t", "Z", "X"):
                    return False
    except OSError:
        return True
    return True


def children(pid):
    """The processes whose parent is pid, as /proc lists them now."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


def _failure_lines(failures):
    """A case's failures as lines to print, whatever a case gathered: text,
    a list of lines, or any other value."""
    if failures is None:
        return []
    if isinstance(failures, (str, bytes)) or not isinstance(failures, (list, tuple)):
        failures = [failures]
    lines = []
    for f in failures:
        if isinstance(f, (list, tuple)):
            parts = [str(x) for x in f] or ["[]"]
        else:
            parts = [str(f)]
        for part in parts:
            lines += part.split("\n")
    return lines


def _run_named(named, pattern, top, one, workers=None):
    """The one runner of every table of cases: runs the (name, case) pairs
    whose names hold pattern in parallel (on `workers` threads, by default
    as many as there are cores), one(case, root) giving a case's
    failures, each with the root folder top/NAME; prints one line per case
    and its failures. The folders are kept when a case fails. The exit
    status: 1 when any failed, or when the pattern chose none."""
    import concurrent.futures
    import shutil
    import traceback
    chosen = [(name, case) for name, case in named if pattern in name]

    def run(pair):
        name, case = pair
        try:
            return name, one(case, os.path.join(top, name))
        except Exception:
            return name, [traceback.format_exc()]

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(workers or max(2, os.cpu_count() or 2)) as pool:
        for name, failures in pool.map(run, chosen):
            lines = _failure_lines(failures)
            print(("FAIL " if lines else "ok   ") + name, flush=True)
            for line in lines:
                print("     " + line)
            failed += bool(lines)
    if failed == 0:
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("folders kept in", top)
    print("%d of %d cases failed" % (failed, len(chosen)))
    return 1 if failed or not chosen else 0


def run_cases(cases, pattern, prefix, env, workers=None):
    """A table of case functions, fn(env, root) giving a Check; each root
    folder is made for it. `workers=1` runs them one after another, for
    cases that share a process-wide state."""
    import tempfile
    top = tempfile.mkdtemp(prefix=prefix)

    def one(fn, root):
        os.makedirs(root)
        try:
            return fn(env, root).failures
        except Stopped as stop:
            return stop.check.failures

    return _run_named([(fn.__name__, fn) for fn in cases], pattern, top, one, workers)


def case_with(fixture):
    """A decorator for cases that each need a fixture: fn(c, fixture(env,
    root)) becomes a case of run_cases' table, named by fn."""
    def decorate(fn):
        def one(env, root):
            c = Check(fn.__name__)
            fn(c, fixture(env, root))
            return c

        one.__name__ = fn.__name__
        return one

    return decorate


def run_table(env, entries, check, pattern=""):
    """A table of entries, dicts with a "name", all checked by
    check(env, entry, root), which gives the failures and makes root under
    env.top itself."""
    return _run_named([(e["name"], e) for e in entries], pattern, env.top, lambda e, root: check(env, e, root))


# ------------------------------------------------------------ runs sharing a folder

def hold_mesh_lock(folder, pid, host):
    """The lock of a mesh folder taken as another run would, naming it as
    "pid PID on HOST"; held until the returned file is closed."""
    import fcntl
    os.makedirs(folder, exist_ok=True)
    f = open(os.path.join(folder, "velmora.lock"), "a+")
    fcntl.flock(f, fcntl.LOCK_EX)
    f.truncate(0)
    f.write("pid %d on %s\n" % (pid, host))
    f.flush()
    return f


def run_leftovers(folder, live):
    """A temporary of a run as the tools name it (host, pid, start time),
    beside its run's lock file. A live run is this process, holding the
    lock file (the returned file, to be closed); a gone one is a process
    that has ended, its lock file left unlocked, as a kill leaves it."""
    import fcntl
    import socket
    pid = os.getpid() if live else subprocess.run(["sh", "-c", "echo $$"], capture_output=True).stdout.split()[0]
    host = "".join(ch if ch.isalnum() or ch in "-." else "." for ch in socket.gethostname())
    tag = "%s_%s_%d" % (host, int(pid), 12345)
    temp = os.path.join(folder, ".velmora-tmp-%s_%s" % (tag, "live" if live else "gone"))
    with open(temp, "wb") as f:
        f.write(b"a run's temporary")
    held = open(os.path.join(folder, ".velmora-run-" + tag), "wb")
    if live:
        fcntl.flock(held, fcntl.LOCK_EX)
        return temp, held
    held.close()
    return temp, None
