#!/usr/bin/env python3
"""Times the whole conversion of a full mesh against a plain read of its tiles
and against a compute floor.

Makes 100 tiles in a temporary folder (or the squares given with --squares,
such as a row of 10) in one of three layouts: the generator's points
(`point`), the same with each value wrapped in lines that open with the start
marker's first bytes (`wrapped`), or velmora-prepare's output of published
tiles (`prepared`). Then, alternating in one run, converts them in the stream
face once per encoding, reads every tile twice with cat (the conversion reads
each tile twice) and runs the floor (bench/floor: plain C that writes the same
body and header from one read of each tile). The floor's outputs are compared
with the converter's byte for byte first. Everything runs in the same folder,
with the page cache warm, on the same core (taskset), and the outputs are
removed before every run and checked after it. Prints the medians, the ratios
conversion / plain read and conversion / floor, the peak resident memory of a
conversion in each encoding, and the time from start to the prompt. With
--against, a second build's converter runs in the same rounds, after its
outputs in every encoding are compared with ours byte for byte.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CELLS = 1500 * 2250
BODY_BYTES = {1: CELLS * 4, 2: CELLS * 2, 3: CELLS * 2}


def busy_jiffies():
    """Busy and total jiffies of each CPU, from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                name, *fields = line.split()
                v = [int(x) for x in fields]
                idle = v[3] + v[4]
                out[int(name[3:])] = (sum(v[:8]) - idle, sum(v[:8]))
    return out


def idlest_cpu():
    """The CPU that was busy least over half a second, among those we may use."""
    allowed = os.sched_getaffinity(0)
    a = busy_jiffies()
    time.sleep(0.5)
    b = busy_jiffies()
    load = {}
    for cpu in allowed:
        if cpu in a and cpu in b:
            total = b[cpu][1] - a[cpu][1]
            load[cpu] = (b[cpu][0] - a[cpu][0]) / total if total else 0.0
    return min(load, key=lambda c: (load[c], -c)), load


def pinned(cmd, cpu):
    return (["taskset", "-c", str(cpu)] if cpu is not None else []) + cmd


def plain_read(tiles, cpu):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(pinned(["cat"] + tiles + tiles, cpu), stdout=null, check=True)
    return time.perf_counter() - start


def remove_outputs(folder):
    for name in os.listdir(folder):
        if name.endswith("_H.bil") or name.endswith("_H.hdr"):
            os.unlink(os.path.join(folder, name))


def check_outputs(folder, mode):
    bodies = [n for n in os.listdir(folder) if n.endswith("_H.bil")]
    headers = [n for n in os.listdir(folder) if n.endswith("_H.hdr")]
    if len(bodies) != 1 or len(headers) != 1:
        sys.exit(f"encoding {mode}: expected one body and one header, found {bodies} {headers}")
    size = os.path.getsize(os.path.join(folder, bodies[0]))
    if size != BODY_BYTES[mode]:
        sys.exit(f"encoding {mode}: body of {size} bytes, expected {BODY_BYTES[mode]}")


def convert(velmora, folder, mode, env, cpu, floor=False):
    remove_outputs(folder)
    start = time.perf_counter()
    cmd = [velmora, str(mode)] if floor else [velmora]
    done = subprocess.run(pinned(cmd, cpu), input=f"{mode}\n".encode(), cwd=folder, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"conversion in encoding {mode} failed with status {done.returncode}: {done.stderr.decode()}")
    check_outputs(folder, mode)
    return elapsed


def outputs(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)
            if n.endswith("_H.bil") or n.endswith("_H.hdr")}


def writes_the_same(velmora, other, folder, env, cpu, what, floor=False):
    """The other program writes what the converter writes, in every encoding."""
    for mode in (1, 2, 3):
        convert(velmora, folder, mode, env, cpu)
        theirs = outputs(folder)
        convert(other, folder, mode, env, cpu, floor=floor)
        if outputs(folder) != theirs:
            sys.exit(f"encoding {mode}: {what}'s outputs differ from the converter's")
    remove_outputs(folder)


def make_tiles(build, folder, layout, squares):
    if layout in ("point", "wrapped"):
        subprocess.run([os.path.join(build, "bin", "maketiles"), "--out", folder, "--mesh", "5339-45",
                        "--squares", squares, "--layout", layout], check=True, stdout=subprocess.DEVNULL)
        return
    # Published tiles, prepared as a user's download would be.
    here = os.path.dirname(os.path.abspath(__file__))
    published = tempfile.mkdtemp(prefix="velmora-bench-published.")
    out = tempfile.mkdtemp(prefix="velmora-bench-prepared.")
    try:
        cmd = [sys.executable, os.path.join(here, "..", "tests", "pubtiles.py"), "--out", published]
        if squares != "all":
            cmd += ["--squares", squares]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(build, "bin", "velmora-prepare"), "-o", out, published], check=True,
                       stdout=subprocess.DEVNULL)
        mesh = os.path.join(out, "533945")
        for n in os.listdir(mesh):
            if n.endswith(".xml"):
                shutil.move(os.path.join(mesh, n), os.path.join(folder, n))
    finally:
        shutil.rmtree(published, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)


def peak_memory_kib(velmora, folder, mode, env, cpu):
    remove_outputs(folder)
    done = subprocess.run(["/usr/bin/time", "-v"] + pinned([velmora], cpu), input=f"{mode}\n".encode(),
                          cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"conversion in encoding {mode} under /usr/bin/time failed: {done.stderr.decode()}")
    check_outputs(folder, mode)
    for line in done.stderr.decode(errors="replace").splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    sys.exit("/usr/bin/time -v gave no maximum resident set size")


