"""The one algorithm: downloads of the 5 m elevation tiles to a Cloud
Optimized GeoTIFF, by velmora-batch."""
import os
import shlex
import shutil
import tempfile

from qgis.core import (QgsHillshadeRenderer, QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingLayerPostProcessorInterface, QgsProcessingParameterBoolean,
                       QgsProcessingParameterCrs, QgsProcessingParameterEnum,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterMultipleLayers,
                       QgsProcessingParameterRasterDestination, QgsProcessingUtils, QgsSettings)
from qgis.PyQt import sip

from . import batch
from .translation import tr

PLUGIN_DIR = os.path.dirname(os.path.abspath(__file__))
# Where a user names the programs when neither a build tree beside the
# plugin nor PATH has them.
BATCH_SETTING = "velmora/batch"
CONVERTER_SETTING = "velmora/converter"

# The options' words as the batch takes them, in the order the enums list them.
ENCODINGS = [1, 2, 3]
RESAMPLINGS = ["nearest", "bilinear", "cubic"]


def encoding_names():
    return [tr("Float32, metres"), tr("Int16, 0.1 m"), tr("Int16, metres")]


def resampling_names():
    return [tr("Nearest neighbour"), tr("Bilinear"), tr("Cubic")]


# Metres of ground in a degree, along a meridian: the heights' unit over
# the cells' of a geographic grid, as a hillshade needs them.
METRES_PER_DEGREE = 111120.0


def shade_factor(crs):
    return 1.0 / METRES_PER_DEGREE if crs.isGeographic() else 1.0


class Elevations(QgsProcessingLayerPostProcessorInterface):
    """The output as it is added to the project: drawn as a hillshade, its
    heights in metres over cells in the layer's own units. QGIS applies the
    band's scale when it draws (encoding 2 reads as metres) and honours the
    file's no-data, so the sea never slopes down to -9999."""

    # The context owns a post-processor and deletes it once used, but the
    # Python side of it lives only while Python holds it: each is held here
    # until the context has deleted it.
    held = []

    @classmethod
    def create(cls):
        cls.held = [p for p in cls.held if not sip.isdeleted(p)]
        cls.held.append(cls())
        return cls.held[-1]

    def postProcessLayer(self, layer, context, feedback):
        provider = layer.dataProvider()
        if provider is None:
            return
        provider.setUseSourceNoDataValue(1, True)
        renderer = QgsHillshadeRenderer(provider, 1, 315.0, 45.0)
        renderer.setZFactor(shade_factor(layer.crs()))
        renderer.setMultiDirectional(True)
        layer.setRenderer(renderer)
        layer.triggerRepaint()


