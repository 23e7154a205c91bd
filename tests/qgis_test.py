#!/usr/bin/env python3
"""The QGIS plugin in a real QGIS, started headless: the plugin as the build
lays it out (BUILD/qgis/velmora) registers its provider through classFactory
as QGIS does, and Processing runs its algorithm, which runs the build's
velmora-batch:
- the provider and the algorithm, with their parameters; the strings in
  Japanese when QGIS runs in Japanese, and a translation for every string;
- a small zip to a COG whose cells, georeferencing and no-data are the
  batch's own --geotiff output (and its Terrain-RGB and reprojection),
  progress climbing to 100;
- Cancel once the converter is seen running: the batch is interrupted, no
  output, no temporary and no per-mesh folder left;
- bad downloads: the batch's own reasons are the algorithm's error;
- where the plugin finds velmora-batch (a setting, a build tree's bin/ or
  tools/, PATH) and the converter a build tree keeps apart.

The cases run one after another: Processing and the settings are one per
process."""
import os
import re
import stat
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scriptsupport import Check, ToolEnv, reexec_with_system_python, run_cases, script_arguments  # noqa: E402


reexec_with_system_python(("qgis.core", "osgeo.gdal"),
                          "PyQGIS is needed (Debian python3-qgis, which scripts/setup.sh installs)")

import numpy as np  # noqa: E402
from osgeo import gdal  # noqa: E402
from qgis.core import QgsProcessingFeedback  # noqa: E402

import pubtiles  # noqa: E402

gdal.UseExceptions()
ALGORITHM = "velmora:downloads_to_geotiff"
JAPANESE_NAME = "標高 DEM のダウンロードを GeoTIFF に"
SAME_IN_BOTH = {"Terrain-RGB"}
SYSTEM_PLUGINS = "/usr/share/qgis/python/plugins"


class Env(ToolEnv):
    def __init__(self, args, top):
        super().__init__(args)
        self.top = top
        self.plugins = os.path.join(self.build, "qgis")
        self.plugin = os.path.join(self.plugins, "velmora")
        self.source = args.source


def start_qgis(env):
    """QGIS without a display, its settings and temporaries under the
    scratch home, Processing ready and the plugin loaded as QGIS loads it."""
    os.environ.update(env.session(os.path.join(env.top, "session")))
    os.environ.update({"QT_QPA_PLATFORM": "offscreen", "TMPDIR": os.path.join(env.top, "tmp"),
                       "XDG_RUNTIME_DIR": os.path.join(env.top, "run")})
    for d in ("tmp", "run"):
        os.makedirs(os.path.join(env.top, d), mode=0o700, exist_ok=True)
    sys.path[:0] = [env.plugins, SYSTEM_PLUGINS]
    from qgis.core import QgsApplication
    app = QgsApplication([], False)
    app.initQgis()
    from processing.core.Processing import Processing
    Processing.initialize()
    import velmora
    plugin = velmora.classFactory(None)
    plugin.initProcessing()
    return app, plugin


# ------------------------------------------------------------ fixtures


def download(folder, name="FG-GML-5339-45-DEM5A.zip", squares=("00", "45")):
    """A zip of published tiles of mesh 5339-45, as the agency gives them."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for sq in squares:
            mesh = "533945" + sq
            z.writestr(pubtiles.name(mesh), pubtiles.tile(mesh, pubtiles.terrain(mesh)))
    return path


def batch(env, *args):
    r = subprocess.run([env.tool("velmora-batch"), "--converter", env.bin, *args], capture_output=True,
                       timeout=300, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class Feedback(QgsProcessingFeedback):
    """A Processing feedback that keeps what the run told it; `on_progress`
    is called at each step of the bar."""

    def __init__(self, on_progress=None):
        super().__init__()
        self.on_progress = on_progress
        self.steps, self.infos, self.commands = [], [], []

    def setProgress(self, value):
        self.steps.append(value)
        super().setProgress(value)
        if self.on_progress:
            self.on_progress(self)

    def pushInfo(self, text):
        self.infos.append(text)

    def pushCommandInfo(self, text):
        self.commands.append(text)


def run_algorithm(parameters, feedback, context=None):
    """The algorithm's results, or the text of the error it raised."""
    import processing
    from qgis.core import QgsProcessingException
    try:
        return processing.run(ALGORITHM, parameters, feedback=feedback, context=context), None
    except QgsProcessingException as e:
        return None, str(e)


