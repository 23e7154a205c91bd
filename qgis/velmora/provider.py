"""The Processing provider `velmora`."""
from qgis.core import QgsProcessingProvider

from . import translation
from .algorithm import DownloadsToGeoTiff


class Provider(QgsProcessingProvider):
    def load(self):
        translation.install()
        return super().load()

    def id(self):
        return "velmora"

    def name(self):
        return "Velmora"

    def longName(self):
        return translation.tr("Velmora: 5 m elevation downloads")

    def supportedOutputRasterLayerExtensions(self):
        # velmora-batch writes GeoTIFF only.
        return ["tif"]

    def loadAlgorithms(self):
        self.addAlgorithm(DownloadsToGeoTiff())
