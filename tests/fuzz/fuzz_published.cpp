// The reader of published tiles on any bytes, up to a whole tile (the seed
// corpus holds one, so inputs grow to that size): it refuses with a reason
// or gives a tile, never anything else. A 5 m tile it passes is one the
// converter reads as intended, and the prepared lines read back give the
// same cells as the parsed form, both as published and merged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/mesh_square.h"
#include "tools/prepare/published_tile.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Decimal(std::string_view v) {
  size_t i = v.size() && v[0] == '-' ? 1 : 0, digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  return digits > 0 && i == v.size() && v.size() <= published::kLongestValue;
}

// The cells of prepared lines, read the way the converter reads them: the
// start point from the line after the marker, then one cell per <alti> line.
std::vector<std::string_view> ReadBack(std::string_view lines) {
  std::vector<std::string_view> cells(static_cast<size_t>(published::kTileCells));
  const std::string_view marker = "<jps:startSequence>\r\n<gml:startPoint>";
  Check(lines.substr(0, marker.size()) == marker);
  lines.remove_prefix(marker.size());
  const size_t end = lines.find("</gml:startPoint>\r\n");
  Check(end != std::string_view::npos);
  const std::string point(lines.substr(0, end));
  long column = -1, row = -1;
  Check(std::sscanf(point.c_str(), "%ld %ld", &column, &row) == 2);
  Check(column >= 0 && column < published::kTileColumns && row >= 0 && row < published::kTileRows);
  lines.remove_prefix(end + 19);
  size_t k = static_cast<size_t>(row * published::kTileColumns + column);
  while (!lines.empty()) {
    const size_t eol = lines.find("\r\n");
    Check(eol != std::string_view::npos);
    const std::string_view line = lines.substr(0, eol);
    Check(line.size() >= 13 && line.substr(0, 6) == "<alti>" && line.substr(line.size() - 7) == "</alti>");
    const std::string_view value = line.substr(6, line.size() - 13);
    Check(Decimal(value));
    Check(k < cells.size());
    cells[k++] = value;
    lines.remove_prefix(eol + 2);
  }
  return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The name decides DEM5B against DEM5C only; one of each kind.
  const published::Parsed parsed = published::Parse(std::move(bytes), size % 2 ? "x-DEM5C.xml" : "x.xml");
  if (!parsed.tile.ok()) {
    Check(!parsed.tile.why().empty());
    return 0;
  }
  const published::GmlTile& t = *parsed.tile;
  for (const published::Tuple& tuple : t.tuples) Check(Decimal(tuple.value));
  if (!published::IsFiveMetre(t.product)) {
    // A grid taken holds every cell of its grid, the values from the start
    // point on, no-data elsewhere.
    published::Grid g;
    if (!published::GridOf(t, false, g, nullptr).ok()) return 0;
    Check(g.columns > 0 && g.rows > 0 && g.values.size() == static_cast<size_t>(g.columns * g.rows));
    Check(g.south < g.north && g.west < g.east);
    const size_t first = static_cast<size_t>(t.start[1] * g.columns + t.start[0]);
    Check(first + t.tuples.size() <= g.values.size());
    for (size_t k = 0; k < g.values.size(); ++k)
      if (k < first || k >= first + t.tuples.size()) Check(g.values[k] == published::kGridNoData);
    for (size_t k = 0; k < t.tuples.size(); ++k)
      Check(g.values[first + k] == static_cast<float>(std::strtod(std::string(t.tuples[k].value).c_str(), nullptr)));
    return 0;
  }
  if (!published::CheckFiveMetre(t).ok()) return 0;
  Check(mesh::SquareOf(t.mesh).has_value());
  const std::vector<std::string_view> cells = published::Cells(t);
  long seaCells = -1;
  Check(ReadBack(published::Lines(t, false, &seaCells)) == cells);
  Check(seaCells == 0);
  // Merged lines fill the gaps with no-data, which the converter's grid
  // holds there anyway.
  const std::string mergedLines = published::LinesOfCells(cells);
  const std::vector<std::string_view> merged = ReadBack(mergedLines);
  for (size_t k = 0; k < cells.size(); ++k) Check(merged[k] == cells[k] || (cells[k].empty() && merged[k] == "-9999."));
  return 0;
}
