// The outputs written: Cloud Optimized GeoTIFFs through GDALTranslate, each
// to a temporary of its own, and Terrain-RGB's four derived bands.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tools/common/output_file.h"
#include "tools/gis/gis_gdal.h"
#include "tools/gis/gis_overviews.h"

namespace gis {

// An output in progress: its temporary, and GDAL's side files beside it
// (their names begin with the temporary's).
struct Pending {
  std::filesystem::path target;
  output::Temp temp;
  Pending(std::filesystem::path t, output::Temp&& made) : target(std::move(t)), temp(std::move(made)) {}
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (!temp.path) return;
    const std::filesystem::path t(temp.name());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(t.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string(), base = t.filename().string();
      if (n.size() > base.size() && n.compare(0, base.size(), base) == 0) std::filesystem::remove(it->path(), ec);
    }
  }
};

// An output begun: its temporary in the target's folder.
Pending Start(const std::filesystem::path& target);

// `source` as a COG at the temporary; from `held` when that holds it in
// memory already, else `held` holds it now when it fits, for a caller that
// reads the same cells again; within what `beside` bytes held already
// leave of the request's memory.
void Cog(GDALDatasetH source, Held& held, Pending& out, const char* overviews, double from, double to, const Request& r,
         Messages& m, long beside = 0);

// Four bands made from the heights as they are read.
Dataset TerrainRgb(GDALDatasetH heights, Encoding encoding);

// The Terrain-RGB of `heights` as a COG at the temporary, made from the
// GeoTIFF's cells when `held` holds them.
void TerrainCog(GDALDatasetH heights, const Held& held, Pending& out, const char* overviews, double from, double to,
                const Request& r, Messages& m);

}  // namespace gis
