// The coordinate systems the published tiles name, and the EPSG codes the
// tools give them. JGD2024 kept JGD2011's horizontal coordinates, so both
// are EPSG:6668; JGD2000 is EPSG:4612. Any other name is not a system the
// tools can place a raster in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crs {

constexpr int kJgd2011 = 6668;
constexpr int kJgd2000 = 4612;

// The EPSG code of a tile's srsName ("fguuid:jgd2011.bl", ...), or none.
std::optional<int> EpsgOfSrsName(std::string_view srsName);

// "EPSG:6668", as GDAL takes a code and messages name it.
std::string EpsgName(int epsg);

}  // namespace crs
