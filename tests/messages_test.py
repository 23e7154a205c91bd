#!/usr/bin/env python3
"""The tools' words in Japanese as in English.

The catalogue po/ja.po holds a translation of every message the tools'
sources mark, none fuzzy; under a Japanese locale (made for the test with
localedef when the machine has none) the tools that speak through it give
their help, usage errors and failures in Japanese, and in English under
LANG=C; every help line fits 80 columns in both, and the converter's and
the other tools' help in English too."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, japanese_locale, run_cases, script_arguments, scratch_env, ToolEnv  # noqa: E402

# The tools whose every word goes through the catalogue.
TOOLS = ("velmora-vrt", "velmora-setup", "velmora-batch", "velmora-prepare")


def columns(line):
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in line)


class Env(ToolEnv):
    def __init__(self, args):
        super().__init__(args)
        self.source = args.source
        self.top = tempfile.mkdtemp(prefix="velmora-messages.")
        self.locpath, self.ja = japanese_locale(self.top)

    def run(self, root, tool, args, lang):
        e = scratch_env(root)
        e.update(LC_ALL=lang, LANG=lang)
        if lang != "C" and self.locpath:
            e["LOCPATH"] = self.locpath
        return subprocess.run([self.tool(tool), *args], env=e, capture_output=True, timeout=60)


def catalogue_is_complete(env, root):
    c = Check("catalogue_is_complete")
    pot = os.path.join(root, "velmora.pot")
    sources = sorted(os.path.relpath(os.path.join(d, n), env.source)
                     for d, _, names in os.walk(os.path.join(env.source, "tools")) for n in names
                     if n.endswith(".cpp"))
    c.must(sources, "the tools' sources found")
    r = subprocess.run(["xgettext", "--language=C++", "--keyword=_", "--keyword=N_", "--from-code=UTF-8",
                        "-o", pot, *sources], cwd=env.source, capture_output=True, text=True)
    c.must(r.returncode == 0, "xgettext: " + r.stderr)
    po = os.path.join(env.source, "po", "ja.po")
    r = subprocess.run(["msgcmp", po, pot], capture_output=True, text=True)
    c.eq(r.returncode, 0, "every marked message has a Japanese entry: " + r.stderr[-2000:])
    r = subprocess.run(["msgfmt", "--check", "--statistics", "-o", os.devnull, po], capture_output=True, text=True)
    c.eq(r.returncode, 0, "msgfmt --check: " + r.stderr)
    c.true("fuzzy" not in r.stderr and "untranslated" not in r.stderr, "statistics: " + r.stderr)
    # An entry no source uses any more is a translation left behind.
    r = subprocess.run(["msgattrib", "--only-obsolete", po], capture_output=True, text=True)
    c.eq(r.stdout.strip(), "", "obsolete entries")
    # A translation shows the parts its English shows (a path, a number),
    # no fewer and no other: msgfmt cannot tell, since they are no printf
    # directives. msgexec hands each msgid in its environment, its msgstr on
    # input.
    r = subprocess.run(["msgexec", "-i", po, "--", "sh", "-c",
                        'printf "%s\\036" "$MSGEXEC_MSGID"; cat; printf "\\037"'], capture_output=True)
    c.must(r.returncode == 0, "msgexec: " + r.stderr.decode(errors="replace"))

    def parts(text):
        return sorted(set(re.findall(r"%[1-9]", text.replace("%%", ""))))
    for entry in r.stdout.decode("utf-8").split("\x1f")[:-1]:
        english, japanese = entry.split("\x1e", 1)
        if english:
            c.eq(parts(japanese), parts(english), "the parts of the translation of %r" % english)
    return c


def help_in_both_languages(env, root):
    c = Check("help_in_both_languages")
    for tool in TOOLS:
        for lang, opening in (("C", "usage: " + tool), (env.ja, "使い方: " + tool)):
            r = env.run(root, tool, ["--help"], lang)
            out = r.stdout.decode("utf-8", errors="replace")
            c.eq(r.returncode, 0, "%s --help under %s" % (tool, lang))
            c.true(out.startswith(opening), "%s --help under %s begins %r" % (tool, lang, out[:60]))
            for line in out.splitlines():
                c.true(columns(line) <= 80, "%s under %s: a help line of %d columns: %r"
                       % (tool, lang, columns(line), line))
    return c


def every_help_fits_80_columns(env, root):
    """The converter's and every tool's help, in English, fits a terminal."""
    c = Check("every_help_fits_80_columns")
    programs = [("velmora", env.bin)] + [(t, env.tool(t)) for t in
                                         ("velmora-batch", "velmora-prepare", "velmora-vrt", "velmora-setup")]
    for name, path in programs:
        e = scratch_env(root)
        e.update(LC_ALL="C", LANG="C")
        r = subprocess.run([path, "--help"], env=e, capture_output=True, timeout=60)
        c.eq(r.returncode, 0, name + " --help")
        for line in r.stdout.decode("utf-8", errors="replace").splitlines():
            c.true(columns(line) <= 80, "%s: a help line of %d columns: %r" % (name, columns(line), line))
    return c


def errors_in_both_languages(env, root):
    c = Check("errors_in_both_languages")
    missing = os.path.join(root, "none_H.hdr")
    cases = [
        ("velmora-vrt", ["--bogus"], 2, "velmora-vrt: unknown option --bogus\n"
                                        "Try 'velmora-vrt --help' for more information.\n",
         "velmora-vrt: 知らないオプションです: --bogus\n詳しくは 'velmora-vrt --help' を見てください。\n"),
        ("velmora-vrt", ["-e", "7", missing], 2, "velmora-vrt: the encoding is 1, 2 or 3, not '7'\n"
                                                 "Try 'velmora-vrt --help' for more information.\n",
         "velmora-vrt: 符号化は 1、2、3 のどれかです（'7' は使えません）\n"
         "詳しくは 'velmora-vrt --help' を見てください。\n"),
        ("velmora-vrt", [missing], 1, "velmora-vrt: no raster body %s.bil\n" % missing[:-4],
         "velmora-vrt: ラスターの本体 %s.bil がありません\n" % missing[:-4]),
        ("velmora-setup", ["--hive", "both", "--messages", root], 2,
         "velmora-setup: --hive is machine or user, not 'both'\nTry 'velmora-setup --help' for more information.\n",
         "velmora-setup: --hive は machine か user です（'both' は使えません）\n"
         "詳しくは 'velmora-setup --help' を見てください。\n"),
        ("velmora-batch", ["-e", "7", root], 2, "velmora-batch: the encoding is 1, 2 or 3, not '7'\n"
                                                "Try 'velmora-batch --help' for more information.\n",
         "velmora-batch: 符号化は 1、2、3 のどれかです（'7' は使えません）\n"
         "詳しくは 'velmora-batch --help' を見てください。\n"),
        ("velmora-batch", [root], 2, "velmora-batch: give the encoding with -e 1, -e 2 or -e 3\n"
                                     "Try 'velmora-batch --help' for more information.\n",
         "velmora-batch: 符号化を -e 1、-e 2、-e 3 のどれかで指定してください\n"
         "詳しくは 'velmora-batch --help' を見てください。\n"),
        ("velmora-prepare", [missing], 2, "velmora-prepare: name the output folder with -o\n"
                                          "Try 'velmora-prepare --help' for more information.\n",
         "velmora-prepare: 出力のフォルダーを -o で指定してください\n"
         "詳しくは 'velmora-prepare --help' を見てください。\n"),
        ("velmora-prepare", ["-o", os.path.join(root, "out"), missing], 3,
         "velmora-prepare: %s: no such file or folder\n" % missing,
         "velmora-prepare: %s: そのようなファイルもフォルダーもありません\n" % missing),
    ]
    for tool, args, status, english, japanese in cases:
        for lang, want in (("C", english), (env.ja, japanese)):
            r = env.run(root, tool, args, lang)
            c.eq(r.returncode, status, "%s %s under %s: status" % (tool, " ".join(args), lang))
            c.eq(r.stderr.decode("utf-8", errors="replace"), want, "%s %s under %s" % (tool, " ".join(args), lang))
    return c


def batch_summary_in_both_languages(env, root):
    """A batch run tells its meshes' fate and its summary in the locale's
    language."""
    c = Check("batch_summary_in_both_languages")
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    missing = os.path.join(root, "missing")
    for lang, summary, failed in (("C", "velmora-batch: 0 of 2 meshes converted, 2 failed", "failed"),
                                  (env.ja, "velmora-batch: 2 メッシュのうち 0 を変換、失敗 2", "失敗")):
        r = env.run(root, "velmora-batch", ["--converter", env.bin, "-e", "1", empty, missing], lang)
        out, err = r.stdout.decode("utf-8", errors="replace"), r.stderr.decode("utf-8", errors="replace")
        c.eq(r.returncode, 1, "status under %s" % lang)
        c.eq(out.splitlines()[:1], [summary], "the summary under %s" % lang)
        c.true(("%s: %s: " % (missing, failed)) in err, "the mesh's line under %s: %r" % (lang, err))
    return c


def main():
    args = script_arguments("bin", "source")
    env = Env(args)
    try:
        return run_cases([catalogue_is_complete, help_in_both_languages, every_help_fits_80_columns,
                          errors_in_both_languages, batch_summary_in_both_languages], args.k,
                         "velmora-messages-cases.", env)
    finally:
        shutil.rmtree(env.top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
