#!/usr/bin/env python3
"""The kind of converter people use today for these downloads, as the peer
in the bench: published GML tiles (any resolution) straight into one merged
GeoTIFF, the tuple lists parsed with numpy, written by GDAL as a COG.

    numpy_peer.py OUT.tif TILE.xml...
"""
import re
import sys

import numpy as np
from osgeo import gdal

FIELD = {k: re.compile(p, re.S) for k, p in {
    "low": rb"<gml:lowerCorner>(\S+) (\S+)<", "high": rb"<gml:upperCorner>(\S+) (\S+)<",
    "grid": rb"<gml:high>(\d+) (\d+)<", "start": rb"<gml:startPoint>(\d+) (\d+)<",
    "tuples": rb"<gml:tupleList>(.*?)</gml:tupleList>"}.items()}


def read(path):
    data = open(path, "rb").read()
    f = {k: p.search(data).groups() for k, p in FIELD.items()}
    (s, w), (n, e) = map(float, f["low"]), map(float, f["high"])
    cols, rows = int(f["grid"][0]) + 1, int(f["grid"][1]) + 1
    values = np.array(re.findall(rb",([-0-9.]+)", f["tuples"][0]), dtype=np.float32)
    cells = np.full(cols * rows, -9999, dtype=np.float32)
    first = int(f["start"][1]) * cols + int(f["start"][0])
    cells[first:first + values.size] = values[:cols * rows - first]
    return (s, w, n, e), cells.reshape(rows, cols)


def main(out, paths):
    tiles = [read(p) for p in paths]
    res = ((tiles[0][0][3] - tiles[0][0][1]) / tiles[0][1].shape[1], (tiles[0][0][2] - tiles[0][0][0]) / tiles[0][1].shape[0])
    west, north = min(t[0][1] for t in tiles), max(t[0][2] for t in tiles)
    east, south = max(t[0][3] for t in tiles), min(t[0][0] for t in tiles)
    width, height = round((east - west) / res[0]), round((north - south) / res[1])
    grid = np.full((height, width), -9999, dtype=np.float32)
    for (s, w, n, e), cells in tiles:
        x, y = round((w - west) / res[0]), round((north - n) / res[1])
        grid[y:y + cells.shape[0], x:x + cells.shape[1]] = cells
    mem = gdal.GetDriverByName("MEM").Create("", width, height, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((west, res[0], 0, north, 0, -res[1]))
    mem.SetProjection("EPSG:6668")
    band = mem.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    band.WriteArray(grid)
    gdal.Translate(out, mem, format="COG", creationOptions=["COMPRESS=DEFLATE", "PREDICTOR=YES", "NUM_THREADS=ALL_CPUS"])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
