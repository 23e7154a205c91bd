// Reading a tile in the published GML layout, and writing a 5 m tile again
// in the converter's line layout. The document is parsed as XML (so
// comments, CDATA and references mean what XML says, and only elements at
// their own paths in their own namespaces count); the tuple list, most of
// the file and one value per line, is split by a scanner of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/common/mesh_square.h"
#include "tools/common/status.h"

namespace published {

constexpr int kTileColumns = TileColumns;
constexpr int kTileRows = TileRows;
constexpr long kTileCells = static_cast<long>(kTileColumns) * kTileRows;

// The longest value text taken: the converter reads every such plain
// decimal into the published number.
constexpr size_t kLongestValue = 12;

// The products, 5 m ones first and best first: when two tiles cover one
// square, the lower rank wins.
enum class Product { kDem5A = 0, kDem5B = 1, kDem5C = 2, kDem10A, kDem10B, kDem1A };

bool IsFiveMetre(Product p);

// One tuple of the list: its label (地表面, 海水面, データなし, ...) and its
// value text, both views into the tile's own bytes.
struct Tuple {
  std::string_view label;
  std::string_view value;
};

// A published tile as parsed, of any product; checked only as far as its
// form goes (the numbers are numbers), so that any grid can be placed from
// it. The views point into `bytes`.
struct GmlTile {
  Product product = Product::kDem5A;
  std::string mesh;      // the <mesh> text, as written
  std::string srsName;   // of the coverage's envelope
  double lower[2] = {};  // latitude, longitude of the south-west corner
  double upper[2] = {};  // and of the north-east one
  long low[2] = {};      // grid envelope, x then y
  long high[2] = {};
  std::string order;  // the sequence rule's order, "+x-y" in every published tile
  long start[2] = {};
  std::vector<Tuple> tuples;
  std::string bytes;   // the document, parsed in place
  std::string joined;  // the tuple list when XML split it in pieces
};

struct Parsed {
  StatusOr<GmlTile> tile;  // or why there is none
  // The bytes are a whole XML document of another kind (a metadata file
  // beside the tiles of a download), not a tile cut or spoilt.
  bool otherDocument = false;
};

// `name` is the tile's file name (without folder); it tells DEM5B from DEM5C
// (and DEM10A from DEM10B), whose <type> is the same.
// The tuples are capped by the grid's cells, and those by kMostCells.
Parsed Parse(std::string bytes, std::string_view name);

// The most cells a grid may have: four times a tile of the finest product.
constexpr long kMostCells = long{1} << 22;

// How far an envelope may lie from its mesh code's square, in degrees.
constexpr double kEnvelopeSlack = 1e-6;

// A 5 m tile checked for the converter: its grid, order, start point and
// envelope, and value texts the converter reads exactly.
Status CheckFiveMetre(const GmlTile& tile);

// A tile of another resolution than the converter's (10 m, 1 m): not its
// input, but a grid of heights placed on the ground by its envelope.
struct Grid {
  std::vector<float> values;  // metres, row-major from the north-west cell, kGridNoData where none
  long columns = 0, rows = 0;
  double south = 0, west = 0, north = 0, east = 0;  // the envelope, degrees
};
constexpr float kGridNoData = NoDataValue;

// Cells are whole numbers of mesh::kCellStepSeconds.
using mesh::kCellStepSeconds;

// The coarsest cell a tile of a product other than 5 m may have, in
// arc-seconds: a 10 m cell is 0.4" and a 1 m one finer than a 5 m one's
// 0.2"; a coarser grid is no tile of its product.
double LargestCellSeconds(Product p);

// Checks a tile that is not 5 m and reads its cells into `grid`: the grid
// from <gml:low> 0 0 to <gml:high>, the values from the start point in the
// order +x-y, plain decimals, its cells no larger than its product's and
// its envelope on the globe. Its envelope must be the square its mesh
// code names whenever the code is one (6 or 8 digits, as 10 m tiles always
// carry); a 1 m tile whose code names none is placed by its envelope alone.
// `seaZero` writes cells labelled as sea as 0 (counted in `seaCells`).
Status GridOf(const GmlTile& tile, bool seaZero, Grid& grid, long* seaCells);

// The labels the options look at.
constexpr std::string_view kLabelNoData = "データなし";
constexpr std::string_view kLabelSea = "海水面";

// The value a 5 m tile gives each cell of its square in the converter's
// order, an empty view where it gives none.
std::vector<std::string_view> Cells(const GmlTile& tile);

// The converter's layout of a 5 m tile: the start lines, then one <alti>
// line per value, CR LF. Written as published (start point and all).
std::string Lines(const GmlTile& tile, bool seaZero, long* seaCells);

// The same for cells merged from several tiles: from the first cell with a
// value, a no-data text in the gaps.
std::string LinesOfCells(const std::vector<std::string_view>& cells);

// The published date in a tile name: its last run of eight digits, or "".
std::string DateOf(std::string_view name);

// The converter takes the mesh codes from fixed places of the name; the
// output keeps the input's name when those places agree with <mesh>, and is
// otherwise "FG-GML-<first>-<second>-<third>-" and the rest of the name.
std::string OutputName(std::string_view name, const std::string& mesh);

// The square a name places a tile on (its characters 16 and 17), or "".
std::string SquareOfName(std::string_view name);

const char* ProductName(Product p);
std::optional<Product> ProductOfName(std::string_view text);

}  // namespace published
