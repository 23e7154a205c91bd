#!/usr/bin/env python3
"""The README's recipe for a Slurm cluster, on a real one: a single-node
Slurm on 127.0.0.1 (munged, slurmctld and slurmd started here as the
current user, their configuration, state, spool, logs and key in a
temporary folder, and stopped at the end) runs scripts/slurm/ over
downloads of 8 meshes in 2 first-level meshes, all into one shared folder.
Every output is compared with one velmora-batch on one machine: the mesh
folders byte for byte (their records of the run aside), each first-level
map and the VRT over them cell for cell against the one merged GeoTIFF. A
task that fails leaves its map and the VRT unwritten, and the recipe run
again once its download is put right converts only what failed. The
README shows those scripts as they are, in both languages.

Where Slurm or munge is not installed, or their daemons cannot run, only
the README's case runs and the test is skipped, saying why."""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import (Check, reexec_with_numpy_and_gdal, run_cases, script_arguments, stamp,  # noqa: E402
                           ToolEnv, wait_until)

reexec_with_numpy_and_gdal()

import numpy as np  # noqa: E402
from osgeo import gdal  # noqa: E402

import pubtiles  # noqa: E402

gdal.UseExceptions()
SKIPPED = 77  # the test's SKIP_RETURN_CODE
SCRIPTS = ("submit.sh", "convert.sh", "mosaic.sh")
PROGRAMS = ("munged", "munge", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo", "squeue", "scancel",
            "gdalbuildvrt")
# Two first-level meshes side by side, a 2 x 2 block of second-level meshes
# in each: together a 2 x 4 block, so each map is a part of the merged one.
MESHES = ["533946", "533947", "533956", "533957", "534040", "534041", "534050", "534051"]
# Squares on the edges where the meshes meet, and one inside.
SQUARES = ["00", "09", "90", "99", "45"]
MESH_ROWS, MESH_COLUMNS = 1500, 2250
ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE",
         "PREEMPTED"}
# The records of a run: times and the log's rotation, not outputs.
RUN_RECORDS = {"velmora.done", "velmora.log", "velmora.log.1"}


# ------------------------------------------------------------ downloads


def zip_name(mesh):
    return "FG-GML-%s-%s-DEM5A.zip" % (mesh[:4], mesh[4:])


def make_downloads(folder):
    """One zip per mesh, as the per-mesh downloads come."""
    os.makedirs(folder)
    for mesh in MESHES:
        with zipfile.ZipFile(os.path.join(folder, zip_name(mesh)), "w", zipfile.ZIP_DEFLATED) as z:
            for sq in SQUARES:
                square = mesh + sq
                z.writestr(pubtiles.name(square), pubtiles.tile(square, pubtiles.terrain(square, seed=int(mesh[4:]))))


