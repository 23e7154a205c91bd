// Reading a tile in the published GML layout and writing it again in the
// converter's line layout. The reader scans the known layout line by line
// (the tuple list is most of the file and one value per line), which keeps
// the whole step close to the cost of reading the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace published {

constexpr int kTileColumns = 225;
constexpr int kTileRows = 150;
constexpr long kTileCells = static_cast<long>(kTileColumns) * kTileRows;

// Which product a tile belongs to, best first: when two tiles cover one
// square, the lower rank wins.
enum class Product { kDem5A = 0, kDem5B = 1, kDem5C = 2 };

struct Tile {
  std::string mesh;  // 8 digits: first-level (4), second-level (2), third-level (2)
  Product product = Product::kDem5A;
  int startColumn = 0;
  int startRow = 0;
  long values = 0;
  // The tile in the converter's layout, CR LF lines: the start lines, then
  // one <alti> line per value.
  std::string startLines;
  std::unique_ptr<char[]> alti;  // not zeroed first: it is a tile's size
  size_t altiSize = 0;
};

struct Outcome {
  std::optional<Tile> tile;
  std::string refusal;  // why there is no tile
};

// `name` is the tile's file name (without folder); it tells DEM5B from DEM5C,
// whose <type> is the same.
Outcome Convert(std::string_view bytes, std::string_view name);

// The published date in a tile name: its last run of eight digits, or "".
std::string DateOf(std::string_view name);

// The converter takes the mesh codes from fixed places of the name; the
// output keeps the input's name when those places agree with <mesh>, and is
// otherwise "FG-GML-<first>-<second>-<third>-" and the rest of the name.
std::string OutputName(std::string_view name, const std::string& mesh);

const char* ProductName(Product p);

}  // namespace published
