// The one writer of the GDAL virtual raster over a converter output pair,
// shared by velmora-vrt and velmora-batch so both describe a pair the same
// way. It needs no GDAL, so velmora-vrt links none. The VRT is where the
// pair's encoding is told once (a 10 cm body carries its scale), so what
// reads the pair later opens its VRT rather than its header.
#pragma once

#include <filesystem>
#include <string>

#include "conversion/encoding.h"
#include "tools/common/status.h"

namespace vrt {

struct Request {
  std::filesystem::path given;  // STEM_H.hdr or STEM_H.bil
  std::filesystem::path out;    // empty: STEM_H.vrt beside the pair
  std::string srs = "EPSG:6668";
  // 16-bit bodies of 10 cm and of 1 m have identical headers, so only the
  // caller can say which one it has.
  Encoding encoding = Encoding::kUnknown;
  bool force = false;
};

// Reads the pair's header and writes the VRT (temporary file, then rename;
// an existing VRT is kept unless `force`): the VRT's path, or why nothing
// was written.
StatusOr<std::filesystem::path> Write(const Request& request);

}  // namespace vrt
