// The reader of published tiles on any bytes: it refuses with a reason or
// gives a tile, never anything else. A tile it gives is one the converter
// reads as intended: the marker and start lines first, a start point inside
// the grid, then exactly one well-formed <alti> line per value, no more
// values than fit after the start point, and every value a decimal number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/published_tile.h"

namespace {

bool Decimal(std::string_view v) {
  size_t i = 0, digits = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  return digits > 0 && i == v.size();
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The name decides DEM5B against DEM5C only; one of each kind.
  const published::Outcome outcome = published::Convert(bytes, size % 2 ? "x-DEM5C.xml" : "x.xml");
  if (!outcome.tile) {
    Check(!outcome.refusal.empty());
    return 0;
  }
  const published::Tile& t = *outcome.tile;
  Check(t.mesh.size() == 8);
  Check(t.startColumn >= 0 && t.startColumn < published::kTileColumns);
  Check(t.startRow >= 0 && t.startRow < published::kTileRows);
  Check(t.values >= 0 &&
        t.values <= published::kTileCells - (static_cast<long>(t.startRow) * published::kTileColumns + t.startColumn));
  Check(t.startLines == "<jps:startSequence>\r\n<gml:startPoint>" + std::to_string(t.startColumn) + " " +
                            std::to_string(t.startRow) + "</gml:startPoint>\r\n");
  std::string_view alti(t.alti.get(), t.altiSize);
  long lines = 0;
  while (!alti.empty()) {
    const size_t end = alti.find("\r\n");
    Check(end != std::string_view::npos);
    const std::string_view line = alti.substr(0, end);
    Check(line.substr(0, 6) == "<alti>" && line.size() >= 13 && line.substr(line.size() - 7) == "</alti>");
    Check(Decimal(line.substr(6, line.size() - 13)));
    alti.remove_prefix(end + 2);
    ++lines;
  }
  Check(lines == t.values);
  return 0;
}
