// The cells of the GIS outputs: Terrain-RGB's colour of a height (16-bit
// cells are made from metres by the converter's own rule, SixteenBitCode).
#pragma once

#include <cstdint>
#include <optional>

#include "conversion/encoding.h"

namespace gis {

// Terrain-RGB: height = -10000 + (R * 65536 + G * 256 + B) * 0.1.
constexpr long kTerrainTenthsBelowZero = 100000;  // -10000 m, as code 0
constexpr long kTerrainCodes = 1L << 24;

// The code of a height given in cells of `tenthsPerUnit` tenths (1 for a
// 10 cm cell, 10 for metres): the nearest tenth, halves upwards; a height
// in metres that is the single of a two-decimal text is rounded as that
// text, so 233.15 is 233.2 though its single is 233.149999. None when
// Terrain-RGB cannot hold it (or it is no number).
std::optional<uint32_t> TerrainCode(double cell, int tenthsPerUnit);

// GDAL's pixel functions that turn such cells into the four bands R, G, B
// and alpha (0 on no-data); registered once. The name of channel 0 to 3 for
// cells of `tenthsPerUnit` tenths.
const char* TerrainPixelFunction(int channel, int tenthsPerUnit);

}  // namespace gis
