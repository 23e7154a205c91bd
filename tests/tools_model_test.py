#!/usr/bin/env python3
"""A randomised model of how people and sites run the tools into one OUTDIR.

A bounded loop of steps over three downloads (a zip per mesh): a batch
(converting in a scratch folder, or with --keep-tiles where the tiles are
prepared) or a prepare alone, two runs at once over overlapping downloads,
and a run
stopped by SIGINT, SIGTERM or SIGKILL at a moment picked at random among
states it passes through (its first temporary, its n-th file, a converter
running). After every step, with every run of it ended, the invariants:

- no input changed;
- no file or folder with a bit the umask (027) masks;
- no temporary, run file or held lock of a run that has ended, except the
  leftovers of a run killed with SIGKILL (which no run can clear for
  itself), and those only until a later run over the same mesh; a killed
  batch's scratch folder only until any later run over OUTDIR;
- no converter outliving the batch that started it;
- every mesh folder with a record: the record parses, vouches for the
  outputs there byte for byte, and the body is the one the mesh's tiles give
  when converted alone; every manifest parses, with a coordinate system on
  each line.

At the end one plain run over every download converts them all to those
bodies and leaves nothing behind. A converter that a killed batch leaves
becomes this process's child (it is the reaper of orphans), so whether it
died with its batch is known exactly. The seed is printed;
VELMORA_MODEL_SEED repeats a run, VELMORA_MODEL_STEPS makes it longer (by
hand; CI runs the default, well under a minute) and VELMORA_MODEL_TELL
names each step on standard error."""
import ctypes
import fcntl
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, all_stopped, children, run_cases, script_arguments, ToolEnv, wait_until  # noqa: E402
import pubtiles  # noqa: E402

UMASK = 0o027
# Enough tiles that a run takes a while, so that a state picked to stop it
# at is mostly reached before it ends.
MESHES = {"533945": ["%d%d" % (r, c) for r in range(3) for c in range(4)],
          "533946": ["%d%d" % (r, c) for r in range(5, 8) for c in range(3)],
          "533955": ["%d%d" % (r, c) for r in range(2) for c in range(5)]}
STEPS = int(os.environ.get("VELMORA_MODEL_STEPS", "10"))
LEFTOVER = re.compile(r"\.velmora-(tmp|run)-")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def downloads(root):
    """A zip per mesh of published tiles."""
    zips = []
    for k, (mesh, squares) in enumerate(MESHES.items()):
        path = os.path.join(root, "dl", "FG-GML-%s-%s-DEM5A.zip" % (mesh[:4], mesh[4:]))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for sq in squares:
                third = mesh + sq
                z.writestr(pubtiles.name(third), pubtiles.tile(third, pubtiles.terrain(third, seed=k + 1)))
        zips.append(path)
    return zips