def scratch_of(feedback):
    """The per-mesh folder the run named on its command line."""
    for command in feedback.commands:
        m = re.search(r"--output=(\S+)", command)
        if m:
            return m.group(1)
    return None


def raster(path):
    """What a GeoTIFF holds that the plugin's output must share with the
    batch's: the cells of every band, the georeferencing, no-data, scale."""
    ds = gdal.Open(path)
    bands = [ds.GetRasterBand(i + 1) for i in range(ds.RasterCount)]
    return {
        "cells": [b.ReadAsArray() for b in bands],
        "types": [b.DataType for b in bands],
        "nodata": [b.GetNoDataValue() for b in bands],
        "scale": [b.GetScale() for b in bands],
        "transform": ds.GetGeoTransform(),
        "srs": ds.GetSpatialRef().GetAuthorityCode(None) if ds.GetSpatialRef() else None,
        "layout": ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"),
    }


def check_same_raster(c, got_path, want_path, what):
    if not c.true(os.path.isfile(got_path), what + ": the algorithm wrote " + got_path):
        return
    got, want = raster(got_path), raster(want_path)
    c.eq(got["layout"], "COG", what + ": layout")
    for key in ("types", "nodata", "scale", "transform", "srs"):
        c.eq(got[key], want[key], what + ": " + key)
    c.true(len(got["cells"]) == len(want["cells"])
           and all(a.shape == b.shape and np.array_equal(a, b) for a, b in zip(got["cells"], want["cells"])),
           what + ": every cell is the batch's")
    c.true(any((a != -9999).any() for a in want["cells"]), what + ": the batch's output holds heights")


def check_hillshade(c, context, path, z_factor, what):
    """The output is to be added to the project and drawn as a hillshade of
    its heights in metres, its no-data the file's."""
    from qgis.core import QgsRasterLayer
    if not c.true(context.willLoadLayerOnCompletion(path), what + ": the output is to be added to the project"):
        return
    processor = context.layerToLoadOnCompletionDetails(path).postProcessor()
    if not c.true(processor is not None, what + ": the output is set up when it is added"):
        return
    layer = QgsRasterLayer(path, "output")
    processor.postProcessLayer(layer, context, Feedback())
    renderer = layer.renderer()
    c.eq(renderer.type(), "hillshade", what + ": drawn as")
    if renderer.type() == "hillshade":
        c.true(abs(renderer.zFactor() - z_factor) < 1e-12, "%s: z factor %r, want %r" % (what, renderer.zFactor(),
                                                                                          z_factor))
    c.true(layer.dataProvider().useSourceNoDataValue(1), what + ": the file's no-data is used")


# ------------------------------------------------------------ cases


