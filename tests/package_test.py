#!/usr/bin/env python3
"""Installs velmora the two ways it is shipped, and runs it from there.

1. `cmake --install` of the build:
   - with DESTDIR and the prefix /usr/local: the files land where they
     belong, the machine hive is made under DESTDIR/etc/xdg and names
     /usr/local/lib/velmora/;
   - into a scratch prefix, with no DESTDIR, over a machine hive that
     exists: the ENV key is merged into PREFIX/etc/xdg/orvalis/system.reg
     (by velmora-setup) and every other line stays; the same install under
     DESTDIR (merged by the install rules themselves) gives the same bytes;
   - the program installed into the scratch prefix, run with
     XDG_CONFIG_DIRS=PREFIX/etc/xdg and nothing else, shows the message text
     of an error taken from the installed library. Nothing is rewritten
     there: this is exactly what the install left.

2. The Debian package made by cpack from the build:
   - its control fields, dependencies and file list (no hive file: dpkg
     would replace an existing one whole);
   - unpacked into a scratch root with dpkg-deb -x. Its postinst names the
     folders of a real installation, lib=/usr/lib/velmora/ and xdg=/etc/xdg,
     which here are not the unpacked files. The test runs a copy of the
     postinst in which only those two lines are changed to the scratch
     root's folders; the rest of the script (folder, velmora-setup, merge,
     modes) runs as it stands. It must merge the ENV key into an existing
     hive of the root, and make one where there is none;
   - the unpacked velmora then converts two generated tiles (encoding 1),
     the body is compared cell by cell with the grid the tile generator
     says the tiles describe, and the header byte by byte;
   - a second run in the same folder ends in error 64 (the body exists): the
     report carries the message text of the unpacked library, the exit
     status is 1, the user hive holds the error record, and the body is
     untouched. The same run with an empty machine hive folder shows the
     report without a message text, so the text did come through the hive.

Usage: package_test.py --bin <velmora> --build <build dir> --source <source dir>
"""
import array
import gzip
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import script_arguments  # noqa: E402

ENV_KEY = "HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV"
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"
ROWS, COLUMNS = 1500, 2250
NODATA_CM = -999900
KEY_PROMPT = "任意のキーを押してください"

failures = []


class Stop(Exception):
    """A step the rest depends on has failed."""


def check(cond, what):
    if cond:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        failures.append(what)
    return cond


def run(cmd, timeout=300, **kw):
    """Runs a command, returns the completed process (output as bytes)."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kw)


def must(proc, what):
    """A step the rest depends on: stop the test when it failed."""
    if proc.returncode != 0:
        sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
        sys.stdout.write(proc.stderr.decode("utf-8", "replace"))
        print("FAIL %s (exit %d)" % (what, proc.returncode))
        failures.append(what)
        raise Stop()
    print("ok   " + what)
    return proc


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def read_hive(path):
    """REGEDIT4 text -> (sections {key: {name: value}}, all lines)."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    lines = text.replace("\r\n", "\n").split("\n")
    sections, current = {}, None
    for line in lines:
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif current is not None and line.startswith('"') and '"=' in line:
            name, value = line[1:].split('"=', 1)
            if value.startswith('"') and value.endswith('"'):
                out, i, body = [], 0, value[1:-1]
                while i < len(body):
                    if body[i] == "\\" and i + 1 < len(body):
                        i += 1
                    out.append(body[i])
                    i += 1
                value = "".join(out)
            current[name] = value
    return sections, lines


def env_values(path):
    sections, _ = read_hive(path)
    key = sections.get(ENV_KEY, {})
    return key.get("TESSEL"), key.get("HELP")


SEEDED_HIVE = (
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Other Maker\\Tool]\n"
    "\"Keep\"=\"yes \\\"quoted\\\"; 日本\"\n"
    "\"Count\"=dword:0000002a\n"
    "; a line the program does not know\n"
    "\n"
    "[hkey_local_machine\\software\\orvalis\\tessel v6.3\\env]\n"
    "\"tessel\"=\"/old/place/\"\r\n"
    "\"Extra\"=\"kept\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"
    "\"TESSEL\"=\"/not/this/one/\"\n"
)