class DownloadsToGeoTiff(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    ENCODING = "ENCODING"
    CRS = "CRS"
    RESAMPLING = "RESAMPLING"
    SEA_ZERO = "SEA_ZERO"
    OUTPUT = "OUTPUT"
    TERRAIN_RGB = "TERRAIN_RGB"
    OUTDIR = "OUTDIR"

    def name(self):
        return "downloads_to_geotiff"

    def displayName(self):
        return tr("DEM downloads to GeoTIFF")

    def shortHelpString(self):
        return tr("Converts the 5 m elevation downloads (zip archives, bulk zips of zips, published tiles, "
                  "or folders holding them) into one Cloud Optimized GeoTIFF with velmora-batch. 10 m and 1 m "
                  "tiles go straight into the GeoTIFF. Each mesh is prepared and converted in the folder for "
                  "per-mesh results (a temporary one unless given); a run given the same folder again only "
                  "converts what changed. velmora-batch is found in the setting velmora/batch, beside the "
                  "plugin in a build tree, or on PATH.")

    def createInstance(self):
        return DownloadsToGeoTiff()

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterMultipleLayers(
            self.INPUT, tr("Downloads (zip archives, published tiles, folders)"), QgsProcessing.TypeFile))
        self.addParameter(QgsProcessingParameterEnum(
            self.ENCODING, tr("Encoding"), encoding_names(), defaultValue=0))
        self.addParameter(QgsProcessingParameterCrs(
            self.CRS, tr("Target coordinate system (the tiles' own when empty)"), optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            self.RESAMPLING, tr("Resampling, when reprojecting"), resampling_names(), defaultValue=1))
        self.addParameter(QgsProcessingParameterBoolean(
            self.SEA_ZERO, tr("Cells labelled sea are 0 m"), defaultValue=False))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.OUTPUT, tr("GeoTIFF (Cloud Optimized)")))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.TERRAIN_RGB, tr("Terrain-RGB"), optional=True, createByDefault=False))
        self.addParameter(QgsProcessingParameterFolderDestination(
            self.OUTDIR, tr("Folder for the per-mesh results"), optional=True, createByDefault=False))

    def processAlgorithm(self, parameters, context, feedback):
        inputs = self.parameterAsFileList(parameters, self.INPUT, context)
        if not inputs:
            raise QgsProcessingException(tr("No download given."))
        crs = self.parameterAsCrs(parameters, self.CRS, context)
        epsg = None
        if crs.isValid():
            epsg = crs.authid()
            if not epsg.upper().startswith("EPSG:"):
                raise QgsProcessingException(
                    tr("{0} has no EPSG code; velmora-batch reprojects to EPSG codes only.").format(crs.description()))
        geotiff = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        terrain_rgb = self.parameterAsOutputLayer(parameters, self.TERRAIN_RGB, context) or None
        outdir = self.parameterAsString(parameters, self.OUTDIR, context) or None

        settings = QgsSettings()
        try:
            program = batch.find_batch(settings.value(BATCH_SETTING, "", str), PLUGIN_DIR)
        except ValueError as e:
            raise QgsProcessingException(
                tr("The setting {0} names {1}, which is not a program.").format(BATCH_SETTING, e))
        if program is None:
            raise QgsProcessingException(
                tr("velmora-batch was not found: install velmora, or name the program in the setting {0}.")
                .format(BATCH_SETTING))
        try:
            converter = batch.find_converter(settings.value(CONVERTER_SETTING, "", str), program)
        except ValueError as e:
            raise QgsProcessingException(
                tr("The setting {0} names {1}, which is not a program.").format(CONVERTER_SETTING, e))

        scratch = None
        if outdir is None:
            scratch = tempfile.mkdtemp(prefix="velmora-meshes-", dir=QgsProcessingUtils.tempFolder())
            outdir = scratch
        argv = batch.command_line(program, converter, ENCODINGS[self.parameterAsEnum(parameters, self.ENCODING, context)],
                                  inputs, outdir, geotiff, terrain_rgb, epsg,
                                  RESAMPLINGS[self.parameterAsEnum(parameters, self.RESAMPLING, context)],
                                  self.parameterAsBool(parameters, self.SEA_ZERO, context))
        feedback.pushCommandInfo(shlex.join(argv))
        try:
            outcome = batch.run(argv, cancelled=feedback.isCanceled, progress=feedback.setProgress,
                                message=feedback.pushInfo)
        finally:
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)

        # A Cancel that came after the batch had ended well changes nothing.
        if outcome.cancelled and outcome.status != 0:
            raise QgsProcessingException(tr("Cancelled: velmora-batch was interrupted (status {0}).")
                                         .format(outcome.status))
        if outcome.status != 0:
            raise QgsProcessingException(
                tr("velmora-batch ended with status {0}:").format(outcome.status) + "\n" + "\n".join(outcome.lines))
        if not os.path.isfile(geotiff):
            raise QgsProcessingException(tr("velmora-batch ended well but wrote no {0}.").format(geotiff))
        feedback.setProgress(100)

        if context.willLoadLayerOnCompletion(geotiff):
            details = context.layerToLoadOnCompletionDetails(geotiff)
            details.setPostProcessor(Elevations.create())
        results = {self.OUTPUT: geotiff}
        if terrain_rgb:
            results[self.TERRAIN_RGB] = terrain_rgb
        if scratch is None:
            results[self.OUTDIR] = outdir
        return results
