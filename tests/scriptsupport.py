"""What the script tests share: a collector of failed checks, and the hand-over
to the system interpreter, which has numpy and GDAL's bindings."""
import os
import sys

# The console's own texts, as the stream face writes them (UTF-8).
DIALOGUE = [
    "出力形式",
    "浮動小数　：１　　（オリジナルは単位ｍで，少数以下２桁有ります）",
    "１０cm単位：２　　（オリジナルから１桁落ちます．16ビット型）",
    "１ｍ単位　：３　　（オリジナルから２桁落ちます．16ビット型）",
]
PROMPT = " 1 or 2 or 3 ? "
PRESS_KEY = "任意のキーを押してください"


class Check:
    """Collects the failures of one case, so a case reports all of them."""

    def __init__(self, name=""):
        self.name = name
        self.failures = []

    def eq(self, got, want, what):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, cond, what):
        if not cond:
            self.failures.append(what)


def reexec_with_numpy_and_gdal():
    """numpy and GDAL's bindings come from Debian's python3; a test run by
    another interpreter hands over to it."""
    try:
        import numpy  # noqa: F401
        from osgeo import gdal  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    sys.exit("numpy and GDAL's Python bindings are needed (Debian python3-gdal)")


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


def test_arguments():
    """The arguments CTest gives every script test (--bin, --build,
    --source), and the rest for unittest."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--build", required=True)
    ap.add_argument("--source")
    return ap.parse_known_args()