def seed_hive(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(SEEDED_HIVE.encode())


def check_seed_kept(path, what):
    sections, lines = read_hive(path)
    other = sections.get("HKEY_LOCAL_MACHINE\\Software\\Other Maker\\Tool", {})
    check(other.get("Keep") == 'yes "quoted"; 日本' and other.get("Count") == "dword:0000002a",
          what + ": the other key keeps its values")
    check("; a line the program does not know" in lines, what + ": the unknown line stays")
    env = sections.get("hkey_local_machine\\software\\orvalis\\tessel v6.3\\env", {})
    check(env.get("Extra") == "kept" and "tessel" not in env,
          what + ": the ENV key is merged in place, its other value kept: %s" % env)
    user = sections.get("HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV", {})
    check(user == {"TESSEL": "/not/this/one/"}, what + ": the user root's key is not touched")


def env_values_any_case(path):
    sections, _ = read_hive(path)
    for name, values in sections.items():
        if name.upper() == ENV_KEY.upper():
            return values.get("TESSEL"), values.get("HELP")
    return None, None


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def make_tiles(build, folder):
    """Two tiles of mesh 5339-45 (squares 00 and 99) and the grid they describe."""
    maketiles = os.path.join(build, "tools", "maketiles")
    values = os.path.join(folder + ".values")
    must(run([maketiles, "--out", folder, "--mesh", "5339-45", "--squares", "00,99",
              "--values-out", values]), "maketiles writes two tiles")
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".xml"))
    check(len(names) == 2, "two tile files: %s" % names)
    grid = array.array("i")
    with open(values, "rb") as f:
        grid.frombytes(f.read())
    if sys.byteorder != "little":
        grid.byteswap()
    check(len(grid) == ROWS * COLUMNS, "the generator's grid has 1500 x 2250 cells")
    return names, grid


def expected_body(grid_cm):
    """Encoding 1: each cell the single nearest to the tile's text, -9999.0 for no data."""
    cells = array.array("f", [-9999.0]) * (ROWS * COLUMNS)
    for i, cm in enumerate(grid_cm):
        if cm != NODATA_CM:
            cells[i] = cm / 100.0
    if sys.byteorder != "little":
        cells.byteswap()
    return cells.tobytes()


EXPECTED_HEADER_1 = (b"nrows 1500\r\nncols 2250\r\nnbands 1\r\nnbits 32\r\nbyteorder I\r\n"
                     b"layout bil\r\nulxmap 139.62502778\r\nulymap 35.74997223\r\n"
                     b"xdim 0.00005555555556\r\nydim 0.00005555555556\r\nskipbytes 0\r\n\x1a")


def run_velmora(exe, cwd, answer, tmp, xdg_dirs, tag):
    """Runs the program behind pipes with a fresh user hive folder."""
    home = os.path.join(tmp, "home-" + tag)
    os.makedirs(home)
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CONFIG_DIRS=xdg_dirs, LC_ALL="C.UTF-8")
    proc = run([exe], cwd=cwd, input=answer, env=env, timeout=600)
    text = proc.stdout.decode("utf-8", "replace")
    lines = text.split("\n")
    return proc, lines, os.path.join(home, "config", "orvalis", "user.reg")


def report_lines(lines, line, code):
    """The lines after the report line: (message or None, key prompt line)."""
    head = "Velmora [%d行]:エラー[%d]" % (line, code)
    if head not in lines:
        return None
    i = lines.index(head)
    return lines[i + 1:i + 3]


