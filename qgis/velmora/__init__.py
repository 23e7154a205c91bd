"""The plugin: it adds the Processing provider `velmora` while it is loaded."""
from qgis.core import QgsApplication


class VelmoraPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):
        # qgis_process calls this alone, the desktop initGui: once either way.
        if self.provider is not None:
            return
        from .provider import Provider
        self.provider = Provider()
        QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None


def classFactory(iface):
    return VelmoraPlugin(iface)
