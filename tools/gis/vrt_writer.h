// The one writer of GDAL virtual rasters over a converter output pair, shared
// by velmora-vrt and velmora-batch so both describe a pair the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conversion/encoding.h"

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

struct Result {
  std::optional<std::string> error;  // why nothing was written
  std::filesystem::path written;
};

// What a pair's header says about its body, checked against the encoding.
struct Layout {
  std::filesystem::path body;
  long rows = 0;
  long columns = 0;
  long skip = 0;       // bytes before the first cell
  long cellBytes = 0;  // 4 or 2
  bool bigEndian = false;
  const char* type = "";  // GDAL's name: "Float32" or "Int16"
  bool tenths = false;    // 16-bit cells of 10 cm
  // Outer corner of the north-west cell and the cell size, in degrees.
  double west = 0, north = 0, xdim = 0, ydim = 0;
};

// The layout of the pair named by its header or body; empty and `why` set
// when the header is missing, unreadable or not one this writer describes.
std::optional<Layout> ReadLayout(const std::filesystem::path& given, Encoding encoding, std::string& why);

// The VRT's text for `layout` in `srs`; `source` names the body, relative
// to the VRT's folder when `relative`, else as it stands.
std::string Text(const Layout& layout, const std::string& srs, const std::string& source, bool relative);

// Reads the pair's header and writes the VRT (temporary file, then rename;
// an existing VRT is kept unless `force`).
Result Write(const Request& request);

// One VRT over many meshes' VRTs, all of one encoding and coordinate
// system: the extent of them all, no-data where none lies, each source named
// relative to the mosaic. The error text when it cannot be written.
struct MosaicPart {
  std::filesystem::path vrt;     // the mesh's STEM_H.vrt
  std::filesystem::path header;  // its STEM_H.hdr, which places it
};
struct MosaicRequest {
  std::filesystem::path out;
  std::vector<MosaicPart> parts;
  std::string srs = "EPSG:6668";
  Encoding encoding = Encoding::kUnknown;
};
std::optional<std::string> WriteMosaic(const MosaicRequest& request);

}  // namespace vrt