def library_text(library, number):
    """The text the library itself gives for a number, through a child Python."""
    code = (
        "import ctypes,sys\n"
        "lib=ctypes.CDLL(sys.argv[1])\n"
        "f=lib['$VkGetErrMsg']\n"
        "f.argtypes=[ctypes.c_void_p,ctypes.c_uint32,ctypes.c_char_p,ctypes.c_uint32]\n"
        "f.restype=ctypes.c_uint32\n"
        "b=ctypes.create_string_buffer(256)\n"
        "r=f(lib._handle,int(sys.argv[2]),b,256)\n"
        "sys.stdout.buffer.write(b.value if r else b'')\n")
    proc = run([sys.executable, "-c", code, library, str(number)], timeout=60)
    if proc.returncode != 0 or not proc.stdout:
        return None
    return proc.stdout.decode("cp932")


def check_error_run(exe, tiles, tmp, xdg_dirs, library, tag, sanitized):
    """A run into existing outputs: error 64 at statement 118 with the library's text."""
    body = os.path.join(tiles, "533945_H.bil")
    with open(body, "rb") as f:
        before = f.read()
    proc, lines, user_hive = run_velmora(exe, tiles, b"1\n\n", tmp, xdg_dirs, tag)
    check(proc.returncode == 1, "%s: error run exits 1 (got %d)" % (tag, proc.returncode))
    after = report_lines(lines, 118, 64)
    check(after is not None, "%s: report line 'Velmora [118行]:エラー[64]'" % tag)
    if after is None:
        print("\n".join(lines))
        return
    message = after[0]
    check(message != "" and message != KEY_PROMPT and after[1] == KEY_PROMPT,
          "%s: a message text follows the report line: %r" % (tag, message))
    if not sanitized:
        # The library, built with the sanitizers, cannot be loaded into a
        # plain Python; the runs without the hive below still show where the
        # text comes from.
        want = library_text(library, 64)
        check(want is not None and message == want,
              "%s: it is the installed library's text for 64 (%r)" % (tag, want))
    with open(body, "rb") as f:
        check(f.read() == before, "%s: the existing body is left as it was" % tag)
    if check(os.path.exists(user_hive), "%s: the user hive exists after the report" % tag):
        record = read_hive(user_hive)[0].get(ERROR_KEY, {})
        check(record.get("MODL") == "Velmora" and record.get("CODE") == "dword:00000040"
              and record.get("LINE") == "dword:00000076",
              "%s: the error record holds MODL Velmora, CODE 64, LINE 118: %s" % (tag, record))
    # The same run with no machine hive: the report has no message text.
    empty = os.path.join(tmp, "no-hive-" + tag)
    os.makedirs(empty)
    proc, lines, _ = run_velmora(exe, tiles, b"1\n\n", tmp, empty, tag + "-nohive")
    after = report_lines(lines, 118, 64)
    check(proc.returncode == 1 and after is not None and after[0] == KEY_PROMPT,
          "%s: without the machine hive the report has no message text" % tag)