class Runs:
    """The tools started over the shared OUTDIR, under the umask."""

    def __init__(self, env, root, out):
        self.env, self.root, self.out = env, root, out
        self.session = env.session(root)

    def start(self, tool, inputs, keep_tiles=False):
        argv = [self.env.tool(tool)]
        if tool == "velmora-batch":
            argv += ["--converter", self.env.bin, "-e", "1"] + (["--keep-tiles"] if keep_tiles else [])
        argv += ["-o", self.out, *inputs]
        return subprocess.Popen(["sh", "-c", "umask %03o && exec \"$0\" \"$@\"" % UMASK, *argv], env=self.session,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def adopt_orphans():
    """This process becomes the reaper of its descendants' orphans, so that a
    converter a killed batch left behind is our child and its end is known
    exactly: killed with its batch, or gone on to finish on its own."""
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def orphaned_converters():
    """Converters whose batch is gone, now ours: how each ended, and whether
    it had ended already (a zombie its batch had not reaped yet) when it
    came to us."""
    ended = []
    for pid in children(os.getpid()):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        comm, rest = stat.split("(", 1)[1].rsplit(")", 1)
        if comm == "velmora":
            state = rest.split()[0]
            if state != "Z":
                os.kill(pid, signal.SIGCONT)  # it outlived its batch, maybe held still: let it end
            _, status = os.waitpid(pid, 0)
            ended.append((pid, status, state == "Z"))
    return ended


def files_under(folder):
    found = []
    for base, dirs, names in os.walk(folder):
        found += [os.path.join(base, n) for n in dirs + names]
    return found


def converters_of(out, binary):
    """Converters running in a folder of out, whoever started them."""
    running = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
            cwd = os.readlink("/proc/%s/cwd" % name)
        except OSError:
            continue
        if os.path.realpath(exe) == os.path.realpath(binary) and cwd.startswith(out):
            running.append(int(name))
    return running


def held(lock):
    """Whether a live run holds a mesh folder's lock."""
    try:
        fd = os.open(lock, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def check_record(c, folder, want_body, at):
    with open(os.path.join(folder, "velmora.done"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    c.true(lines and lines[0] == "velmora-batch record 1", "%s: the record's first line %r" % (at, lines[:1]))
    outputs = {}
    for line in lines[1:]:
        fields = line.split("\t")
        c.true(fields[0] in ("encoding", "epsg", "warned", "input", "output", "converter", "version", "download") and
               len(fields) >= 2, "%s: a record line %r" % (at, line))
        if fields[0] == "output" and len(fields) == 4:
            outputs[fields[1]] = (int(fields[2]), fields[3])
    body = os.path.basename(folder) + "_H.bil"
    c.true(body in outputs, "%s: the record names the body" % at)
    for name, (size, digest) in outputs.items():
        path = os.path.join(folder, name)
        c.true(os.path.isfile(path) and os.path.getsize(path) == size and sha(path) == digest,
               "%s: %s is what the record says" % (at, name))
    c.true(os.path.isfile(os.path.join(folder, body)) and sha(os.path.join(folder, body)) == want_body,
           "%s: the body is the one its tiles give alone" % at)


def check_manifest(c, path, at):
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            fields = line.split("\t")
            c.true(len(fields) == 5 and re.fullmatch(r"\d\d", fields[1]) and fields[4] != "-",
                   "%s: a manifest line %r" % (at, line))


def scratch_swept(c, out, killed, at):
    """No scratch folder in OUTDIR of a run killed before the step, whose
    runs all ended on their own and so swept OUTDIR as they began."""
    if os.path.isdir(out):
        left = [n for n in os.listdir(out) if n.startswith(".velmora-tmp-") and os.path.isdir(os.path.join(out, n))
                and any("_%d_" % pid in n for pid in killed)]
        c.eq(left, [], at + ": a killed run's scratch folder left after a later run")


def invariants(c, runs, zips, given, killed, want, at):
    out, env = runs.out, runs.env
    c.eq({z: sha(z) for z in zips}, given, at + ": the downloads as they were")
    c.true(wait_until(lambda: not converters_of(out, env.bin), 60), at + ": no converter outlives its batch")
    if not os.path.isdir(out):
        return
    for path in files_under(out):
        name = os.path.basename(path)
        mode = os.lstat(path).st_mode & 0o777
        c.true(mode & UMASK == 0, "%s: %s has mode %03o under umask %03o" % (at, path, mode, UMASK))
        if LEFTOVER.search(name):
            c.true(any("_%d_" % pid in name for pid in killed), "%s: %s left by a run that ended" % (at, path))
        if name == "velmora.lock":
            c.true(not held(path), "%s: %s still held" % (at, path))
        if name == "velmora.tiles":
            check_manifest(c, path, at)
    for mesh in MESHES:
        folder = os.path.join(out, mesh)
        if os.path.isfile(os.path.join(folder, "velmora.done")):
            check_record(c, folder, want[mesh], "%s, mesh %s" % (at, mesh))


def stop_at_random(rng, runs, p):
    """A state the run passes through, picked at random, then a signal;
    the signal sent, or None when the run ended first."""
    out = runs.out
    # The tool itself, not the shell that sets the umask, takes the signal.
    wait_until(lambda: p.poll() is not None or os.path.basename(exe_of(p.pid)).startswith("velmora-"), 60)
    before = set(files_under(out)) if os.path.isdir(out) else set()
    kind = rng.choice(["temporary", "files", "converter"])
    n = rng.randint(1, 12)

    own = "_%d_" % p.pid  # the run's own temporaries: a killed one's may lie there still

    def reached():
        if p.poll() is not None:
            return True
        now = files_under(out) if os.path.isdir(out) else []
        if kind == "temporary":
            return any(LEFTOVER.search(os.path.basename(f)) and own in f for f in now)
        if kind == "files":
            return len(set(now) - before) >= n
        return bool(children(p.pid))

    wait_until(reached, 120)
    if p.poll() is not None:
        return None
    sig = rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
    if sig == signal.SIGKILL and kind == "converter":
        # The batch's converters held still first: one that does not die
        # with its batch is then seen alive after it, whatever its speed.
        kids = children(p.pid)
        for kid in kids:
            try:
                os.kill(kid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        wait_until(lambda: all(all_stopped(kid) for kid in kids), 60)
    p.send_signal(sig)
    return sig


def model(env, root):
    c = Check("model")
    seed = int(os.environ.get("VELMORA_MODEL_SEED", random.SystemRandom().randrange(1 << 30)))
    print("tools model: seed %d, %d steps (VELMORA_MODEL_SEED=%d repeats it)" % (seed, STEPS, seed), flush=True)
    rng = random.Random(seed)
    zips = downloads(root)
    given = {z: sha(z) for z in zips}
    # What each mesh gives converted alone.
    alone = Runs(env, root, os.path.join(root, "alone"))
    want = {}
    for mesh, z in zip(MESHES, zips):
        p = alone.start("velmora-batch", [z])
        _, err = p.communicate(timeout=600)
        c.must(p.returncode == 0, "mesh %s alone: %s" % (mesh, err.decode()))
        want[mesh] = sha(os.path.join(alone.out, mesh, mesh + "_H.bil"))
    runs = Runs(env, root, os.path.join(root, "out"))
    killed = set()
    for step in range(STEPS):
        action = rng.choice(["alone", "alone", "pair", "stopped", "stopped"])
        picks = [sorted(rng.sample(zips, rng.randint(1, len(zips)))) for _ in range(2)]
        tools = [rng.choice(["velmora-batch", "velmora-batch", "velmora-prepare"]) for _ in range(2)]
        keep = [rng.random() < 0.3 for _ in range(2)]
        at = "step %d (%s, seed %d)" % (step, action, seed)
        killed_before = set(killed)
        sig = None
        if action == "alone":
            p = runs.start(tools[0], picks[0], keep[0])
            _, err = p.communicate(timeout=600)
            c.true(p.returncode in (0, 1), "%s: %s exit %d: %s" % (at, tools[0], p.returncode, err.decode()[-500:]))
        elif action == "pair":
            ps = [runs.start(t, i, k) for t, i, k in zip(tools, picks, keep)]
            for t, p in zip(tools, ps):
                _, err = p.communicate(timeout=600)
                # A batch over a mesh a prepare is writing waits, then takes
                # what is there: both end well, or the batch says why not.
                c.true(p.returncode in (0, 1), "%s: %s exit %d: %s" % (at, t, p.returncode, err.decode()[-500:]))
        else:
            p = runs.start(tools[0], picks[0], keep[0])
            sig = stop_at_random(rng, runs, p)
            _, err = p.communicate(timeout=600)
            at += ", %s" % (signal.Signals(sig).name if sig else "ended first")
            if sig == signal.SIGKILL and p.returncode != -signal.SIGKILL:
                # It ended between the look and the signal, which then met a
                # process already done.
                c.true(p.returncode in (0, 1), "%s: exit %d: %s" % (at, p.returncode, err.decode()[-500:]))
            elif sig == signal.SIGKILL:
                killed.add(p.pid)
                # One that had finished before its batch was killed is no
                # fault; one that went on must have been killed with it.
                for pid, status, was_done in orphaned_converters():
                    c.true(was_done or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL),
                           "%s: converter %d ended with status %#x, not killed with its batch" % (at, pid, status))
            elif sig:
                c.true(p.returncode in (128 + sig, 0, 1), "%s: exit %d: %s" % (at, p.returncode, err.decode()[-500:]))
        if os.environ.get("VELMORA_MODEL_TELL"):
            print(at, tools, keep, [os.path.basename(z) for z in picks[0]], file=sys.stderr)
        invariants(c, runs, zips, given, killed, want, at)
        if sig is None:
            scratch_swept(c, runs.out, killed_before, at)
        if c.failures:
            break
    # One plain run over everything: every mesh converted as alone, nothing
    # left of any run before it.
    p = runs.start("velmora-batch", zips)
    out, err = p.communicate(timeout=600)
    c.eq(p.returncode, 0, "the last run: " + err.decode()[-1000:])
    invariants(c, runs, zips, given, set(), want, "after the last run (seed %d)" % seed)
    for mesh in MESHES:
        folder = os.path.join(runs.out, mesh)
        c.true(os.path.isfile(os.path.join(folder, "velmora.done")), "mesh %s converted at the end" % mesh)
        left = [n for n in os.listdir(folder) if n.endswith(".previous") or n == "velmora.run"] \
            if os.path.isdir(folder) else []
        c.eq(left, [], "mesh %s: nothing of a killed run left" % mesh)
    return c


class Env(ToolEnv):
    pass


def main():
    args = script_arguments("bin")
    adopt_orphans()
    return run_cases([model], args.k, "velmora-model.", Env(args))


if __name__ == "__main__":
    sys.exit(main())
