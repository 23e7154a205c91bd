// The GIS outputs of a batch (a merged GeoTIFF, Terrain-RGB, in the tiles'
// coordinate system or another) over every good mesh of the run and the
// grids of other resolutions that its downloads held.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/batch_mesh.h"
#include "tools/gis.h"
#include "tools/prepare_run.h"

namespace batch {

struct GisOutputs {
  std::filesystem::path geotiff, terrainRgb;  // empty: not asked for
  int crs = 0;
  gis::Resampling resampling = gis::Resampling::kBilinear;
  bool Asked() const { return !geotiff.empty() || !terrainRgb.empty(); }
};

struct GisResult {
  bool ok = false;
  std::string line;   // for the summary: what was written, or why nothing was
  int stoppedBy = 0;  // the signal that stopped the writing, if one did
};

// Writes the outputs over the good meshes and `grids`, drawing progress on
// standard error (a bar on a terminal). A SIGINT, SIGTERM or SIGHUP pending
// stops the writing, and nothing is written then.
GisResult WriteGis(const GisOutputs& asked, Encoding encoding, const std::vector<Mesh>& meshes,
                   std::vector<prepare::GridTile>&& grids);

}  // namespace batch
