#!/usr/bin/env python3
"""Installs velmora the two ways it is shipped, and runs it from there.

1. `cmake --install` of the build:
   - with DESTDIR and the prefix /usr/local: the files land where they
     belong, the machine hive is made under DESTDIR/etc/xdg and names
     /usr/local/lib/velmora/;
   - into a scratch prefix, with no DESTDIR, over a machine hive that
     exists: the ENV key is merged into PREFIX/etc/xdg/orvalis/system.reg
     (by velmora-setup) and every other line stays; the same install under
     DESTDIR (velmora-setup with --root) gives the same bytes and leaves no
     lock file in the staged tree;
   - the program installed into the scratch prefix, run with
     XDG_CONFIG_DIRS=PREFIX/etc/xdg and nothing else, converts two tiles as
     the packaged one does below, then shows the message text of an error
     taken from the installed library. Nothing is rewritten there: this is
     exactly what the install left.

2. The Debian package made by cpack from the build:
   - its control fields, dependencies and file list (no hive file: dpkg
     would replace an existing one whole), the QGIS plugin's files among
     them;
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
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, run_cases, script_arguments  # noqa: E402

ENV_KEY = "HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV"
ERROR_KEY = "HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR"
ROWS, COLUMNS = 1500, 2250
NODATA_CM = -999900
KEY_PROMPT = "任意のキーを押してください"

def run(cmd, timeout=300, **kw):
    """Runs a command, returns the completed process (output as bytes)."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kw)


def must(c, proc, what):
    """A step the rest of the case depends on: the case ends when it failed."""
    c.must(proc.returncode == 0, "%s (exit %d)\n%s%s" % (what, proc.returncode, proc.stdout.decode("utf-8", "replace"),
                                                       proc.stderr.decode("utf-8", "replace")))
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


def check_seed_kept(c, path, what):
    sections, lines = read_hive(path)
    other = sections.get("HKEY_LOCAL_MACHINE\\Software\\Other Maker\\Tool", {})
    c.true(other.get("Keep") == 'yes "quoted"; 日本' and other.get("Count") == "dword:0000002a",
           what + ": the other key keeps its values")
    c.true("; a line the program does not know" in lines, what + ": the unknown line stays")
    env = sections.get("hkey_local_machine\\software\\orvalis\\tessel v6.3\\env", {})
    c.true(env.get("Extra") == "kept" and "tessel" not in env,
           what + ": the ENV key is merged in place, its other value kept: %s" % env)
    user = sections.get("HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\ENV", {})
    c.true(user == {"TESSEL": "/not/this/one/"}, what + ": the user root's key is not touched")


def env_values_any_case(path):
    sections, _ = read_hive(path)
    for name, values in sections.items():
        if name.upper() == ENV_KEY.upper():
            return values.get("TESSEL"), values.get("HELP")
    return None, None


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def make_tiles(c, build, folder):
    """Two tiles of mesh 5339-45 (squares 00 and 99) and the grid they describe."""
    maketiles = os.path.join(build, "bin", "maketiles")
    values = os.path.join(folder + ".values")
    must(c, run([maketiles, "--out", folder, "--mesh", "5339-45", "--squares", "00,99",
              "--values-out", values]), "maketiles writes two tiles")
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".xml"))
    c.true(len(names) == 2, "two tile files: %s" % names)
    grid = array.array("i")
    with open(values, "rb") as f:
        grid.frombytes(f.read())
    if sys.byteorder != "little":
        grid.byteswap()
    c.true(len(grid) == ROWS * COLUMNS, "the generator's grid has 1500 x 2250 cells")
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


