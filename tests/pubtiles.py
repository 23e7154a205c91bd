#!/usr/bin/env python3
"""Tiles in the published GML layout, for the tests and the bench.

As a module: `tile(...)` gives the bytes of one tile and `terrain(...)` the
tuples of a square; as a program it writes a whole second-level mesh:

    pubtiles.py --out DIR [--mesh 5339-45] [--squares 00,01,...] [--seed N]
"""
import argparse
import math
import os
import random
import sys

TYPES = {
    "DEM5A": "5mメッシュ（標高）",
    "DEM5B": "5mメッシュ（数値地形）",
    "DEM5C": "5mメッシュ（数値地形）",
    "DEM10A": "10mメッシュ（標高）",
    "DEM10B": "10mメッシュ（標高）",
    "DEM1A": "1mメッシュ（標高）",
}
COLUMNS, ROWS = 225, 150
CELLS = COLUMNS * ROWS
NO_DATA = "-9999."


def name(mesh, product="DEM5A", date="20161001"):
    """FG-GML-5339-45-00-DEM5A-20161001.xml for mesh 53394500."""
    return "FG-GML-%s-%s-%s-%s-%s.xml" % (mesh[:4], mesh[4:6], mesh[6:8], product, date)


def corners(mesh):
    """South-west and north-east corners (lat, lon) of a third-level square,
    or of a second-level one for a 6-digit code."""
    lat = int(mesh[0:2]) / 1.5 + int(mesh[4]) * 5 / 60
    lon = int(mesh[2:4]) + 100 + int(mesh[5]) * 7.5 / 60
    if len(mesh) == 6:
        return (lat, lon), (lat + 5 / 60, lon + 7.5 / 60)
    lat += int(mesh[6]) * 30 / 3600
    lon += int(mesh[7]) * 45 / 3600
    return (lat, lon), (lat + 30 / 3600, lon + 45 / 3600)


def terrain(mesh, seed=1, count=CELLS, start=(0, 0)):
    """Tuples (label, value text) of a square, in file order from the start
    point: smooth hills over the whole second-level mesh (so neighbouring
    tiles meet), sea where they fall below 0 m, some inland water and
    missing cells."""
    rnd = random.Random(seed)
    waves = [(rnd.uniform(0.002, 0.02), rnd.uniform(0.002, 0.02), rnd.uniform(0, 6.3), rnd.uniform(60, 260))
             for _ in range(6)]
    top = (9 - int(mesh[6])) * ROWS
    left = int(mesh[7]) * COLUMNS
    out = []
    first = start[1] * COLUMNS + start[0]
    for k in range(first, first + count):
        row, col = top + k // COLUMNS, left + k % COLUMNS
        h = 300.0 + sum(a * math.sin(fx * col + fy * row + ph) for fx, fy, ph, a in waves)
        r = rnd.random()
        if h < 0:
            out.append(("海水面", NO_DATA))
        elif r < 0.004:
            out.append(("内水面", NO_DATA))
        elif r < 0.006:
            out.append(("データなし", NO_DATA))
        else:
            out.append(("その他" if r < 0.01 else "地表面", "%.2f" % h))
    return out


def tile(mesh, tuples, start=(0, 0), product="DEM5A", srs="jgd2011", eol="\r\n", encoding="UTF-8",
         grid=(224, 149), order="+x-y", cut=None, envelope=None):
    """The bytes of one published tile. `cut` keeps only that many bytes;
    `envelope` ((s, w), (n, e)) replaces the square the mesh code names."""
    (s, w), (n, e) = envelope or corners(mesh)
    head = [
        '<?xml version="1.0" encoding="%s"?>' % encoding,
        '<Dataset xsi:schemaLocation="http://fgd.gsi.go.jp/spec/2008/FGD_GMLSchema FGD_GMLSchema.xsd" '
        'xmlns:gml="http://www.opengis.net/gml/3.2" xmlns="http://fgd.gsi.go.jp/spec/2008/FGD_GMLSchema" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xlink="http://www.w3.org/1999/xlink" '
        'gml:id="Dataset1">',
        "<description>基盤地図情報メタデータ ID=fmdid:15-3101</description>",
        '<DEM gml:id="DEM001">',
        "<fid>fgoid:10-00100-15-60101-%s</fid>" % mesh,
        '<lfSpanFr gml:id="DEM001-1"><gml:timePosition>2016-10-01</gml:timePosition></lfSpanFr>',
        '<devDate gml:id="DEM001-2"><gml:timePosition>2016-10-01</gml:timePosition></devDate>',
        "<orgGILvl>0</orgGILvl>",
        "<orgMDId>H23G0061</orgMDId>",
        "<type>%s</type>" % TYPES[product],
        "<mesh>%s</mesh>" % mesh,
        '<coverage gml:id="DEM001-3">',
        "<gml:boundedBy>",
        '<gml:Envelope srsName="fguuid:%s.bl">' % srs,
        "<gml:lowerCorner>%.9f %.9f</gml:lowerCorner>" % (s, w),
        "<gml:upperCorner>%.9f %.9f</gml:upperCorner>" % (n, e),
        "</gml:Envelope>",
        "</gml:boundedBy>",
        "<gml:gridDomain>",
        '<gml:Grid gml:id="DEM001-4" dimension="2">',
        "<gml:limits>",
        "<gml:GridEnvelope>",
        "<gml:low>0 0</gml:low>",
        "<gml:high>%d %d</gml:high>" % grid,
        "</gml:GridEnvelope>",
        "</gml:limits>",
        "<gml:axisLabels>x y</gml:axisLabels>",
        "</gml:Grid>",
        "</gml:gridDomain>",
        "<gml:rangeSet>",
        "<gml:DataBlock>",
        '<gml:rangeParameters><gml:QuantityList uom="DEM構成点"></gml:QuantityList></gml:rangeParameters>',
        "<gml:tupleList>",
    ]
    tail = [
        "</gml:tupleList>",
        "</gml:DataBlock>",
        "</gml:rangeSet>",
        "<gml:coverageFunction>",
        "<gml:GridFunction>",
        '<gml:sequenceRule order="%s">Linear</gml:sequenceRule>' % order,
        "<gml:startPoint>%d %d</gml:startPoint>" % start,
        "</gml:GridFunction>",
        "</gml:coverageFunction>",
        "</coverage>",
        "</DEM>",
        "</Dataset>",
    ]
    lines = head + ["%s,%s" % t for t in tuples] + tail
    codec = "cp932" if encoding.lower() in ("shift_jis", "sjis", "cp932") else encoding
    data = (eol.join(lines) + eol).encode(codec)
    return data[:cut] if cut is not None else data


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mesh", default="5339-45")
    ap.add_argument("--squares", default="all")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    first, second = a.mesh.split("-")
    squares = ["%d%d" % (r, c) for r in range(10) for c in range(10)] if a.squares == "all" else a.squares.split(",")
    os.makedirs(a.out, exist_ok=True)
    for sq in squares:
        mesh = first + second + sq
        with open(os.path.join(a.out, name(mesh)), "wb") as f:
            f.write(tile(mesh, terrain(mesh, a.seed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