def test_cmake_install(cmake, build, source, tmp, bin_built):
    # DESTDIR and /usr/local, no hive there yet.
    stage = os.path.join(tmp, "stage")
    must(run([cmake, "--install", build, "--prefix", "/usr/local"], env=dict(os.environ, DESTDIR=stage)),
         "cmake --install with DESTDIR and the prefix /usr/local")
    root = os.path.join(stage, "usr", "local")
    exe = os.path.join(root, "bin", "velmora")
    check(os.access(exe, os.X_OK), "bin/velmora is installed and executable")
    with open(exe, "rb") as f, open(bin_built, "rb") as g:
        check(f.read() == g.read(), "bin/velmora is the program built (--bin)")
    check(os.path.isfile(os.path.join(root, "lib", "velmora", "Q7R2RE63.DLL")),
          "lib/velmora/Q7R2RE63.DLL is installed")
    man = os.path.join(root, "share", "man", "man1", "velmora.1.gz")
    if check(os.path.isfile(man), "share/man/man1/velmora.1.gz is installed"):
        with gzip.open(man, "rb") as f, open(os.path.join(source, "doc", "velmora.1"), "rb") as g:
            check(f.read() == g.read(), "the installed manual page is doc/velmora.1")
        # Read where the locale holds no Japanese, the dialogue must not
        # shrink to the ASCII letters among its lines.
        if shutil.which("man"):
            shown = subprocess.run(["man", "-l", man], env=dict(os.environ, LANG="C", LC_ALL="C", MANWIDTH="80"),
                                   capture_output=True, timeout=60).stdout.decode("ascii", errors="replace")
            dialogue = shown[shown.find("DIALOGUE"):shown.find("The answer is")]
            check("four lines in Japanese" in dialogue and "1 or 2 or 3 ?" in dialogue and "cm16" not in dialogue,
                  "LANG=C man velmora tells what the dialogue's lines are: %r" % dialogue)
            shown = subprocess.run(["man", "-l", man], env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8",
                                   MANWIDTH="80"), capture_output=True, timeout=60).stdout.decode("utf-8", "replace")
            check("１０cm単位" in shown, "a UTF-8 locale shows the dialogue's lines")
    hive = os.path.join(stage, "etc", "xdg", "orvalis", "system.reg")
    if check(os.path.isfile(hive), "the machine hive is made under DESTDIR/etc/xdg"):
        with open(hive, "rb") as f:
            data = f.read()
        check(data == b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"
                      b"\"TESSEL\"=\"/usr/local/lib/velmora/\"\n\"HELP\"=\"/usr/local/lib/velmora/\"\n",
              "it holds the ENV key alone, naming /usr/local/lib/velmora/: %r" % data)
        check(mode_of(hive) == 0o644 and mode_of(os.path.dirname(hive)) == 0o755,
              "the new hive is 0644 in a folder 0755 (%o, %o)"
              % (mode_of(hive), mode_of(os.path.dirname(hive))))
    manifest = os.path.join(build, "install_manifest.txt")
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8") as f:
            check("system.reg" not in f.read(), "install_manifest.txt does not list the hive")

    # A scratch prefix, no DESTDIR, over an existing hive.
    prefix = os.path.join(tmp, "prefix")
    hive_live = os.path.join(prefix, "etc", "xdg", "orvalis", "system.reg")
    seed_hive(hive_live)
    must(run([cmake, "--install", build, "--prefix", prefix]),
         "cmake --install into a scratch prefix over an existing hive")
    lib = os.path.join(prefix, "lib", "velmora") + "/"
    check(env_values_any_case(hive_live) == (lib, lib),
          "the hive under PREFIX/etc/xdg names PREFIX/lib/velmora/: %s" % (env_values_any_case(hive_live),))
    check_seed_kept(hive_live, "cmake --install")
    check(mode_of(hive_live) == 0o644, "the merged hive is readable by all (%o)" % mode_of(hive_live))

    # The same under DESTDIR: the install rules merge it themselves.
    dest = os.path.join(tmp, "dest")
    hive_staged = dest + hive_live
    seed_hive(hive_staged)
    must(run([cmake, "--install", build, "--prefix", prefix], env=dict(os.environ, DESTDIR=dest)),
         "cmake --install of the same prefix under DESTDIR over an existing hive")
    with open(hive_live, "rb") as f, open(hive_staged, "rb") as g:
        live, staged = f.read(), g.read()
    if not check(live == staged, "the staged merge gives the same bytes as the live one"):
        print("     live:   %r\n     staged: %r" % (live, staged))
    return os.path.join(prefix, "bin", "velmora"), os.path.join(prefix, "etc", "xdg"), lib + "Q7R2RE63.DLL"