def check_error_run(c, exe, tiles, tmp, xdg_dirs, library, tag, sanitized):
    """A run into existing outputs: error 64 at statement 118 with the library's text."""
    body = os.path.join(tiles, "533945_H.bil")
    with open(body, "rb") as f:
        before = f.read()
    proc, lines, user_hive = run_velmora(exe, tiles, b"1\n\n", tmp, xdg_dirs, tag)
    c.true(proc.returncode == 1, "%s: error run exits 1 (got %d)" % (tag, proc.returncode))
    after = report_lines(lines, 118, 64)
    c.must(after is not None, "%s: report line 'Velmora [118行]:エラー[64]' in\n%s" % (tag, "\n".join(lines)))
    message = after[0]
    c.true(message != "" and message != KEY_PROMPT and after[1] == KEY_PROMPT,
           "%s: a message text follows the report line: %r" % (tag, message))
    if not sanitized:
        # The library, built with the sanitizers, cannot be loaded into a
        # plain Python; the runs without the hive below still show where the
        # text comes from.
        want = library_text(library, 64)
        c.true(want is not None and message == want,
               "%s: it is the installed library's text for 64 (%r)" % (tag, want))
    with open(body, "rb") as f:
        c.true(f.read() == before, "%s: the existing body is left as it was" % tag)
    if c.true(os.path.exists(user_hive), "%s: the user hive exists after the report" % tag):
        record = read_hive(user_hive)[0].get(ERROR_KEY, {})
        c.true(record.get("MODL") == "Velmora" and record.get("CODE") == "dword:00000040"
               and record.get("LINE") == "dword:00000076",
               "%s: the error record holds MODL Velmora, CODE 64, LINE 118: %s" % (tag, record))
    # The same run with no machine hive: the report has no message text.
    empty = os.path.join(tmp, "no-hive-" + tag)
    os.makedirs(empty)
    proc, lines, _ = run_velmora(exe, tiles, b"1\n\n", tmp, empty, tag + "-nohive")
    after = report_lines(lines, 118, 64)
    c.true(proc.returncode == 1 and after is not None and after[0] == KEY_PROMPT,
           "%s: without the machine hive the report has no message text" % tag)


def cmake_install(env, root):
    """Three installs of the build, then the installed program converts and
    reports an error with the installed library's text."""
    c = Check("cmake_install")
    with env.build_tree:
        exe, xdg, library = install_three_ways(c, env, root)
    tiles = os.path.join(root, "tiles")
    names, grid = make_tiles(c, env.build, tiles)
    check_conversion(c, exe, xdg, root, tiles, names, grid)
    check_error_run(c, exe, tiles, root, xdg, library, "cmake-install", env.sanitized)
    return c