def provider_and_parameters(env, root):
    from qgis.core import (QgsApplication, QgsProcessing, QgsProcessingParameterBoolean, QgsProcessingParameterCrs,
                           QgsProcessingParameterDefinition, QgsProcessingParameterEnum,
                           QgsProcessingParameterFolderDestination, QgsProcessingParameterMultipleLayers,
                           QgsProcessingParameterRasterDestination)
    c = Check("provider_and_parameters")
    registry = QgsApplication.processingRegistry()
    provider = registry.providerById("velmora")
    c.must(provider is not None, "the provider velmora is registered")
    c.eq([a.id() for a in provider.algorithms()], [ALGORITHM], "the provider's algorithms")
    alg = registry.createAlgorithmById(ALGORITHM)
    c.must(alg is not None, ALGORITHM + " is created")
    c.eq(alg.displayName(), "DEM downloads to GeoTIFF", "the display name")
    want = [("INPUT", QgsProcessingParameterMultipleLayers, False), ("ENCODING", QgsProcessingParameterEnum, False),
            ("CRS", QgsProcessingParameterCrs, True), ("RESAMPLING", QgsProcessingParameterEnum, False),
            ("SEA_ZERO", QgsProcessingParameterBoolean, False),
            ("OUTPUT", QgsProcessingParameterRasterDestination, False),
            ("TERRAIN_RGB", QgsProcessingParameterRasterDestination, True),
            ("OUTDIR", QgsProcessingParameterFolderDestination, True)]
    params = alg.parameterDefinitions()
    c.eq([p.name() for p in params], [n for n, _, _ in want], "the parameters")
    for p, (name, kind, optional) in zip(params, want):
        c.true(isinstance(p, kind), "%s is a %s: %s" % (name, kind.__name__, type(p).__name__))
        c.eq(bool(p.flags() & QgsProcessingParameterDefinition.FlagOptional), optional, name + " optional")
    by = {p.name(): p for p in params}
    c.eq(by["INPUT"].layerType(), QgsProcessing.TypeFile, "INPUT takes files")
    c.eq(len(by["ENCODING"].options()), 3, "three encodings")
    c.eq(len(by["RESAMPLING"].options()), 3, "three resamplings")
    c.eq(by["RESAMPLING"].defaultValue(), 1, "bilinear by default, as the batch")
    c.eq(by["OUTPUT"].defaultFileExtension(), "tif", "the output is a GeoTIFF")
    return c


def speaks_japanese(env, root):
    """Every string the plugin translates has its Japanese in the .ts, and a
    QGIS run in Japanese shows them."""
    import ast
    c = Check("speaks_japanese")
    sources = os.path.join(env.source, "qgis", "velmora")
    wanted = set()
    for name in os.listdir(sources):
        if name.endswith(".py"):
            with open(os.path.join(sources, name), encoding="utf-8") as f:
                for node in ast.walk(ast.parse(f.read())):
                    if (isinstance(node, ast.Call) and getattr(node.func, "id", getattr(node.func, "attr", None)) == "tr" and node.args
                            and isinstance(node.args[0], ast.Constant)):
                        wanted.add(node.args[0].value)
    c.true(len(wanted) > 10, "the plugin's strings are found: %d" % len(wanted))
    ts = ET.parse(os.path.join(sources, "i18n", "velmora_ja.ts"))
    have = {m.findtext("source"): m.findtext("translation") for m in ts.iter("message")}
    for text in sorted(wanted):
        translated = have.get(text)
        c.true(translated and (translated != text or text in SAME_IN_BOTH), "a Japanese translation of %r" % text)
    c.true(not set(have) - wanted, "no translation of a string gone: %s" % (set(have) - wanted))
    shown = subprocess.run(
        ["/usr/bin/python3", "-c", "import sys; sys.path[:0] = sys.argv[1:3]\n"
         "from qgis.core import QgsApplication\n"
         "app = QgsApplication([], False); app.initQgis()\n"
         "import velmora; plugin = velmora.classFactory(None); plugin.initProcessing()\n"
         "a = QgsApplication.processingRegistry().createAlgorithmById(%r)\n"
         "print(a.displayName()); print(a.parameterDefinition('ENCODING').options()[1])" % ALGORITHM,
         env.plugins, SYSTEM_PLUGINS],
        env=dict(os.environ, LC_ALL="ja_JP.UTF-8", LANG="ja_JP.UTF-8"), capture_output=True, timeout=120)
    lines = shown.stdout.decode().split("\n")
    c.eq(lines[:2], [JAPANESE_NAME, have.get("Int16, 0.1 m")],
         "QGIS in Japanese shows the Japanese names: %s" % shown.stderr.decode()[-500:])
    return c