def check_package_manners(deb, version, tmp, sanitized):
    """The copyright file is machine-readable, the changelog's last entry is
    this version, no maintainer script calls ldconfig, the programs are
    bound at start-up and use the fortified calls (which the sanitizers'
    build leaves out), and lintian (when it is installed) finds no error."""
    root = os.path.join(tmp, "manners-root")
    control = os.path.join(tmp, "manners-control")
    must(run(["dpkg-deb", "-x", deb, root]), "dpkg-deb -x for the package's papers")
    must(run(["dpkg-deb", "-e", deb, control]), "dpkg-deb -e for the package's scripts")
    doc = os.path.join(root, "usr", "share", "doc", "velmora")
    with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
        paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
    check(paragraphs and paragraphs[0].startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
        "copyright: the header paragraph names the format")
    check(any(p.startswith("Files: *\n") and "\nCopyright: " in p and "\nLicense: " in p for p in paragraphs),
          "copyright: a Files paragraph with Copyright and License")
    with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
        entry = f.read().split("\n")
    check(entry[0].startswith("velmora (%s) " % version), "changelog: the last entry is %s: %r" % (version, entry[0]))
    check(any(l.startswith(" -- ") and ">  " in l for l in entry), "changelog: a trailer line")
    for script in ("preinst", "postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                check("ldconfig" not in f.read(), "%s calls no ldconfig" % script)
    if shutil.which("readelf"):
        for program in ("usr/bin/velmora", "usr/bin/velmora-vrt", "usr/lib/velmora/velmora-setup"):
            dynamic = run(["readelf", "-d", os.path.join(root, program)]).stdout.decode()
            check("BIND_NOW" in dynamic, "%s is bound at start-up" % program)
        symbols = run(["readelf", "--dyn-syms", "-W", os.path.join(root, "usr/bin/velmora")]).stdout.decode()
        if not sanitized:
            check("_chk@" in symbols, "velmora uses the fortified calls")
    if shutil.which("lintian"):
        r = run(["lintian", "--fail-on", "error", deb], timeout=600)
        report = (r.stdout + r.stderr).decode("utf-8", "replace")
        print(report.rstrip())
        check(r.returncode == 0 and not any(l.startswith("E: ") for l in report.split("\n")),
              "lintian finds no error")
    else:
        print("lintian is not installed (scripts/setup.sh installs it): not run")


def test_package(cpack, build, tmp, sanitized):
    out = os.path.join(tmp, "pkg")
    must(run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
             cwd=build, timeout=600), "cpack -G DEB")
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    if not check(len(debs) == 1, "one package: %s" % debs):
        raise Stop()
    deb = os.path.join(out, debs[0])

    fields = must(run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"]),
                  "dpkg-deb -f").stdout.decode()
    print(fields.rstrip())
    info = dict(l.split(": ", 1) for l in fields.strip().split("\n") if ": " in l)
    check(info.get("Package") == "velmora", "package name velmora")
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    check(info.get("Architecture") == arch, "architecture %s" % arch)
    depends = [d.strip().split(" ")[0] for d in info.get("Depends", "").split(",")]
    check("libc6" in depends and "libncursesw6" in depends,
          "Depends names libc6 and libncursesw6: %s" % info.get("Depends"))

    listing = must(run(["dpkg-deb", "-c", deb]), "dpkg-deb -c").stdout.decode()
    paths = [l.split()[-1] for l in listing.strip().split("\n")]
    for p in ("./usr/bin/velmora", "./usr/bin/velmora-vrt", "./usr/lib/velmora/Q7R2RE63.DLL",
              "./usr/lib/velmora/velmora-setup", "./usr/share/man/man1/velmora.1.gz",
              "./usr/share/doc/velmora/copyright", "./usr/share/doc/velmora/changelog.gz"):
        check(p in paths, "the package holds " + p)
    check(not any(p.startswith("./etc/") for p in paths), "the package ships no file under /etc")
    check_package_manners(deb, info.get("Version"), tmp, sanitized)

    # Unpack twice: onto an existing hive, and onto a root without one.
    root = os.path.join(tmp, "root")
    bare = os.path.join(tmp, "root-bare")
    changed = os.path.join(tmp, "root-changed")
    control = os.path.join(tmp, "control")
    for r in (root, bare, changed):
        must(run(["dpkg-deb", "-x", deb, r]), "dpkg-deb -x into " + os.path.basename(r))
    must(run(["dpkg-deb", "-e", deb, control]), "dpkg-deb -e")
    postinst = os.path.join(control, "postinst")
    if not check(os.path.isfile(postinst) and os.access(postinst, os.X_OK), "the package has a postinst"):
        raise Stop()
    with open(postinst, encoding="utf-8") as f:
        script = f.read()
    lines = script.split("\n")
    if not check(lines.count("lib=/usr/lib/velmora/") == 1 and lines.count("xdg=/etc/xdg") == 1
                 and lines.count("state=/var/lib/velmora") == 1,
                 "the postinst names lib=/usr/lib/velmora/, xdg=/etc/xdg and state=/var/lib/velmora once each"):
        raise Stop()
    hive = os.path.join(root, "etc", "xdg", "orvalis", "system.reg")
    seed_hive(hive)
    env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}

    # An installation into another root only says how to write the key there.
    proc = run(["sh", postinst, "configure"], env=dict(env, DPKG_ROOT=root))
    with open(hive, "rb") as f:
        check(proc.returncode == 0 and f.read() == SEEDED_HIVE.encode() and b"velmora-setup" in proc.stderr,
              "postinst with DPKG_ROOT leaves that root's hive alone and says what to run")

    for r in (root, bare, changed):
        moved = "\n".join("lib=%s/usr/lib/velmora/" % r if l == "lib=/usr/lib/velmora/" else
                          "xdg=%s/etc/xdg" % r if l == "xdg=/etc/xdg" else
                          "state=%s/var/lib/velmora" % r if l == "state=/var/lib/velmora" else l for l in lines)
        copy = os.path.join(tmp, "postinst-" + os.path.basename(r))
        with open(copy, "w", encoding="utf-8") as f:
            f.write(moved)
        proc = run(["sh", copy, "configure"], env=env)
        check(proc.returncode == 0, "postinst configure in %s: %s"
              % (os.path.basename(r), proc.stderr.decode("utf-8", "replace").strip()))
    lib = os.path.join(root, "usr", "lib", "velmora") + "/"
    check(env_values_any_case(hive) == (lib, lib),
          "postinst: the root's hive names its library: %s" % (env_values_any_case(hive),))
    check_seed_kept(hive, "postinst")
    check(mode_of(hive) == 0o644, "postinst: the hive is readable by all (%o)" % mode_of(hive))
    bare_hive = os.path.join(bare, "etc", "xdg", "orvalis", "system.reg")
    bare_lib = os.path.join(bare, "usr", "lib", "velmora") + "/"
    if check(os.path.isfile(bare_hive), "postinst makes a hive where there was none"):
        check(env_values(bare_hive) == (bare_lib, bare_lib), "postinst: the new hive names its library")
        check(mode_of(bare_hive) == 0o644 and mode_of(os.path.dirname(bare_hive)) == 0o755,
              "postinst: the new hive is 0644 in a folder 0755")

    # dpkg --purge: the hive the package's setup made goes, with its folder
    # and the package's state; a hive that was there before, or that someone
    # changed since, stays as it is.
    postrm = os.path.join(control, "postrm")
    changed_hive = os.path.join(changed, "etc", "xdg", "orvalis", "system.reg")
    with open(changed_hive, "a", encoding="utf-8") as f:
        f.write('\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n"KEY"="kept"\n')
    with open(changed_hive, "rb") as f:
        changed_data = f.read()
    with open(hive, "rb") as f:
        root_data = f.read()
    for r in (root, bare, changed):
        proc = run(["sh", postrm, "purge"], env=dict(env, DPKG_ROOT=r))
        check(proc.returncode == 0, "postrm purge in %s: %s" % (os.path.basename(r), proc.stderr.decode("utf-8", "replace")))
        check(not os.path.exists(os.path.join(r, "var", "lib", "velmora")), "purge leaves the package's state in "
              + os.path.basename(r))
    check(not os.path.exists(os.path.dirname(bare_hive)), "purge removes the hive the package's setup made")
    with open(hive, "rb") as f:
        check(f.read() == root_data, "purge leaves a hive that was there before the package")
    with open(changed_hive, "rb") as f:
        check(f.read() == changed_data, "purge leaves a hive changed since the package wrote it")
    proc = run(["sh", postrm, "remove"], env=dict(env, DPKG_ROOT=root))
    check(proc.returncode == 0 and os.path.exists(hive), "postrm remove keeps the hive")
    return os.path.join(root, "usr", "bin", "velmora"), os.path.join(root, "etc", "xdg"), \
        os.path.join(lib, "Q7R2RE63.DLL")


