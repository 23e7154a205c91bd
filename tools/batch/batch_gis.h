// The GIS outputs of a batch (a merged GeoTIFF, Terrain-RGB, in the tiles'
// coordinate system or another) over every good mesh of the run and the
// grids of other resolutions that its downloads held: one file each, or,
// for a name with a field (map_split.h), one per first- or second-level
// mesh, written side by side. A map whose makeup (map_makeup.h) is what
// it was made from is not written again.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/batch/batch_mesh.h"
#include "tools/batch/map_split.h"
#include "tools/common/output_paths.h"
#include "tools/gis/gis.h"
#include "tools/prepare/prepare_run.h"

namespace batch {

struct GisOutputs {
  std::filesystem::path geotiff, terrainRgb;  // empty: not asked for
  int crs = 0;
  gis::Resampling resampling = gis::Resampling::kBilinear;
  long maxCells = gis::kDefaultMaxCells;
  long memoryBytes = gis::kDefaultMemoryBytes;  // what the writing may hold
  int threads = 0;  // the writer's threads: -j's, else every processor
  split::Level split = split::Level::kNone;  // both names' fields, which match
  bool force = false;                        // written even when up to date
  // What the names a field fills in are checked against: the other outputs
  // and the inputs, as given.
  std::vector<outputs::Named> others;
  std::vector<std::string> inputs;
  bool Asked() const { return !geotiff.empty() || !terrainRgb.empty(); }
};

struct GisResult {
  bool ok = false;
  std::vector<std::string> lines;  // for the summary: what was written, or why nothing was
  int stoppedBy = 0;               // the signal that stopped the writing, if one did
  // The GeoTIFFs a name with a field made, written now or up to date, for
  // a mosaic over them.
  std::vector<std::filesystem::path> geotiffs;
};

// Writes the outputs over the good meshes and `grids`, drawing progress on
// standard error (a bar on a terminal). A SIGINT, SIGTERM or SIGHUP pending
// stops the writing: no map is then left half written, though the split
// ones finished before stay. Work `staged` for the same meshes is taken up
// where it ended (one merged map only).
GisResult WriteGis(const GisOutputs& asked, Encoding encoding, const std::vector<Mesh>& meshes,
                   std::vector<prepare::GridTile>&& grids, gis::StagedWork staged = {});

// What a writer begun early is given once the meshes are converted.
struct GisWork {
  Encoding encoding = Encoding::kUnknown;
  const std::vector<Mesh>* meshes = nullptr;  // the caller's, until the writing ends
  std::vector<prepare::GridTile> grids;
};

// The pairs the writing will most likely take, told before the last
// mesh's record is made: the writer reads and merges them meanwhile.
struct GisForesight {
  Encoding encoding = Encoding::kUnknown;
  std::vector<gis::Pair> pairs;
};

// Between the batch and its writer's thread.
struct GisHandOver {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<GisForesight> foreseen;
  std::optional<GisWork> work;
  bool abandoned = false;  // the batch ended before its meshes were converted
};

// The outputs written by WriteGis on a thread of their own, begun before the
// meshes are converted: while the converter runs, the thread loads GDAL's
// drivers and the coordinate systems (gis::Prepare, whose gain stays with
// the thread that made it), then waits for its work, and stages it when
// foreseen. It takes no signal.
struct GisWriter {
  // Declared before `written`, whose end waits for the thread: the thread
  // never outlives what it reads.
  GisHandOver handOver;
  std::future<GisResult> written;
  GisWriter() = default;
  GisWriter(const GisWriter&) = delete;
  GisWriter& operator=(const GisWriter&) = delete;
  // A writer left without work is told, then waited for.
  ~GisWriter();
};

// Begins `writer` for `asked`, loading the coordinate systems `epsg`. When no
// thread can be made, FinishGis writes on the caller's.
void StartGis(GisWriter& writer, const GisOutputs& asked, const std::vector<int>& epsg);

// Tells `writer` the pairs it will most likely be given: the good meshes
// so far and `last`, whose pair has passed the checks before its record
// and has its `vrt`. Nothing when the writer has no thread.
void Foresee(GisWriter& writer, Encoding encoding, const std::vector<Mesh>& meshes, const Mesh& last,
             const std::filesystem::path& vrt);

// Gives `writer` its work and waits for what it wrote.
GisResult FinishGis(GisWriter& writer, const GisOutputs& asked, GisWork&& work);

}  // namespace batch