def converts_like_the_batch(env, root):
    """The algorithm's outputs against the batch's own, for each way of
    asking: the cells, no-data, scale, georeferencing and COG layout."""
    c = Check("converts_like_the_batch")
    zipped = download(os.path.join(root, "dl"))
    from qgis.core import QgsProcessingContext, QgsProcessingOutputLayerDefinition, QgsProject
    # What is asked, the batch's options for the same, and the hillshade's
    # z factor: metres of height over cells in degrees, or in metres.
    # The second runs the batch in Japanese: its bars' words are then
    # Japanese, and the plugin follows them by their figures.
    asks = [
        ("float32", {"ENCODING": 0}, ["-e", "1"], 1 / 111120, {}, "1 of 1 meshes converted"),
        ("int16-dm, Terrain-RGB, EPSG:6677 nearest, kept folder, in Japanese",
         {"ENCODING": 1, "CRS": "EPSG:6677", "RESAMPLING": 0, "TERRAIN_RGB": True, "OUTDIR": True},
         ["-e", "2", "--crs", "EPSG:6677", "--resampling", "nearest", "--terrain-rgb", "{want}-rgb.tif"], 1.0,
         {"LANGUAGE": "ja", "LC_ALL": "C.UTF-8"}, "1 メッシュのうち 1 を変換"),
    ]
    for k, (what, ask, args, shade, locale, summary) in enumerate(asks):
        folder = os.path.join(root, "run%d" % k)
        os.makedirs(folder)
        want = os.path.join(folder, "batch")
        code, out, err = batch(env, "-o", want + "-meshes", "--geotiff", want + ".tif",
                               *[a.format(want=want) for a in args], zipped)
        c.must(code == 0, "%s: the batch itself converts (%d):\n%s%s" % (what, code, out, err))
        parameters = dict(ask, INPUT=[zipped], OUTPUT=os.path.join(folder, "plugin.tif"))
        if ask.get("TERRAIN_RGB"):
            parameters["TERRAIN_RGB"] = os.path.join(folder, "plugin-rgb.tif")
        if ask.get("OUTDIR"):
            parameters["OUTDIR"] = os.path.join(folder, "plugin-meshes")
        # The output to be added to the project, as the dialog asks for it.
        context = QgsProcessingContext()
        context.setProject(QgsProject.instance())
        parameters["OUTPUT"] = QgsProcessingOutputLayerDefinition(parameters["OUTPUT"], QgsProject.instance())
        feedback = Feedback()
        saved = {name: os.environ.get(name) for name in locale}
        os.environ.update(locale)
        try:
            results, error = run_algorithm(parameters, feedback, context)
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        parameters["OUTPUT"] = parameters["OUTPUT"].sink.staticValue()
        if not c.true(error is None, "%s: the algorithm ran: %s" % (what, error)):
            continue
        check_same_raster(c, results.get("OUTPUT", ""), want + ".tif", what)
        c.eq(results.get("OUTPUT"), parameters["OUTPUT"], what + ": the result names the output")
        if ask.get("TERRAIN_RGB"):
            check_same_raster(c, results.get("TERRAIN_RGB", ""), want + "-rgb.tif", what + " Terrain-RGB")
        # Last: QGIS keeps what it learns of a file it opens beside it.
        check_hillshade(c, context, parameters["OUTPUT"], shade, what)
        steps = feedback.steps
        c.true(steps and steps[-1] == 100 and steps == sorted(steps), "%s: progress climbs to 100: %s" % (what, steps))
        # Both bars count: the meshes' (one mesh: one step) and the maps'.
        c.true(len({s for s in steps if 0 < s < 100}) >= 2, "%s: the bars are followed on the way: %s" % (what, steps))
        c.true(any(summary in line for line in feedback.infos),
               "%s: the batch's summary is in the log: %s" % (what, feedback.infos))
        scratch = scratch_of(feedback)
        if ask.get("OUTDIR"):
            c.eq(results.get("OUTDIR"), parameters["OUTDIR"], what + ": the result names the folder")
            c.true(os.path.isfile(os.path.join(parameters["OUTDIR"], "533945", "velmora.done")),
                   what + ": the per-mesh folder is kept, its record in it")
        else:
            c.true(scratch and not os.path.exists(scratch),
                   "%s: the temporary per-mesh folder %s is removed" % (what, scratch))
    return c