def startup_seconds(velmora, folder, env, cpu):
    """Time from the start of the process to the prompt on its standard output."""
    start = time.perf_counter()
    proc = subprocess.Popen(pinned([velmora], cpu), cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while b"? " not in seen:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            sys.exit(f"no prompt seen; the program wrote {seen!r}")
        seen += chunk
    elapsed = time.perf_counter() - start
    proc.stdin.write(b"0\n")  # not a choice: the run ends before any array is made
    proc.stdin.close()
    proc.wait()
    return elapsed


def spread(values):
    return f"min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", help="reuse or keep the tile folder here")
    ap.add_argument("--squares", default="all",
                    help="the mesh's squares, as the generator takes them: 'all' (100 tiles) or a list, "
                         "such as 20,21,...,29 for a row of 10")
    ap.add_argument("--layout", default="point", choices=("point", "wrapped", "prepared"),
                    help="the tiles' layout: the generator's points, values wrapped in lines that open with "
                         "the start marker's first bytes, or velmora-prepare's output of published tiles")
    ap.add_argument("--against", help="a second build folder whose converter runs in the same rounds")
    ap.add_argument("--cpu", default="auto",
                    help="core to pin every timed process to: a number, 'auto' (the idlest one), or 'none'")
    args = ap.parse_args()
    build = os.path.abspath(args.build)  # the conversions run in the tile folder
    velmora = os.path.join(build, "bin", "velmora")
    floor = os.path.join(build, "bench", "velmora_floor")
    other = os.path.join(os.path.abspath(args.against), "bin", "velmora") if args.against else None
    if args.cpu == "none":
        cpu = None
    elif args.cpu == "auto":
        cpu, load = idlest_cpu()
        print(f"pinned to cpu {cpu} (busy {load[cpu] * 100:.0f}% over half a second; "
              f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cpus)")
    else:
        cpu = int(args.cpu)
        print(f"pinned to cpu {cpu}")
    folder = args.keep or tempfile.mkdtemp(prefix="velmora-bench.")
    os.makedirs(folder, exist_ok=True)
    conf = tempfile.mkdtemp(prefix="velmora-bench-conf.")
    try:
        if not any(n.endswith(".xml") for n in os.listdir(folder)):
            make_tiles(build, folder, args.layout, args.squares)
        tiles = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".xml"))
        size = sum(os.path.getsize(t) for t in tiles)
        print(f"tiles: {len(tiles)}, {size / 1e6:.1f} MB in {folder}")
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = conf  # error records, if any, go to a hive of our own
        # Warm the page cache and the program's own pages before anything counts.
        plain_read(tiles, cpu)
        convert(velmora, folder, 1, env, cpu)
        writes_the_same(velmora, floor, folder, env, cpu, "the floor", floor=True)
        if other:
            writes_the_same(velmora, other, folder, env, cpu, "the second build")
        times = {"read": [], 1: [], 2: [], 3: [], "floor1": [], "floor2": [], "floor3": [],
                 "other1": [], "other2": [], "other3": []}
        for _ in range(args.rounds):
            for mode in (1, 2, 3):
                times["read"].append(plain_read(tiles, cpu))
                times[mode].append(convert(velmora, folder, mode, env, cpu))
                times[f"floor{mode}"].append(convert(floor, folder, mode, env, cpu, floor=True))
                if other:
                    times[f"other{mode}"].append(convert(other, folder, mode, env, cpu))
        remove_outputs(folder)
        read = statistics.median(times["read"])
        print(f"plain read of every tile twice: median {read * 1000:.0f} ms ({spread(times['read'])}, "
              f"{len(times['read'])} runs)")
        worst = worst_floor = 0.0
        for mode in (1, 2, 3):
            med = statistics.median(times[mode])
            low = statistics.median(times[f"floor{mode}"])
            worst = max(worst, med / read)
            worst_floor = max(worst_floor, med / low)
            print(f"encoding {mode}: median {med * 1000:.0f} ms ({spread(times[mode])}, {args.rounds} runs), "
                  f"floor {low * 1000:.0f} ms ({spread(times[f'floor{mode}'])}), "
                  f"ratio to plain read {med / read:.2f}, to the floor {med / low:.2f}")
            if other:
                theirs = statistics.median(times[f"other{mode}"])
                print(f"  second build: median {theirs * 1000:.1f} ms ({spread(times[f'other{mode}'])}), "
                      f"ours {med * 1000:.1f} ms, ours / theirs {med / theirs:.3f}")
        peaks = {m: peak_memory_kib(velmora, folder, m, env, cpu) for m in (1, 2, 3)}
        remove_outputs(folder)
        peak = max(peaks.values())
        print("peak resident memory: " + ", ".join(f"encoding {m} {peaks[m] / 1024:.1f} MiB" for m in (1, 2, 3)))
        starts = sorted(startup_seconds(velmora, folder, env, cpu) for _ in range(11))
        print(f"start-up to the prompt: median {starts[5] * 1000:.1f} ms "
              f"(min {starts[0] * 1000:.1f}, max {starts[-1] * 1000:.1f}, 11 runs)")
        # A full mesh within 3 times its plain read; a smaller one, where the
        # grid's fill and the raster writer weigh more, within 4.
        target = 3 if len(tiles) >= 100 else 4
        met = worst <= target and peak < 64 * 1024 and starts[5] < 0.020
        print(f"layout {args.layout}, {len(tiles)} tiles: worst ratio to the floor {worst_floor:.2f} (target 2.0)")
        print(f"worst ratio: {worst:.2f} (target {target}), peak {peak / 1024:.1f} MiB (target 64), "
              f"start-up {starts[5] * 1000:.1f} ms (target 20): {'all met' if met else 'not all met'}")
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(conf, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