def test_conversion(exe, xdg, tmp, tiles, names, grid):
    proc, lines, _ = run_velmora(exe, tiles, b"1\n", tmp, xdg, "convert")
    check(proc.returncode == 0, "the packaged velmora converts (exit %d)" % proc.returncode)
    for want in ["出力形式", " 1 or 2 or 3 ? 1"] + names + ["標高データの出力", "533945_H.bil ファイル出力中"]:
        check(want in lines, "transcript line %r" % want)
    body = os.path.join(tiles, "533945_H.bil")
    header = os.path.join(tiles, "533945_H.hdr")
    if check(os.path.isfile(body) and os.path.getsize(body) == 13500000,
             "533945_H.bil has 13,500,000 bytes"):
        with open(body, "rb") as f:
            got = f.read()
        want = expected_body(grid)
        if not check(got == want, "every cell is the tiles' value or -9999.0"):
            for i in range(0, len(want), 4):
                if got[i:i + 4] != want[i:i + 4]:
                    cell = i // 4
                    print("     first difference: row %d column %d: %r, want %r" % (
                        cell // COLUMNS + 1, cell % COLUMNS + 1,
                        struct.unpack("<f", got[i:i + 4])[0], struct.unpack("<f", want[i:i + 4])[0]))
                    break
    if check(os.path.isfile(header), "533945_H.hdr exists"):
        with open(header, "rb") as f:
            data = f.read()
        check(data == EXPECTED_HEADER_1, "the header's eleven lines and 0x1A: %r" % data)
    if proc.returncode != 0:
        print("\n".join(lines))


