#include "tools/gis/gis_cells.h"

#include <cpl_error.h>
#include <gdal.h>
#include <gdal_vrt.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/i18n.h"

namespace gis {

namespace {

// Below this a single holds a two-decimal height to better than 0.005 m,
// so no two such heights share one single.
constexpr double kExactMetres = 65536;

// The tenths of a height in metres, halves upwards. A height the
// converter read from a two-decimal text is the single nearest that text
// (the text's centimetres times 0.01, rounded once): its centimetres are
// found again exactly, and a half such as 233.15, whose single lies just
// below it, is rounded as the text says. Any other height (one of more
// decimals, a resampled one) is rounded as it is.
double TenthsOfMetres(double metres) {
  if (std::fabs(metres) < kExactMetres && static_cast<double>(static_cast<float>(metres)) == metres) {
    const double cm = std::nearbyint(metres * 100);
    if (static_cast<float>(cm * 0.01) == static_cast<float>(metres)) return std::floor((cm + 5) / 10);
  }
  return std::floor(metres * 10 + 0.5);
}

}  // namespace

std::optional<uint32_t> TerrainCode(double cell, int tenthsPerUnit) {
  const double rounded = tenthsPerUnit == 10 ? TenthsOfMetres(cell) : std::floor(cell * tenthsPerUnit + 0.5);
  const double tenths = rounded + kTerrainTenthsBelowZero;
  if (!(tenths >= 0 && tenths < kTerrainCodes)) return std::nullopt;
  return static_cast<uint32_t>(tenths);
}

namespace {

// One band of a block: the sources come as doubles (the band's source
// transfer type), one line at a time into bytes and on to GDAL's buffer.
template <int Channel, int TenthsPerUnit>
CPLErr TerrainBand(void** sources, int count, void* data, int columns, int rows, GDALDataType sourceType,
                   GDALDataType bufferType, int pixelSpace, int lineSpace) {
  if (count != 1 || sourceType != GDT_Float64) {
    CPLError(CE_Failure, CPLE_AppDefined, "Terrain-RGB: one source band of doubles expected");
    return CE_Failure;
  }
  const double* cells = static_cast<const double*>(sources[0]);
  std::vector<GByte> line(static_cast<size_t>(columns));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const double cell = cells[static_cast<size_t>(y) * columns + x];
      GByte byte = 0;
      if (cell != NoDataValue) {
        const std::optional<uint32_t> code = TerrainCode(cell, TenthsPerUnit);
        if (!code) {
          char height[32];
          std::snprintf(height, sizeof height, "%.1f", cell * TenthsPerUnit / 10);
          CPLError(CE_Failure, CPLE_AppDefined, "%s",
                   i18n::Fill(_("a height of %1 m is outside what Terrain-RGB holds (-10000 to 1667721.5 m)"), {height})
                       .c_str());
          return CE_Failure;
        }
        byte = Channel == 3 ? 255 : static_cast<GByte>(*code >> (8 * (2 - Channel)));
      }
      line[static_cast<size_t>(x)] = byte;
    }
    GDALCopyWords(line.data(), GDT_Byte, 1, static_cast<GByte*>(data) + static_cast<size_t>(lineSpace) * y, bufferType,
                  pixelSpace, columns);
  }
  return CE_None;
}

struct Function {
  const char* name;
  GDALDerivedPixelFunc run;
  int channel;
  int tenthsPerUnit;
};

constexpr Function kFunctions[] = {
    {"velmora-terrain-r-tenths", TerrainBand<0, 1>, 0, 1},   {"velmora-terrain-g-tenths", TerrainBand<1, 1>, 1, 1},
    {"velmora-terrain-b-tenths", TerrainBand<2, 1>, 2, 1},   {"velmora-terrain-a-tenths", TerrainBand<3, 1>, 3, 1},
    {"velmora-terrain-r-metres", TerrainBand<0, 10>, 0, 10}, {"velmora-terrain-g-metres", TerrainBand<1, 10>, 1, 10},
    {"velmora-terrain-b-metres", TerrainBand<2, 10>, 2, 10}, {"velmora-terrain-a-metres", TerrainBand<3, 10>, 3, 10},
};

}  // namespace

const char* TerrainPixelFunction(int channel, int tenthsPerUnit) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    for (const Function& f : kFunctions) GDALAddDerivedBandPixelFunc(f.name, f.run);
  });
  for (const Function& f : kFunctions)
    if (f.channel == channel && f.tenthsPerUnit == tenthsPerUnit) return f.name;
  return nullptr;
}

}  // namespace gis