def cancelled_leaves_nothing(env, root):
    """Cancel while the converter runs (a stub that blocks until it is
    interrupted): the run ends as cancelled, and nothing it made is left."""
    from qgis.core import QgsSettings
    c = Check("cancelled_leaves_nothing")
    zipped = download(os.path.join(root, "dl"))
    out = os.path.join(root, "out")
    os.makedirs(out)
    marker = os.path.join(root, "converter-started")
    fifo = os.path.join(root, "never-written")
    os.mkfifo(fifo)
    stub = os.path.join(root, "converter")
    with open(stub, "w") as f:
        # The batch asks a converter its version before it trusts it.
        f.write("#!/bin/sh\n[ \"$1\" = --version ] && { %s --version; exit; }\n"
                "echo $$ > %s.new && mv %s.new %s\nread line < %s\n" % (env.bin, marker, marker, marker, fifo))
    os.chmod(stub, 0o755)

    def cancel_once_running(feedback):
        if feedback.isCanceled():
            return
        # The bar is drawn as the converter is spawned: wait for it to run
        # (and cancel anyway when it never does, so that the run ends).
        for _ in range(3000):
            if os.path.exists(marker):
                break
            select_wait(0.01)
        feedback.cancel()

    # Should the run not stop on Cancel, the stub is let go in the end so
    # that the case fails instead of hanging.
    ended = threading.Event()

    def release():
        if not ended.wait(120):
            with open(fifo, "w") as f:
                f.write("go\n")

    guard = threading.Thread(target=release)
    guard.start()
    settings = QgsSettings()
    settings.setValue("velmora/converter", stub)
    try:
        feedback = Feedback(cancel_once_running)
        results, error = run_algorithm({"INPUT": [zipped], "OUTPUT": os.path.join(out, "map.tif")}, feedback)
    finally:
        settings.remove("velmora/converter")
        ended.set()
        guard.join()
    c.must(os.path.exists(marker), "the stub converter ran: %s %s" % (error, feedback.infos))
    c.true(results is None and error and "Cancelled" in error and "status 130" in error,
           "the run ends as cancelled, by the batch's SIGINT status: %s" % error)
    with open(marker) as f:
        pid = f.read().strip()
    c.true(not os.path.exists("/proc/" + pid), "the converter was interrupted")
    c.eq(os.listdir(out), [], "nothing is left where the output was to be")
    scratch = scratch_of(feedback)
    c.true(scratch and not os.path.exists(scratch), "the temporary per-mesh folder %s is removed" % scratch)
    c.eq(sorted(os.listdir(os.path.join(root, "dl"))), ["FG-GML-5339-45-DEM5A.zip"], "the download is as it was")
    return c


def select_wait(seconds):
    import select
    select.select([], [], [], seconds)


