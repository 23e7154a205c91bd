// The ground a regional mesh code names (JIS X 0410): 4 digits a first-level
// square (40' by 1 degree), 6 a second-level one (5' by 7.5'), 8 a
// third-level one (30" by 45"). Latitudes and longitudes in degrees.
#pragma once

#include <optional>
#include <string_view>

namespace mesh {

// First-level squares span longitude 100 to 180 degrees (digits 00 to 79)
// and latitude 0 to 66.67 degrees (00 to 99).
constexpr long kFirstLevelColumns = 80;

// The finest step a grid's cells are measured in, in arc-seconds: a grid
// divides its envelope evenly when its cells are a whole number of them
// (0.4" for 10 m tiles, 0.2" for 5 m ones).
constexpr double kCellStepSeconds = 1e-4;

// Why a code of digits names no square, for messages: marked for the
// catalogue, looked up where it is shown.
extern const char* const kNoSquare;

struct Square {
  double south = 0, west = 0, north = 0, east = 0;
  double height = 0, width = 0;  // exact to the last bit, unlike north - south
};

// The square of a 4, 6 or 8 digit code; none when the text is not one (a
// second-level digit above 7 names no square, nor a first-level code east
// of 180 degrees).
std::optional<Square> SquareOf(std::string_view code);

}  // namespace mesh