def copy_downloads(env, folder, cut=None):
    """The downloads in folder/downloads; the zip of mesh `cut` cut short."""
    dl = os.path.join(folder, "downloads")
    shutil.copytree(env.downloads, dl)
    if cut:
        path = os.path.join(dl, zip_name(cut))
        data = open(path, "rb").read()
        with open(path, "wb") as f:
            f.write(data[:len(data) // 2])


# ------------------------------------------------------------ the cluster


def which(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def free_ports(count):
    """Ports on 127.0.0.1 nobody listens on now, for the controller and the
    node, so that the test meets no other cluster on this machine."""
    socks = [socket.socket() for _ in range(count)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class Cluster:
    """A single-node Slurm whose every file lies under root: one node,
    `localhost` at 127.0.0.1 with 2 processors, run by the current user.
    Without root, cgroups or a system munge: processes are tracked through
    /proc, tasks are not bound, and munged has its own key and socket."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.conf = os.path.join(root, "slurm.conf")
        # munged wants its socket's folder and those above it open to all,
        # its key's folder closed.
        self.run_dir = os.path.join(root, "run")
        self.key_dir = os.path.join(root, "munge")
        self.socket = os.path.join(self.run_dir, "munge.socket")
        for name, mode in (("", 0o755), ("run", 0o755), ("munge", 0o700), ("state", 0o700), ("spool", 0o755),
                           ("log", 0o755)):
            os.makedirs(os.path.join(root, name), exist_ok=True)
            os.chmod(os.path.join(root, name), mode)

    def log(self, name):
        return os.path.join(self.root, "log", name + ".log")

    def env(self, base=None):
        e = dict(base if base is not None else os.environ)
        e["SLURM_CONF"] = self.conf
        return e

    def run(self, *argv, cwd=None, env=None):
        return subprocess.run(list(argv), cwd=cwd, env=self.env(env), capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def write_config(self):
        ctld_port, node_port = free_ports(2)
        path = lambda *p: os.path.join(self.root, *p)  # noqa: E731
        lines = [
            "ClusterName=velmora",
            "SlurmctldHost=localhost(127.0.0.1)",
            "SlurmctldPort=%d" % ctld_port,
            "SlurmdPort=%d" % node_port,
            "SlurmUser=" + self.user,
            "SlurmdUser=" + self.user,
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + self.socket,
            "StateSaveLocation=" + path("state"),
            "SlurmdSpoolDir=" + path("spool"),
            "SlurmctldPidFile=" + path("run", "slurmctld.pid"),
            "SlurmdPidFile=" + path("run", "slurmd.pid"),
            "SlurmctldLogFile=" + self.log("slurmctld"),
            "SlurmdLogFile=" + self.log("slurmd"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            # Schedule at each event, not on the default's delays.
            "SchedulerType=sched/builtin",
            "SchedulerParameters=batch_sched_delay=0",
            "MailProg=/bin/true",
            "ReturnToService=2",
            # The records of ended jobs stay for the cases to read.
            "MinJobAge=3600",
            "NodeName=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN",
            "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        key = os.path.join(self.key_dir, "munge.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(1024))
        return key

    def spawn(self, name, *argv):
        """A daemon in the foreground, our child, ended with the test even
        when the test is killed (its parent-death signal)."""
        prefix = ["setpriv", "--pdeathsig", "KILL", "--"] if which("setpriv") else []
        out = open(self.log(name + "-stderr"), "wb")
        p = subprocess.Popen(prefix + [which(name), *argv], env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        out.close()
        self.procs.append((name, p))
        return p

    def why_not(self, name, p, what):
        """Why a daemon did not come up: its last lines."""
        lines = []
        for log in (self.log(name), self.log(name + "-stderr")):
            if os.path.exists(log):
                lines += open(log, errors="replace").read().splitlines()[-8:]
        state = "exited with status %s" % p.returncode if p.poll() is not None else "still running"
        return "%s: %s (%s); its log ends:\n  %s" % (name, what, state, "\n  ".join(lines))

    def start(self):
        """None once the node is idle, or why the cluster cannot run."""
        key = self.write_config()
        munged = self.spawn("munged", "--foreground", "--force", "--key-file", key, "--socket", self.socket,
                            "--pid-file", os.path.join(self.run_dir, "munged.pid"), "--log-file",
                            self.log("munged"), "--seed-file", os.path.join(self.key_dir, "munged.seed"))
        if not wait_until(lambda: os.path.exists(self.socket) or munged.poll() is not None, 60, 0.02) \
                or munged.poll() is not None:
            return self.why_not("munged", munged, "no socket")
        ctld = self.spawn("slurmctld", "-D", "-f", self.conf)
        if not wait_until(lambda: ctld.poll() is not None or "is UP" in self.run("scontrol", "ping").stdout, 60, 0.1) \
                or ctld.poll() is not None:
            return self.why_not("slurmctld", ctld, "not up")
        node = self.spawn("slurmd", "-D", "-N", "localhost", "-f", self.conf)
        if not wait_until(lambda: node.poll() is not None or self.node_state() == "idle", 60, 0.1) \
                or node.poll() is not None:
            return self.why_not("slurmd", node, "the node is %r, not idle" % self.node_state())
        return None

    def node_state(self):
        return self.run("sinfo", "-h", "-n", "localhost", "-o", "%T").stdout.strip()

    def stop(self):
        """Every job cancelled, then the daemons ended, node first."""
        live = dict(self.procs)
        if "slurmctld" in live and live["slurmctld"].poll() is None:
            ids = self.run("squeue", "-h", "-o", "%A").stdout.split()
            if ids:
                self.run("scancel", *sorted(set(ids)))
                wait_until(lambda: not self.run("squeue", "-h").stdout.strip(), 60, 0.1)
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def jobs(self, workdir):
        """The records of the jobs started in workdir, one dict of fields
        each; an array's tasks each have their own once scheduled."""
        found = []
        for line in self.run("scontrol", "show", "job", "-o").stdout.splitlines():
            fields = dict(re.findall(r"(\w+)=(\S*)", line))
            if fields.get("WorkDir") == os.path.realpath(workdir):
                found.append(fields)
        return found

    def settled(self, workdir):
        """Every job of workdir has ended, or waits on a dependency that can
        no longer be met (what a default Slurm does with it)."""
        jobs = self.jobs(workdir)
        return bool(jobs) and all(j.get("JobState") in ENDED or (
            j.get("JobState") == "PENDING" and j.get("Reason") == "DependencyNeverSatisfied") for j in jobs)


# ------------------------------------------------------------ running the recipe


def submit(env, folder, **extra):
    """scripts/slurm/submit.sh run in folder, as a user runs it there, and
    waited on until its jobs have settled; the records of the jobs it
    started."""
    before = {j.get("JobId") for j in env.cluster.jobs(folder)}
    penv = env.session(folder, PATH=os.path.join(env.build, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                       **extra)
    r = env.cluster.run(os.path.join(env.source, "scripts", "slurm", "submit.sh"), cwd=folder, env=penv)
    if r.returncode != 0:
        raise RuntimeError("submit.sh: status %d: %s" % (r.returncode, r.stderr))
    if not wait_until(lambda: env.cluster.settled(folder), 600, 0.1):
        raise RuntimeError("the jobs never settled: %r" % env.cluster.jobs(folder))
    return [j for j in env.cluster.jobs(folder) if j.get("JobId") not in before]


def one_machine(env, folder):
    """The one command on one machine: every download, one merged map."""
    r = subprocess.run([env.tool("velmora-batch"), "-e", "1", "-o", "meshes", "--geotiff", "map.tif"] +
                       ["downloads/" + zip_name(m) for m in MESHES], cwd=folder, env=env.session(folder),
                       capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError("velmora-batch on one machine: status %d: %s" % (r.returncode, r.stderr))


def task_output(job):
    path = job.get("StdOut", "")
    return open(path, errors="replace").read() if os.path.isfile(path) else "(no output at %r)" % path


def differing_files(a, b):
    """The files of folder a (its run's records aside) that folder b lacks
    or holds with other bytes, and those only b holds."""
    names_a, names_b = set(os.listdir(a)), set(os.listdir(b))
    differ = sorted(names_a ^ names_b)
    for name in sorted((names_a & names_b) - RUN_RECORDS):
        with open(os.path.join(a, name), "rb") as fa, open(os.path.join(b, name), "rb") as fb:
            if fa.read() != fb.read():
                differ.append(name)
    return differ


def block_of(meshes):
    """(columns, rows) of cells of the block of second-level meshes."""
    lats = [int(m[:2]) * 8 + int(m[4]) for m in meshes]
    lons = [int(m[2:4]) * 8 + int(m[5]) for m in meshes]
    return (max(lons) - min(lons) + 1) * MESH_COLUMNS, (max(lats) - min(lats) + 1) * MESH_ROWS


def same_cells_as_part_of(c, path, merged, what):
    """The raster at path has the merged map's CRS, cell size and no-data,
    lies on its grid, and holds the same cells as the part it covers;
    returns its (columns, rows)."""
    ds = gdal.Open(path)
    gt, mgt = ds.GetGeoTransform(), merged.GetGeoTransform()
    c.eq((gt[1], gt[2], gt[4], gt[5]), (mgt[1], mgt[2], mgt[4], mgt[5]), what + ": cell size")
    col, row = (gt[0] - mgt[0]) / mgt[1], (gt[3] - mgt[3]) / mgt[5]
    c.must(abs(col - round(col)) < 1e-6 and abs(row - round(row)) < 1e-6,
           "%s: on the merged map's grid (offset %r, %r cells)" % (what, col, row))
    c.true(ds.GetSpatialRef().IsSame(merged.GetSpatialRef()), what + ": the merged map's CRS")
    band, mband = ds.GetRasterBand(1), merged.GetRasterBand(1)
    c.eq(band.GetNoDataValue(), mband.GetNoDataValue(), what + ": no-data")
    col, row, w, h = round(col), round(row), ds.RasterXSize, ds.RasterYSize
    c.must(0 <= col and 0 <= row and col + w <= merged.RasterXSize and row + h <= merged.RasterYSize,
           "%s: inside the merged map (%d, %d, %d x %d)" % (what, col, row, w, h))
    cells, want = band.ReadAsArray(), mband.ReadAsArray(col, row, w, h)
    c.true(np.array_equal(cells, want),
           "%s: %d cells differ from the merged map's" % (what, int(np.count_nonzero(cells != want))))
    c.true(np.count_nonzero(cells != mband.GetNoDataValue()) > 0, what + ": holds elevations")
    return w, h


# ------------------------------------------------------------ cases


def readme_shows_the_scripts(env, root):
    """Each script of the recipe stands in the README as it is, in the
    Japanese part and in the English one, so the text cannot drift from
    what this test runs."""
    c = Check("readme_shows_the_scripts")
    text = open(os.path.join(env.source, "README.md"), encoding="utf-8").read()
    japanese, sep, english = text.partition("\n## English\n")
    c.must(sep, "the README has an English part")
    for name in SCRIPTS:
        script = open(os.path.join(env.source, "scripts", "slurm", name), encoding="utf-8").read()
        for part, words in (("Japanese", japanese), ("English", english)):
            blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", words, re.S | re.M)
            c.true(script in blocks, "the README's %s part shows scripts/slurm/%s as it is" % (part, name))
    return c


def recipe_matches_one_machine(env, root):
    """The recipe on the cluster, in arrays of one task (ARRAY_CHUNK=1, so
    the second array starts past the first's), against one run on one
    machine: one task per first-level mesh, each its own map, the mosaic
    job after them all; the mesh folders alike byte for byte, each map the
    merged map's part, the VRT over them the merged map."""
    c = Check("recipe_matches_one_machine")
    shared, one = os.path.join(root, "shared"), os.path.join(root, "one")
    for folder in (shared, one):
        copy_downloads(env, folder)
    jobs = submit(env, shared, ARRAY_CHUNK="1")
    one_machine(env, one)

    tasks = [j for j in jobs if j.get("JobName") == "convert.sh"]
    mosaic = [j for j in jobs if j.get("JobName") == "mosaic.sh"]
    c.eq(sorted((j.get("JobName"), j.get("JobState"), j.get("ExitCode")) for j in jobs),
         [("convert.sh", "COMPLETED", "0:0")] * 2 + [("mosaic.sh", "COMPLETED", "0:0")],
         "the jobs: %s" % "\n".join(task_output(j) for j in jobs))
    c.eq(len({j.get("ArrayJobId") for j in tasks}), 2, "two arrays of one task each")
    if tasks and mosaic:
        c.true(mosaic[0].get("StartTime", "") >= max(j.get("EndTime", "") for j in tasks),
               "the mosaic job started after every task ended")

    meshes = os.path.join(shared, "meshes")
    c.eq(sorted(os.listdir(meshes)), MESHES, "the shared meshes/ holds the mesh folders alone")
    c.eq(sorted(os.listdir(meshes)), sorted(os.listdir(os.path.join(one, "meshes"))), "meshes/ on one machine")
    for mesh in sorted(set(os.listdir(meshes)) & set(MESHES)):
        c.eq(differing_files(os.path.join(meshes, mesh), os.path.join(one, "meshes", mesh)), [],
             "meshes/%s: files unlike one machine's" % mesh)

    groups = sorted({m[:4] for m in MESHES})
    # Each map with the note of what it was made from beside it.
    if not c.eq(sorted(os.listdir(os.path.join(shared, "maps"))), [g + x for g in groups for x in MAP_FILES],
                "one map per first-level mesh"):
        return c
    merged = gdal.Open(os.path.join(one, "map.tif"))
    for g in groups:
        size = same_cells_as_part_of(c, os.path.join(shared, "maps", g + ".tif"), merged, "maps/%s.tif" % g)
        c.eq(size, block_of([m for m in MESHES if m.startswith(g)]), "maps/%s.tif: its own meshes' block" % g)
    vrt = os.path.join(shared, "maps.vrt")
    size = same_cells_as_part_of(c, vrt, merged, "maps.vrt")
    c.eq(size, (merged.RasterXSize, merged.RasterYSize), "maps.vrt: the merged map's size")
    c.true(shared not in open(vrt, encoding="utf-8").read(), "maps.vrt: paths relative to it")
    return c


# A map a task writes, and the note beside it of what it was made from.
MAP_FILES = (".tif", ".tif.velmora")


def failed_task_then_put_right(env, root):
    """One array of both tasks; a cut zip in the second first-level mesh:
    that task fails with status 1 and says why in its output, its map is
    not written (its good meshes are converted), and the mosaic job waits
    on what cannot come; the first task's meshes and map are made. Then,
    as the README says, the waiting job cancelled, the download put right
    and the recipe submitted again: only the mesh that failed is
    converted, and the maps and the VRT over them are written."""
    c = Check("failed_task_then_put_right")
    shared = os.path.join(root, "shared")
    copy_downloads(env, shared, cut="534051")
    jobs = submit(env, shared)
    tasks = {j.get("ArrayTaskId"): j for j in jobs if j.get("JobName") == "convert.sh"}
    c.eq(sorted((k, j.get("JobState"), j.get("ExitCode")) for k, j in tasks.items()),
         [("0", "COMPLETED", "0:0"), ("1", "FAILED", "1:0")], "the tasks, line by line of mesh1.txt")
    c.eq(len({j.get("ArrayJobId") for j in tasks.values()}), 1, "one array")
    if "1" in tasks:
        c.true("was the download cut short?" in task_output(tasks["1"]),
               "the failed task says why: " + task_output(tasks["1"]))
    mosaic = [j for j in jobs if j.get("JobName") == "mosaic.sh"]
    c.eq([(j.get("JobState"), j.get("Reason")) for j in mosaic], [("PENDING", "DependencyNeverSatisfied")],
         "the mosaic job waits on what cannot come")
    c.eq(sorted(os.listdir(os.path.join(shared, "maps"))), ["5339" + x for x in MAP_FILES], "the good task's map alone")
    first_map = os.path.join(shared, "maps", "5339.tif")
    first_map_stamp = stamp(first_map) if os.path.exists(first_map) else None
    c.true(not os.path.exists(os.path.join(shared, "maps.vrt")), "no VRT over the maps")
    meshes = os.path.join(shared, "meshes")
    good = [m for m in MESHES if m != "534051"]
    bodies = {m: os.path.join(meshes, m, m + "_H.bil") for m in MESHES}
    if not c.eq([m for m in MESHES if os.path.exists(bodies[m])], good, "every mesh of a good download converted"):
        return c

    for j in mosaic:
        env.cluster.run("scancel", j["JobId"])
    shutil.copy(os.path.join(env.downloads, zip_name("534051")), os.path.join(shared, "downloads"))
    stamps = {m: stamp(bodies[m]) for m in good}
    jobs = submit(env, shared)
    c.eq(sorted((j.get("JobName"), j.get("JobState"), j.get("ExitCode")) for j in jobs),
         [("convert.sh", "COMPLETED", "0:0")] * 2 + [("mosaic.sh", "COMPLETED", "0:0")],
         "the jobs again: %s" % "\n".join(task_output(j) for j in jobs))
    c.eq([m for m in good if stamp(bodies[m]) != stamps[m]], [],
         "meshes up to date, not converted again")
    c.true(os.path.exists(bodies["534051"]), "the mesh put right converted")
    c.eq(sorted(os.listdir(os.path.join(shared, "maps"))), [g + x for g in ("5339", "5340") for x in MAP_FILES],
         "both maps")
    c.eq(stamp(first_map), first_map_stamp,
         "the first task's map, its meshes unchanged, not written again")
    vrt = os.path.join(shared, "maps.vrt")
    if c.true(os.path.exists(vrt), "the VRT over the maps"):
        ds = gdal.Open(vrt)
        c.eq((ds.RasterXSize, ds.RasterYSize), block_of(MESHES), "the VRT covers every mesh")
    return c


CASES = [recipe_matches_one_machine, failed_task_then_put_right]


def main():
    args = script_arguments("bin", "build", "source")
    env = ToolEnv(args)
    env.source = args.source
    missing = [name for name in PROGRAMS if which(name) is None]
    top = tempfile.mkdtemp(prefix="velmora-cluster-")
    os.chmod(top, 0o755)  # munged's socket is below it
    cluster, keep = None, False
    # A test ended by its runner stops its cluster too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if missing:
            reason = "not installed: %s (scripts/setup.sh installs slurm-wlm and munge)" % " ".join(missing)
        else:
            cluster = Cluster(os.path.join(top, "slurm"))
            reason = cluster.start()
        if reason:
            status = run_cases([readme_shows_the_scripts], args.k, "velmora-cluster-", env)
            print("SKIPPED: Slurm cannot run here: " + reason)
            return status or SKIPPED
        env.cluster = cluster
        env.downloads = os.path.join(top, "downloads")
        make_downloads(env.downloads)
        status = run_cases([readme_shows_the_scripts] + CASES, args.k, "velmora-cluster-", env)
        keep = status != 0
        if keep:
            print("the cluster's configuration, state and logs kept in", cluster.root)
        return status
    finally:
        if cluster:
            cluster.stop()
        if not keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