def bad_downloads(env, root):
    """A download the batch refuses: its own lines are the algorithm's
    error, and nothing is written."""
    c = Check("bad_downloads")
    good = download(os.path.join(root, "dl"))
    with open(good, "rb") as f:
        data = f.read()
    cut = os.path.join(root, "dl", "cut.zip")
    with open(cut, "wb") as f:
        f.write(data[:len(data) // 2])
    notes = os.path.join(root, "dl", "notes.txt")
    with open(notes, "w") as f:
        f.write("not a tile\n")
    for k, inputs in enumerate([[cut], [notes], [good, cut]]):
        folder = os.path.join(root, "run%d" % k)
        os.makedirs(folder)
        code, out, err = batch(env, "-e", "1", "-o", os.path.join(folder, "meshes"), "--geotiff",
                               os.path.join(folder, "batch.tif"), *inputs)
        reasons = [line for line in err.split("\n") if inputs[-1] in line]
        c.must(code != 0 and reasons, "the batch itself refuses %s (%d): %s" % (inputs, code, err))
        output = os.path.join(folder, "plugin.tif")
        results, error = run_algorithm({"INPUT": inputs, "OUTPUT": output}, Feedback())
        c.true(results is None and error is not None, "%s: the algorithm fails" % inputs)
        for reason in reasons:
            c.true(error and reason in error, "%s: the error holds the batch's %r: %r" % (inputs, reason, error))
        c.true(error and ("status %d" % code) in error, "%s: the error names the status %d" % (inputs, code))
        c.true(not os.path.exists(output), "%s: no output" % inputs)
    return c


def finds_the_programs(env, root):
    """Where the plugin looks for velmora-batch and the converter."""
    from velmora import batch as found
    c = Check("finds_the_programs")

    def program(*parts):
        path = os.path.join(root, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)
        return path

    def tree(name, *programs):
        for p in programs:
            program(name, *p.split("/"))
        plugin = os.path.join(root, name, "qgis", "velmora")
        os.makedirs(plugin, exist_ok=True)
        return plugin

    on_path = program("path", "velmora-batch")
    not_a_program = os.path.join(root, "path", "notes")
    with open(not_a_program, "w") as f:
        f.write("")
    path = os.path.dirname(on_path)
    both = tree("both", "bin/velmora-batch", "bin/velmora", "tools/velmora-batch", "velmora")
    tools = tree("tools", "tools/velmora-batch", "velmora")
    bare = tree("bare")
    cases = [
        ("a build tree's bin/", "", both, os.path.join(root, "both", "bin", "velmora-batch")),
        ("a build tree's tools/", "", tools, os.path.join(root, "tools", "tools", "velmora-batch")),
        ("PATH, no build tree", "", bare, on_path),
        ("the setting first", on_path, both, on_path),
    ]
    for what, setting, plugin, want in cases:
        c.eq(found.find_batch(setting, plugin, path=path), want, what)
    c.eq(found.find_batch("", bare, path=os.path.join(root, "nowhere")), None, "nowhere: none")
    try:
        found.find_batch(not_a_program, both, path=path)
        c.true(False, "a setting that names no program is refused")
    except ValueError as e:
        c.eq(str(e), not_a_program, "the refusal names the setting's file")
    c.eq(found.find_converter("", os.path.join(root, "both", "bin", "velmora-batch")), None,
         "bin/: the batch finds the converter beside itself")
    c.eq(found.find_converter("", os.path.join(root, "tools", "tools", "velmora-batch")),
         os.path.join(root, "tools", "velmora"), "tools/: the converter one folder up")
    c.eq(found.find_converter("", on_path), None, "installed: the batch's own choice")
    mode = os.stat(on_path).st_mode
    os.chmod(on_path, mode & ~(stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH))
    c.eq(found.find_batch("", bare, path=path), None, "a file on PATH that is not executable is no program")
    return c


CASES = [provider_and_parameters, speaks_japanese, converts_like_the_batch, cancelled_leaves_nothing, bad_downloads,
         finds_the_programs]


def main():
    import shutil
    import tempfile
    args = script_arguments("bin", "source")
    top = tempfile.mkdtemp(prefix="velmora-qgis-")
    try:
        env = Env(args, top)
        if not os.path.isfile(os.path.join(env.plugin, "__init__.py")):
            print("FAIL the build has no plugin in %s" % env.plugin)
            return 1
        app, plugin = start_qgis(env)
        status = run_cases(CASES, args.k, "velmora-qgis-cases-", env, workers=1)
        plugin.unload()
        app.exitQgis()
        return status
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
