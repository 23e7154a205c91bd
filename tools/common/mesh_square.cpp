#include "tools/common/mesh_square.h"

#include "tools/common/i18n.h"

namespace mesh {

const char* const kNoSquare = N_("longitude digits 00 to 79, second-level digits 0 to 7");

std::optional<Square> SquareOf(std::string_view code) {
  if (code.size() != 4 && code.size() != 6 && code.size() != 8) return std::nullopt;
  int d[8] = {};
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return std::nullopt;
    d[i] = code[i] - '0';
  }
  // Counted in third-level steps from latitude 0 and longitude 100: 80 rows
  // of 30" per degree and a half of latitude, 80 columns of 45" per degree.
  long row = (d[0] * 10 + d[1]) * 80L, column = (d[2] * 10 + d[3]) * 80L;
  // Longitude digits of 80 and above would lie past 180 degrees, off the
  // ground the codes are drawn on; every latitude pair names a row.
  if (column >= kFirstLevelColumns * 80L) return std::nullopt;
  long rows = 80, columns = 80;
  if (code.size() >= 6) {
    if (d[4] > 7 || d[5] > 7) return std::nullopt;
    row += d[4] * 10L;
    column += d[5] * 10L;
    rows = columns = 10;
  }
  if (code.size() == 8) {
    row += d[6];
    column += d[7];
    rows = columns = 1;
  }
  // One division per edge, so squares that meet share their edge exactly.
  const auto lat = [](long r) { return r / 120.0; };
  const auto lon = [](long c) { return 100 + c / 80.0; };
  return Square{lat(row), lon(column), lat(row + rows), lon(column + columns), rows / 120.0, columns / 80.0};
}

}  // namespace mesh