def main():
    a = script_arguments("bin", "source")
    build = os.path.abspath(a.build)
    source = os.path.abspath(a.source)
    cmake = cache_value(build, "CMAKE_COMMAND") or shutil.which("cmake")
    cpack = os.path.join(os.path.dirname(cmake), "cpack")
    sanitized = (cache_value(build, "VELMORA_SANITIZE") or "OFF").upper() in ("ON", "TRUE", "1", "YES")
    for tool in ("dpkg-deb", "dpkg"):
        if shutil.which(tool) is None:
            print("FAIL %s is not installed (scripts/setup.sh installs dpkg-dev)" % tool)
            return 1

    tmp = tempfile.mkdtemp(prefix="velmora-package-")
    try:
        tiles = os.path.join(tmp, "tiles")
        names, grid = make_tiles(build, tiles)

        exe, xdg, lib = test_cmake_install(cmake, build, source, tmp, os.path.abspath(a.bin))
        exe_deb, xdg_deb, lib_deb = test_package(cpack, build, tmp, sanitized)
        test_conversion(exe_deb, xdg_deb, tmp, tiles, names, grid)
        if os.path.exists(os.path.join(tiles, "533945_H.bil")):
            check_error_run(exe_deb, tiles, tmp, xdg_deb, lib_deb, "package", sanitized)
            check_error_run(exe, tiles, tmp, xdg, lib, "cmake-install", sanitized)
    except Stop:
        pass
    finally:
        if failures:
            print("scratch folder kept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