def install_three_ways(c, env, tmp):
    cmake, build, source = env.cmake, env.build, env.source
    # DESTDIR and /usr/local, no hive there yet.
    stage = os.path.join(tmp, "stage")
    must(c, run([cmake, "--install", build, "--prefix", "/usr/local"], env=dict(os.environ, DESTDIR=stage)),
         "cmake --install with DESTDIR and the prefix /usr/local")
    root = os.path.join(stage, "usr", "local")
    exe = os.path.join(root, "bin", "velmora")
    c.true(os.access(exe, os.X_OK), "bin/velmora is installed and executable")
    with open(exe, "rb") as f, open(env.program, "rb") as g:
        c.true(f.read() == g.read(), "bin/velmora is the program built (--bin)")
    c.true(os.path.isfile(os.path.join(root, "lib", "velmora", "Q7R2RE63.DLL")),
           "lib/velmora/Q7R2RE63.DLL is installed")
    man = os.path.join(root, "share", "man", "man1", "velmora.1.gz")
    if c.true(os.path.isfile(man), "share/man/man1/velmora.1.gz is installed"):
        with gzip.open(man, "rb") as f, open(os.path.join(source, "doc", "velmora.1"), "rb") as g:
            c.true(f.read() == g.read(), "the installed manual page is doc/velmora.1")
        # Read where the locale holds no Japanese, the dialogue must not
        # shrink to the ASCII letters among its lines.
        if shutil.which("man"):
            shown = subprocess.run(["man", "-l", man], env=dict(os.environ, LANG="C", LC_ALL="C", MANWIDTH="80"),
                                   capture_output=True, timeout=60).stdout.decode("ascii", errors="replace")
            dialogue = shown[shown.find("DIALOGUE"):shown.find("The answer is")]
            c.true("four lines in Japanese" in dialogue and "1 or 2 or 3 ?" in dialogue and "cm16" not in dialogue,
                   "LANG=C man velmora tells what the dialogue's lines are: %r" % dialogue)
            shown = subprocess.run(["man", "-l", man], env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8",
                                   MANWIDTH="80"), capture_output=True, timeout=60).stdout.decode("utf-8", "replace")
            c.true("１０cm単位" in shown, "a UTF-8 locale shows the dialogue's lines")
    # man -L ja finds the Japanese pages only under share/man/ja/man1.
    for page in sorted(os.listdir(os.path.join(source, "doc", "ja"))):
        man_ja = os.path.join(root, "share", "man", "ja", "man1", page + ".gz")
        if not c.true(os.path.isfile(man_ja), "share/man/ja/man1/%s.gz is installed" % page):
            continue
        with gzip.open(man_ja, "rb") as f, open(os.path.join(source, "doc", "ja", page), "rb") as g:
            installed = f.read()
            c.true(installed == g.read(), "the installed Japanese manual page is doc/ja/" + page)
        # Japanese runs have no break points for groff: a line too long for
        # the page shows as a warning here, and as a line past the margin.
        # The page goes in on standard input: on a path under a ja folder
        # man adds Japanese macros that break anywhere, which would hide a
        # fault that shows wherever they are not loaded (man -l on a copy).
        if shutil.which("man"):
            shown = subprocess.run(["man", "--warnings", "-l", "-"], input=installed, env=dict(os.environ,
                                   LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="80"), capture_output=True, timeout=60)
            text = shown.stdout.decode("utf-8", "replace")
            c.true(shown.returncode == 0 and shown.stderr == b"" and text.strip() != "",
                   "man -l renders the Japanese page %s without warnings: %r"
                   % (page, shown.stderr.decode("utf-8", "replace")[:300]))
            if page == "velmora.1":
                c.true("１０cm単位" in text, "the Japanese page of velmora shows the dialogue's lines")
    hive = os.path.join(stage, "etc", "xdg", "orvalis", "system.reg")
    if c.true(os.path.isfile(hive), "the machine hive is made under DESTDIR/etc/xdg"):
        with open(hive, "rb") as f:
            data = f.read()
        c.true(data == b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvalis\\Tessel V6.3\\ENV]\n"
                      b"\"TESSEL\"=\"/usr/local/lib/velmora/\"\n\"HELP\"=\"/usr/local/lib/velmora/\"\n",
               "it holds the ENV key alone, naming /usr/local/lib/velmora/: %r" % data)
        c.true(mode_of(hive) == 0o644 and mode_of(os.path.dirname(hive)) == 0o755,
               "the new hive is 0644 in a folder 0755 (%o, %o)"
               % (mode_of(hive), mode_of(os.path.dirname(hive))))
        c.eq(os.listdir(os.path.dirname(hive)), ["system.reg"], "the new hive's folder")
    manifest = os.path.join(build, "install_manifest.txt")
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8") as f:
            c.true("system.reg" not in f.read(), "install_manifest.txt does not list the hive")

    # A scratch prefix, no DESTDIR, over an existing hive.
    prefix = os.path.join(tmp, "prefix")
    hive_live = os.path.join(prefix, "etc", "xdg", "orvalis", "system.reg")
    seed_hive(hive_live)
    must(c, run([cmake, "--install", build, "--prefix", prefix]),
         "cmake --install into a scratch prefix over an existing hive")
    lib = os.path.join(prefix, "lib", "velmora") + "/"
    c.true(env_values_any_case(hive_live) == (lib, lib),
           "the hive under PREFIX/etc/xdg names PREFIX/lib/velmora/: %s" % (env_values_any_case(hive_live),))
    check_seed_kept(c, hive_live, "cmake --install")
    c.true(mode_of(hive_live) == 0o644, "the merged hive is readable by all (%o)" % mode_of(hive_live))

    # The same under DESTDIR: the staged files, and no lock file of a run.
    dest = os.path.join(tmp, "dest")
    hive_staged = dest + hive_live
    seed_hive(hive_staged)
    must(c, run([cmake, "--install", build, "--prefix", prefix], env=dict(os.environ, DESTDIR=dest)),
         "cmake --install of the same prefix under DESTDIR over an existing hive")
    with open(hive_live, "rb") as f, open(hive_staged, "rb") as g:
        live, staged = f.read(), g.read()
    c.eq(staged, live, "the staged merge against the live one")
    c.eq(sorted(os.listdir(os.path.dirname(hive_staged))), ["system.reg"], "the staged hive's folder")
    return os.path.join(prefix, "bin", "velmora"), os.path.join(prefix, "etc", "xdg"), lib + "Q7R2RE63.DLL"


