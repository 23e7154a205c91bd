#!/usr/bin/env python3
"""Times the whole conversion of a full mesh against a plain read of its tiles.

Makes 100 tiles with the generator in a temporary folder, then, alternating in
one run, converts them in the stream face once per encoding and reads every
tile twice with cat (the conversion reads each tile twice). Prints the medians,
the ratio conversion / plain read, the peak resident memory of a conversion,
and the time from start to the prompt.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def plain_read(tiles):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(["cat"] + tiles + tiles, stdout=null, check=True)
    return time.perf_counter() - start


def convert(velmora, folder, mode, env):
    for name in os.listdir(folder):
        if name.endswith("_H.bil") or name.endswith("_H.hdr"):
            os.unlink(os.path.join(folder, name))
    start = time.perf_counter()
    done = subprocess.run([velmora], input=f"{mode}\n".encode(), cwd=folder, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"conversion in encoding {mode} failed with status {done.returncode}: {done.stderr.decode()}")
    return elapsed


def peak_memory_kib(velmora, folder, mode, env):
    for name in os.listdir(folder):
        if name.endswith("_H.bil") or name.endswith("_H.hdr"):
            os.unlink(os.path.join(folder, name))
    done = subprocess.run(["/usr/bin/time", "-v", velmora], input=f"{mode}\n".encode(), cwd=folder,
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in done.stderr.decode(errors="replace").splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return -1


def startup_seconds(velmora, folder, env):
    """Time from the start of the process to the prompt on its standard output."""
    start = time.perf_counter()
    proc = subprocess.Popen([velmora], cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while b"? " not in seen:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    elapsed = time.perf_counter() - start
    proc.stdin.write(b"0\n")
    proc.stdin.close()
    proc.wait()
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", help="reuse or keep the tile folder here")
    args = ap.parse_args()
    velmora = os.path.join(args.build, "velmora")
    maketiles = os.path.join(args.build, "tools", "maketiles")
    folder = args.keep or tempfile.mkdtemp(prefix="velmora-bench.")
    try:
        if not any(n.endswith(".xml") for n in os.listdir(folder)):
            subprocess.run([maketiles, "--out", folder, "--mesh", "5339-45"], check=True,
                           stdout=subprocess.DEVNULL)
        tiles = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".xml"))
        size = sum(os.path.getsize(t) for t in tiles)
        print(f"tiles: {len(tiles)}, {size / 1e6:.1f} MB in {folder}")
        env = dict(os.environ)
        conf = tempfile.mkdtemp(prefix="velmora-bench-conf.")
        env["XDG_CONFIG_HOME"] = conf
        plain_read(tiles)  # warm the page cache
        times = {"read": [], 1: [], 2: [], 3: []}
        for _ in range(args.rounds):
            for mode in (1, 2, 3):
                times["read"].append(plain_read(tiles))
                times[mode].append(convert(velmora, folder, mode, env))
        read = statistics.median(times["read"])
        print(f"plain read of every tile twice: median {read * 1000:.0f} ms")
        worst = 0.0
        for mode in (1, 2, 3):
            med = statistics.median(times[mode])
            worst = max(worst, med / read)
            print(f"encoding {mode}: median {med * 1000:.0f} ms, ratio to plain read {med / read:.2f}")
        peak = max(peak_memory_kib(velmora, folder, m, env) for m in (1, 2, 3))
        print(f"peak resident memory: {peak / 1024:.1f} MiB")
        starts = sorted(startup_seconds(velmora, folder, env) for _ in range(11))
        print(f"start-up to the prompt: median {starts[5] * 1000:.1f} ms")
        print(f"worst ratio: {worst:.2f} (target 4), peak {peak / 1024:.1f} MiB (target 64), "
              f"start-up {starts[5] * 1000:.1f} ms (target 20)")
        shutil.rmtree(conf, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
