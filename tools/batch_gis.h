// The GIS outputs of a batch (a merged GeoTIFF, Terrain-RGB, in the tiles'
// coordinate system or another) over every good mesh of the run and the
// grids of other resolutions that its downloads held.
#pragma once

#include <filesystem>
#include <future>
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

// What a writer begun early is given once the meshes are converted.
struct GisWork {
  Encoding encoding = Encoding::kUnknown;
  const std::vector<Mesh>* meshes = nullptr;  // the caller's, until the writing ends
  std::vector<prepare::GridTile> grids;
};

// The outputs written by WriteGis on a thread of their own, begun before the
// meshes are converted: while the converter runs, the thread loads GDAL's
// drivers and the coordinate systems (gis::Prepare, whose gain stays with
// the thread that made it), then waits for its work. It takes no signal.
struct GisWriter {
  // Declared before `work`, so that a writer left without work is told (a
  // broken promise) before its thread is waited for.
  std::future<GisResult> written;
  std::promise<GisWork> work;
};

// Begins `writer` for `asked`, loading the coordinate systems `epsg`. When no
// thread can be made, FinishGis writes on the caller's.
void StartGis(GisWriter& writer, const GisOutputs& asked, const std::vector<int>& epsg);

// Gives `writer` its work and waits for what it wrote.
GisResult FinishGis(GisWriter& writer, const GisOutputs& asked, GisWork&& work);

}  // namespace batch
