"""velmora-batch as a child process: where it is, the command line of a
run, and the run itself with its progress bar read back.

Nothing here knows QGIS: the caller gives what the run tells through plain
callables, so the same code serves the algorithm and a test."""
import os
import re
import select
import shutil
import signal
import subprocess
import time

BATCH = "velmora-batch"
CONVERTER = "velmora"

# The batch draws its bar only when standard error is a terminal, so the run
# gets a pseudo-terminal there; these are the two bars it draws, read by
# their figures alone, since their words are in the user's language and a
# narrow terminal drops the bar itself, the path and the times: the maps'
# bar ends in its percentage, the meshes' bar begins with done/total.
# Anything else on that terminal is a message line.
MESHES_BAR = re.compile(r"^(?:\[[#-]*\] )?(\d+)/(\d+)(?=\s|$)")
WRITING_BAR = re.compile(r"(?<![\d.])(\d+)%$")
ERASE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")

# How the run's share of the bar is split: the meshes, then the maps.
MESHES_SHARE = 50.0

# How long the batch gets to clean up after SIGINT before SIGTERM follows.
CLEANUP_SECONDS = 60


def _executable(path):
    return bool(path) and os.path.isfile(path) and os.access(path, os.X_OK)


def build_tree_candidates(plugin_dir):
    """Where a build tree holding this plugin (BUILD/qgis/velmora) keeps the
    batch: in BUILD/bin, or beside its sources in BUILD/tools."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(plugin_dir)))
    return [os.path.join(build, "bin", BATCH), os.path.join(build, "tools", BATCH)]


def find_batch(setting, plugin_dir, path=None):
    """The batch to run: the one the setting names, else a build tree's
    beside the plugin, else the first on PATH. None when there is none; a
    setting that names no program is an error of its own (ValueError)."""
    if setting:
        if not _executable(setting):
            raise ValueError(setting)
        return os.path.abspath(setting)
    for candidate in build_tree_candidates(plugin_dir):
        if _executable(candidate):
            return candidate
    found = shutil.which(BATCH, path=path)
    return os.path.abspath(found) if found else None


def find_converter(setting, batch):
    """The converter to name with --converter, or None to let the batch find
    its own (beside itself, else on PATH). A build tree whose programs stand
    in their source folders keeps the converter one folder up from
    tools/velmora-batch."""
    if setting:
        if not _executable(setting):
            raise ValueError(setting)
        return os.path.abspath(setting)
    here = os.path.dirname(batch)
    if _executable(os.path.join(here, CONVERTER)):
        return None
    if os.path.basename(here) == "tools":
        up = os.path.join(os.path.dirname(here), CONVERTER)
        if _executable(up):
            return up
    return None


def command_line(batch, converter, encoding, inputs, outdir, geotiff, terrain_rgb=None, crs=None,
                 resampling=None, sea_zero=False):
    """The batch's arguments for one run, in its documented options; every
    input after `--`, so that none is taken for an option."""
    argv = [batch]
    if converter:
        argv.append("--converter=" + converter)
    argv += ["--encoding=%d" % encoding, "--output=" + outdir, "--geotiff=" + geotiff]
    if terrain_rgb:
        argv.append("--terrain-rgb=" + terrain_rgb)
    if crs:
        argv.append("--crs=" + crs)
        if resampling:
            argv.append("--resampling=" + resampling)
    if sea_zero:
        argv.append("--sea-zero")
    return argv + ["--"] + list(inputs)


class Bar:
    """The percentage of the whole run, from the bars seen so far; it never
    goes back (the maps' bar may start where the staging ahead left it)."""

    def __init__(self):
        self.percent = 0.0

    def read(self, text):
        """The percentage after one piece of terminal text, or None when it
        held no bar."""
        m = WRITING_BAR.search(text)
        if m:
            got = MESHES_SHARE + (100.0 - MESHES_SHARE) * min(int(m.group(1)), 100) / 100.0
        else:
            m = MESHES_BAR.search(text)
            if not m:
                return None
            done, total = int(m.group(1)), int(m.group(2))
            got = MESHES_SHARE * (min(done, total) / total if total else 1.0)
        self.percent = max(self.percent, got)
        return self.percent


class Lines:
    """Splits a stream's bytes into lines at CR or LF; a bar is redrawn after
    a CR, a message ends at LF (a terminal gives CR LF)."""

    def __init__(self):
        self.rest = b""

    def feed(self, data):
        self.rest += data
        parts = re.split(rb"[\r\n]", self.rest)
        self.rest = parts.pop()
        return [p.decode("utf-8", "replace") for p in parts]

    def end(self):
        rest, self.rest = self.rest, b""
        return [rest.decode("utf-8", "replace")] if rest else []


class Outcome:
    def __init__(self, status, lines, cancelled):
        self.status = status          # the exit status, or -N for signal N
        self.lines = lines            # every message line, in order
        self.cancelled = cancelled    # the run was interrupted on request


def run(argv, env=None, cancelled=lambda: False, progress=lambda p: None, message=lambda line: None):
    """Runs the batch to its end. Its summary (standard output) and its
    messages (standard error, a pseudo-terminal, so the bar is drawn) go to
    `message` line by line, the bar to `progress` as a percentage. When
    `cancelled()` turns true the batch gets SIGINT, as Ctrl+C gives it,
    and is left to interrupt its converters and remove what they left."""
    master, slave = os.openpty()
    try:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, env=env,
                                 close_fds=True, start_new_session=True)
    finally:
        os.close(slave)
    streams = {child.stdout.fileno(): Lines(), master: Lines()}
    bar, lines = Bar(), []
    interrupted_at = None  # when SIGINT was sent (time.monotonic())
    termed = False

    def take(fd, data):
        for line in streams[fd].feed(data) if data is not None else streams[fd].end():
            text = ERASE.sub("", line).strip()
            if not text:
                continue
            shown = bar.read(text) if fd == master else None
            if shown is not None:
                progress(shown)
            else:
                lines.append(text)
                message(text)

    try:
        open_fds = set(streams)
        while open_fds:
            if interrupted_at is None and cancelled():
                interrupted_at = time.monotonic()
                _signal(child, signal.SIGINT)
            elif interrupted_at is not None and not termed and time.monotonic() - interrupted_at > CLEANUP_SECONDS:
                termed = True
                _signal(child, signal.SIGTERM)
            ready, _, _ = select.select(list(open_fds), [], [], 0.1)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # a terminal whose last writer has gone
                    data = b""
                if data:
                    take(fd, data)
                else:
                    take(fd, None)
                    open_fds.discard(fd)
            # A converter the batch started may still hold the terminal open
            # (it never should): the batch's end is the run's end.
            if not ready and child.poll() is not None and child.stdout.fileno() not in open_fds:
                break
        status = child.wait()
    finally:
        if child.poll() is None:
            _signal(child, signal.SIGINT)
            child.wait()
        child.stdout.close()
        os.close(master)
    for fd in streams:
        take(fd, None)
    return Outcome(status, lines, interrupted_at is not None)


def _signal(child, sig):
    try:
        child.send_signal(sig)
    except ProcessLookupError:
        pass