def check_package_manners(c, deb, version, tmp, sanitized):
    """The copyright file is machine-readable, the changelog's last entry is
    this version, no maintainer script calls ldconfig, the programs are
    bound at start-up and use the fortified calls (which the sanitizers'
    build leaves out), and lintian (when it is installed) finds no error."""
    root = os.path.join(tmp, "manners-root")
    control = os.path.join(tmp, "manners-control")
    must(c, run(["dpkg-deb", "-x", deb, root]), "dpkg-deb -x for the package's papers")
    must(c, run(["dpkg-deb", "-e", deb, control]), "dpkg-deb -e for the package's scripts")
    doc = os.path.join(root, "usr", "share", "doc", "velmora")
    with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
        paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
    c.true(paragraphs and paragraphs[0].startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
        "copyright: the header paragraph names the format")
    c.true(any(p.startswith("Files: *\n") and "\nCopyright: " in p and "\nLicense: " in p for p in paragraphs),
           "copyright: a Files paragraph with Copyright and License")
    with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
        entry = f.read().split("\n")
    c.true(entry[0].startswith("velmora (%s) " % version), "changelog: the last entry is %s: %r" % (version, entry[0]))
    c.true(any(l.startswith(" -- ") and ">  " in l for l in entry), "changelog: a trailer line")
    for script in ("preinst", "postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                c.true("ldconfig" not in f.read(), "%s calls no ldconfig" % script)
    if shutil.which("readelf"):
        for program in ("usr/bin/velmora", "usr/bin/velmora-vrt", "usr/lib/velmora/velmora-setup"):
            dynamic = run(["readelf", "-d", os.path.join(root, program)]).stdout.decode()
            c.true("BIND_NOW" in dynamic, "%s is bound at start-up" % program)
        symbols = run(["readelf", "--dyn-syms", "-W", os.path.join(root, "usr/bin/velmora")]).stdout.decode()
        if not sanitized:
            c.true("_chk@" in symbols, "velmora uses the fortified calls")
    if shutil.which("lintian"):
        r = run(["lintian", "--fail-on", "error", deb], timeout=600)
        report = (r.stdout + r.stderr).decode("utf-8", "replace")
        c.true(r.returncode == 0 and not any(l.startswith("E: ") for l in report.split("\n")),
               "lintian finds no error:\n" + report.rstrip())
    else:
        print("lintian is not installed (scripts/setup.sh installs it): not run")


def package_fields_and_papers(env, root):
    """The package's control fields, its files, its papers and its manners."""
    c = Check("package_fields_and_papers")
    deb = env.package(c)
    fields = must(c, run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"]),
                  "dpkg-deb -f").stdout.decode()
    info = dict(l.split(": ", 1) for l in fields.strip().split("\n") if ": " in l)
    c.true(info.get("Package") == "velmora", "package name velmora")
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    c.true(info.get("Architecture") == arch, "architecture %s" % arch)
    depends = [d.strip().split(" ")[0] for d in info.get("Depends", "").split(",")]
    c.true("libc6" in depends and "libncursesw6" in depends,
           "Depends names libc6 and libncursesw6: %s" % info.get("Depends"))

    listing = must(c, run(["dpkg-deb", "-c", deb]), "dpkg-deb -c").stdout.decode()
    paths = [l.split()[-1] for l in listing.strip().split("\n")]
    for p in ("./usr/bin/velmora", "./usr/bin/velmora-vrt", "./usr/lib/velmora/Q7R2RE63.DLL",
              "./usr/lib/velmora/velmora-setup", "./usr/share/man/man1/velmora.1.gz",
              "./usr/share/man/ja/man1/velmora.1.gz",
              "./usr/share/doc/velmora/copyright", "./usr/share/doc/velmora/changelog.gz"):
        c.true(p in paths, "the package holds " + p)
    c.true(not any(p.startswith("./etc/") for p in paths), "the package ships no file under /etc")
    check_plugin(c, env, deb, paths, root)
    check_package_manners(c, deb, info.get("Version"), root, env.sanitized)
    return c


PLUGIN = "usr/share/qgis/python/plugins/velmora"


def check_plugin(c, env, deb, paths, tmp):
    """The QGIS plugin in QGIS's system plugin folder: the sources as they
    are, the compiled translation, nothing byte-compiled (QGIS makes its own
    caches, and dpkg would not remove them)."""
    source = os.path.join(env.source, "qgis", "velmora")
    wanted = sorted(n for n in os.listdir(source) if n.endswith(".py") or n == "metadata.txt")
    listed = sorted(p[len("./" + PLUGIN) + 1:] for p in paths if p.startswith("./" + PLUGIN + "/")
                    and not p.endswith("/"))
    c.must(listed == sorted(wanted + ["i18n/velmora_ja.qm"]), "the plugin's files in /%s: %s" % (PLUGIN, listed))
    c.true(not any("__pycache__" in p or p.endswith(".pyc") for p in paths), "no byte-compiled Python")
    unpacked = os.path.join(tmp, "plugin-root")
    must(c, run(["dpkg-deb", "-x", deb, unpacked]), "dpkg-deb -x for the plugin")
    for name in wanted:
        with open(os.path.join(source, name), "rb") as a, open(os.path.join(unpacked, PLUGIN, name), "rb") as b:
            c.true(a.read() == b.read(), "the packaged %s is the source's" % name)
    with open(os.path.join(unpacked, PLUGIN, "i18n", "velmora_ja.qm"), "rb") as f:
        c.true(f.read(16).startswith(b"\x3c\xb8\x64\x18"), "velmora_ja.qm is a compiled Qt translation")


def packaged_scripts_and_conversion(env, root):
    """The package unpacked, its maintainer scripts run on scratch roots;
    then the unpacked program converts and reports an error with the
    unpacked library's text."""
    c = Check("packaged_scripts_and_conversion")
    exe, xdg, library = check_maintainer_scripts(c, env.package(c), root)
    tiles = os.path.join(root, "tiles")
    names, grid = make_tiles(c, env.build, tiles)
    check_conversion(c, exe, xdg, root, tiles, names, grid)
    check_error_run(c, exe, tiles, root, xdg, library, "package", env.sanitized)
    return c


def check_maintainer_scripts(c, deb, tmp):
    # Unpack twice: onto an existing hive, and onto a root without one.
    root = os.path.join(tmp, "root")
    bare = os.path.join(tmp, "root-bare")
    changed = os.path.join(tmp, "root-changed")
    control = os.path.join(tmp, "control")
    for r in (root, bare, changed):
        must(c, run(["dpkg-deb", "-x", deb, r]), "dpkg-deb -x into " + os.path.basename(r))
    must(c, run(["dpkg-deb", "-e", deb, control]), "dpkg-deb -e")
    postinst = os.path.join(control, "postinst")
    c.must(os.path.isfile(postinst) and os.access(postinst, os.X_OK), "the package has a postinst")
    with open(postinst, encoding="utf-8") as f:
        script = f.read()
    lines = script.split("\n")
    c.must(lines.count("lib=/usr/lib/velmora/") == 1 and lines.count("xdg=/etc/xdg") == 1
           and lines.count("state=/var/lib/velmora") == 1,
           "the postinst names lib=/usr/lib/velmora/, xdg=/etc/xdg and state=/var/lib/velmora once each")
    hive = os.path.join(root, "etc", "xdg", "orvalis", "system.reg")
    seed_hive(hive)
    env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}

    # An installation into another root only says how to write the key there.
    proc = run(["sh", postinst, "configure"], env=dict(env, DPKG_ROOT=root))
    with open(hive, "rb") as f:
        c.true(proc.returncode == 0 and f.read() == SEEDED_HIVE.encode() and b"velmora-setup" in proc.stderr,
               "postinst with DPKG_ROOT leaves that root's hive alone and says what to run")

    for r in (root, bare, changed):
        moved = "\n".join("lib=%s/usr/lib/velmora/" % r if l == "lib=/usr/lib/velmora/" else
                          "xdg=%s/etc/xdg" % r if l == "xdg=/etc/xdg" else
                          "state=%s/var/lib/velmora" % r if l == "state=/var/lib/velmora" else l for l in lines)
        copy = os.path.join(tmp, "postinst-" + os.path.basename(r))
        with open(copy, "w", encoding="utf-8") as f:
            f.write(moved)
        proc = run(["sh", copy, "configure"], env=env)
        c.true(proc.returncode == 0, "postinst configure in %s: %s"
               % (os.path.basename(r), proc.stderr.decode("utf-8", "replace").strip()))
    lib = os.path.join(root, "usr", "lib", "velmora") + "/"
    c.true(env_values_any_case(hive) == (lib, lib),
           "postinst: the root's hive names its library: %s" % (env_values_any_case(hive),))
    check_seed_kept(c, hive, "postinst")
    c.true(mode_of(hive) == 0o644, "postinst: the hive is readable by all (%o)" % mode_of(hive))
    bare_hive = os.path.join(bare, "etc", "xdg", "orvalis", "system.reg")
    bare_lib = os.path.join(bare, "usr", "lib", "velmora") + "/"
    if c.true(os.path.isfile(bare_hive), "postinst makes a hive where there was none"):
        c.true(env_values(bare_hive) == (bare_lib, bare_lib), "postinst: the new hive names its library")
        c.true(mode_of(bare_hive) == 0o644 and mode_of(os.path.dirname(bare_hive)) == 0o755,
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
        c.true(proc.returncode == 0,
               "postrm purge in %s: %s" % (os.path.basename(r), proc.stderr.decode("utf-8", "replace")))
        c.true(not os.path.exists(os.path.join(r, "var", "lib", "velmora")), "purge leaves the package's state in "
               + os.path.basename(r))
    c.true(not os.path.exists(os.path.dirname(bare_hive)), "purge removes the hive the package's setup made")
    with open(hive, "rb") as f:
        c.true(f.read() == root_data, "purge leaves a hive that was there before the package")
    with open(changed_hive, "rb") as f:
        c.true(f.read() == changed_data, "purge leaves a hive changed since the package wrote it")
    proc = run(["sh", postrm, "remove"], env=dict(env, DPKG_ROOT=root))
    c.true(proc.returncode == 0 and os.path.exists(hive), "postrm remove keeps the hive")
    return os.path.join(root, "usr", "bin", "velmora"), os.path.join(root, "etc", "xdg"), \
        os.path.join(lib, "Q7R2RE63.DLL")


def check_conversion(c, exe, xdg, tmp, tiles, names, grid):
    proc, lines, _ = run_velmora(exe, tiles, b"1\n", tmp, xdg, "convert")
    c.true(proc.returncode == 0, "the installed velmora converts (exit %d):\n%s" % (proc.returncode, "\n".join(lines)))
    for want in ["出力形式", " 1 or 2 or 3 ? 1"] + names + ["標高データの出力", "533945_H.bil ファイル出力中"]:
        c.true(want in lines, "transcript line %r" % want)
    body = os.path.join(tiles, "533945_H.bil")
    header = os.path.join(tiles, "533945_H.hdr")
    if c.true(os.path.isfile(body) and os.path.getsize(body) == 13500000,
              "533945_H.bil has 13,500,000 bytes"):
        with open(body, "rb") as f:
            got = f.read()
        want = expected_body(grid)
        c.true(got == want, "every cell is the tiles' value or -9999.0" + first_difference(got, want))
    if c.true(os.path.isfile(header), "533945_H.hdr exists"):
        with open(header, "rb") as f:
            data = f.read()
        c.true(data == EXPECTED_HEADER_1, "the header's eleven lines and 0x1A: %r" % data)


def first_difference(got, want):
    for i in range(0, min(len(got), len(want)), 4):
        if got[i:i + 4] != want[i:i + 4]:
            cell = i // 4
            return "; first difference: row %d column %d: %r, want %r" % (
                cell // COLUMNS + 1, cell % COLUMNS + 1,
                struct.unpack("<f", got[i:i + 4])[0], struct.unpack("<f", want[i:i + 4])[0])
    return ""


CASES = [cmake_install, package_fields_and_papers, packaged_scripts_and_conversion]


class Env:
    def __init__(self, args):
        self.program = os.path.abspath(args.bin)
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.cmake = cache_value(self.build, "CMAKE_COMMAND") or shutil.which("cmake")
        self.cpack = os.path.join(os.path.dirname(self.cmake), "cpack")
        self.sanitized = (cache_value(self.build, "VELMORA_SANITIZE") or "OFF").upper() in ("ON", "TRUE", "1", "YES")
        # cmake --install and cpack both write into the build tree: one at a time.
        self.build_tree = threading.Lock()
        self.made = threading.Lock()
        self.top = None
        self.deb = None
        self.made_by = ""

    def package(self, c):
        """The Debian package, made by the first case that asks for it."""
        with self.made:
            if self.deb is None:
                self.top = tempfile.mkdtemp(prefix="velmora-package-deb-")
                out = os.path.join(self.top, "pkg")
                with self.build_tree:
                    proc = run([self.cpack, "-G", "DEB", "--config", os.path.join(self.build, "CPackConfig.cmake"),
                                "-B", out], cwd=self.build, timeout=600)
                debs = [n for n in os.listdir(out) if n.endswith(".deb")] if proc.returncode == 0 else []
                self.deb = os.path.join(out, debs[0]) if len(debs) == 1 else ""
                self.made_by = "cpack -G DEB (exit %d): %s\n%s%s" % (proc.returncode, debs,
                                                                     proc.stdout.decode("utf-8", "replace"),
                                                                     proc.stderr.decode("utf-8", "replace"))
        c.must(self.deb, "one package from " + self.made_by)
        return self.deb


def main():
    args = script_arguments("bin", "source")
    for tool in ("dpkg-deb", "dpkg"):
        if shutil.which(tool) is None:
            print("FAIL %s is not installed (scripts/setup.sh installs dpkg-dev)" % tool)
            return 1
    env = Env(args)
    try:
        return run_cases(CASES, args.k, "velmora-package-", env)
    finally:
        if env.top:
            shutil.rmtree(env.top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
