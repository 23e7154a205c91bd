"""The README's pictures of the plugin, taken in the real QGIS desktop:

    DOWNLOAD=FG-GML-5339-45-DEM5A.zip SHOTS=doc LANGUAGE_TAG=en QGIS_PLUGINPATH=build/qgis \\
      xvfb-run -s "-screen 0 1280x800x24" qgis --nologo --lang en --code qgis/screenshots.py

(Debian's xvfb, and for the Japanese dialog a Japanese font such as
fonts-ipafont-gothic; the tests need neither. The download here was the
whole synthetic mesh that tests/pubtiles.py writes, zipped.)

QGIS runs this file once it has started. It opens the algorithm's dialog
(QGIS 3.22 does not take files given to a dialog's list of files: the
downloads are the user's to pick there) and saves it as
SHOTS/qgis-dialog-LANGUAGE_TAG.png; for the tag en it also runs the
algorithm as the dialog's Run does (encoding 1, EPSG:6677), so that its
output is added drawn as a hillshade, and saves the window showing it as
SHOTS/qgis-hillshade.png. Then QGIS quits. The converter a build tree's
batch runs needs the user hive that `build/bin/velmora-setup --messages
build/lib/ --hive user` writes."""
import os
import tempfile

import processing
from qgis.core import QgsApplication, QgsProject
from qgis.PyQt.QtCore import QTimer
from qgis.utils import iface, loadPlugin, plugins, startPlugin

DOWNLOAD = os.path.abspath(os.environ["DOWNLOAD"])
SHOTS = os.path.abspath(os.environ["SHOTS"])
TAG = os.environ.get("LANGUAGE_TAG", "en")
WORK = tempfile.mkdtemp(prefix="velmora-shots-")


def step(fn, wait=1500):
    QTimer.singleShot(wait, fn)


def dialog():
    dlg = processing.createAlgorithmDialog("velmora:downloads_to_geotiff", {
        "ENCODING": 1, "CRS": "EPSG:6677", "RESAMPLING": 1,
        "OUTPUT": "/home/user/dem/5339-45.tif"})
    dlg.resize(900, 640)
    dlg.show()

    def shoot():
        dlg.grab().save(os.path.join(SHOTS, "qgis-dialog-%s.png" % TAG))
        dlg.close()
        step(hillshade if TAG == "en" else quit_qgis, 200)

    step(shoot)


def hillshade():
    # As the dialog's Run does: the output added to the project by the
    # algorithm's own post-processing, drawn as a hillshade.
    processing.runAndLoadResults("velmora:downloads_to_geotiff", {
        "INPUT": [DOWNLOAD], "ENCODING": 0, "CRS": "EPSG:6677", "OUTPUT": os.path.join(WORK, "5339-45.tif")})
    layer = next(iter(QgsProject.instance().mapLayers().values()))
    canvas = iface.mapCanvas()
    canvas.setExtent(layer.extent())
    canvas.refresh()

    def shoot():
        canvas.waitWhileRendering()
        iface.mainWindow().grab().save(os.path.join(SHOTS, "qgis-hillshade.png"))
        step(quit_qgis, 200)

    step(shoot, 3000)


def quit_qgis():
    QgsProject.instance().clear()
    QgsApplication.exit(0)


def start():
    if "velmora" not in plugins:
        loadPlugin("velmora")
        startPlugin("velmora")
    iface.mainWindow().resize(1280, 800)
    step(dialog)


step(start)
