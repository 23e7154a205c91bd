// The one writer of GDAL virtual rasters over a converter output pair, shared
// by velmora-vrt and velmora-batch so both describe a pair the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrt {

// The converter's encodings; 16-bit bodies of 10 cm and of 1 m have identical
// headers, so only the caller can say which one it has.
enum class Encoding { kUnknown = 0, kFloatMetres = 1, kDecimetres = 2, kMetres = 3 };

struct Request {
  std::filesystem::path given;  // STEM_H.hdr or STEM_H.bil
  std::filesystem::path out;    // empty: STEM_H.vrt beside the pair
  std::string srs = "EPSG:6668";
  Encoding encoding = Encoding::kUnknown;
  bool force = false;
};

struct Result {
  std::optional<std::string> error;  // why nothing was written
  std::filesystem::path written;
};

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

// "1", "2" or "3"; kUnknown for anything else.
Encoding ParseEncoding(const std::string& text);

}  // namespace vrt
