"""The plugin's strings in the language QGIS runs in: velmora_<lang>.qm from
the i18n folder beside this file, English when there is none."""
import os

from qgis.core import QgsApplication
from qgis.PyQt.QtCore import QCoreApplication, QTranslator

CONTEXT = "velmora"
FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "i18n")

_installed = []


def tr(text):
    return QCoreApplication.translate(CONTEXT, text)


def qm_file(locale):
    """The translation for a locale name such as ja_JP or ja, or None."""
    for name in (locale, locale.split("_")[0]):
        path = os.path.join(FOLDER, "velmora_%s.qm" % name)
        if name and os.path.isfile(path):
            return path
    return None


def language():
    """The language QGIS shows: the one it was started in (--lang, or the
    one chosen in its options), else the locale's."""
    app = QgsApplication.instance()
    return (app.translation() if app is not None else "") or QgsApplication.locale() or ""


def install():
    """Loads the translation of QGIS's language, once per process."""
    if _installed:
        return
    path = qm_file(language())
    if path is None:
        return
    translator = QTranslator()
    if translator.load(path):
        QCoreApplication.installTranslator(translator)
        _installed.append(translator)
