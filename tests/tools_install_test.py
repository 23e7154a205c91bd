#!/usr/bin/env python3
"""velmora-prepare and velmora-batch as installed: `cmake --install` into a
scratch prefix and the Debian package both carry the two programs in bin/
with their manual pages; the installed velmora-batch finds the installed
converter beside itself and runs it."""
import gzip
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, run_cases, script_arguments  # noqa: E402

TOOLS = ("velmora-vrt", "velmora-prepare", "velmora-batch")


def cmake_install(env, root):
    c = Check("cmake_install")
    prefix = os.path.join(root, "prefix")
    with env.build_tree:
        r = subprocess.run(["cmake", "--install", env.build, "--prefix", prefix, "--component", "velmora"],
                           capture_output=True, timeout=300)
    c.must(r.returncode == 0, "cmake --install: " + r.stderr.decode())
    for tool in TOOLS:
        program = os.path.join(prefix, "bin", tool)
        c.must(os.access(program, os.X_OK), "%s installed and executable" % tool)
        with gzip.open(os.path.join(prefix, "share", "man", "man1", tool + ".1.gz")) as f:
            page = f.read()
        with open(os.path.join(env.source, "doc", tool + ".1"), "rb") as f:
            c.true(page == f.read(), "%s: the installed manual page is doc/%s.1" % (tool, tool))
        r = subprocess.run([program, "--help"], capture_output=True, timeout=60)
        c.eq(r.returncode, 0, "%s --help: exit status" % tool)
        c.true(r.stdout.startswith(b"usage: " + tool.encode()), "%s --help: the usage %r" % (tool, r.stdout[:80]))
    # No --converter: the velmora beside it, with no PATH to fall back on.
    folder = os.path.join(root, "empty")
    os.makedirs(folder)
    bare = {"PATH": "/nonexistent", "HOME": root, "LC_ALL": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(root, "user"), "XDG_CONFIG_DIRS": os.path.join(root, "none")}
    r = subprocess.run([os.path.join(prefix, "bin", "velmora-batch"), "-e", "1", folder], env=bare,
                       capture_output=True, timeout=120)
    c.eq(r.returncode, 1, "velmora-batch on a folder without tiles: exit status (stderr %r)" % r.stderr.decode())
    c.eq(r.stdout.decode().splitlines(), ["velmora-batch: 0 of 1 meshes converted, 1 failed",
                                          "%s: velmora: error 55: the folder %s holds no tile "
                                          "(no file matches *.xml)" % (folder, folder)], "velmora-batch's summary")
    with open(os.path.join(folder, "velmora.log"), encoding="utf-8") as f:
        c.true(" 1 or 2 or 3 ? 1" in f.read(), "the converter's transcript holds the answer")
    return c


def debian_package(env, root):
    c = Check("debian_package")
    if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        print("cpack and dpkg-deb are needed: the package is not made")
        return c
    out = os.path.join(root, "deb")
    with env.build_tree:
        r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(env.build, "CPackConfig.cmake"), "-B", out],
                           cwd=env.build, capture_output=True, timeout=600)
    c.must(r.returncode == 0, "cpack: " + r.stdout.decode() + r.stderr.decode())
    deb = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")]
    c.must(len(deb) == 1, "one package: %s" % os.listdir(out))
    listing = subprocess.run(["dpkg-deb", "-c", deb[0]], capture_output=True, check=True).stdout.decode()
    paths = [line.split()[-1] for line in listing.splitlines()]
    for tool in TOOLS:
        c.true("./usr/bin/" + tool in paths, "the package holds ./usr/bin/" + tool)
        c.true("./usr/share/man/man1/%s.1.gz" % tool in paths, "the package holds %s's manual page" % tool)
    fields = subprocess.run(["dpkg-deb", "-f", deb[0], "Depends", "Suggests"], capture_output=True,
                            check=True).stdout.decode()
    c.true("libzip4" in fields, "Depends names libzip4: %s" % fields)
    c.true("libgdal" in fields, "velmora-batch links GDAL's library: %s" % fields)
    return c


CASES = [cmake_install, debian_package]


class Env:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        # cmake --install and cpack both write into the build tree: one at a time.
        self.build_tree = threading.Lock()


def main():
    args = script_arguments("source")
    return run_cases(CASES, args.k, "velmora-tools-install.", Env(args))


if __name__ == "__main__":
    sys.exit(main())
