// The GIS outputs of a run, through GDAL's library: a Cloud Optimized
// GeoTIFF of every input merged, and the same heights as Terrain-RGB, in the
// tiles' coordinate system or reprojected to another.
//
// Inputs are the converter's output pairs, each read through its VRT (each
// covering its whole second-level square, as its body does), and grids held
// in memory (tiles of other resolutions, placed by their envelope). One
// output holds one resolution and one coordinate system: inputs of several
// are merged only when reprojected, each to the target at the finest
// input's cells.
#pragma once

#include <gdal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/common/crs.h"
#include "tools/common/grid_spill.h"
#include "tools/common/status.h"

namespace gis {

// A converter output pair by the VRT written over it once it passed its
// checks: STEM_H.vrt, STEM the second-level mesh code. The VRT says the
// pair's cells (Float32 metres, Int16 with scale 0.1, Int16 metres: the
// encoding), its place and its coordinate system.
struct Pair {
  std::filesystem::path vrt;
  bool operator==(const Pair&) const = default;
};

struct Bounds {
  double south = 0, west = 0, north = 0, east = 0;  // degrees
};

// A grid of heights in metres, row-major from the north-west cell,
// -9999 where there is none: in memory, or spilled to a temporary file.
struct Grid {
  std::string name;     // how messages name it: the tile's file name
  std::string nominal;  // its resolution as people name it: "10 m"
  std::vector<float> values;
  std::shared_ptr<const spill::Cells> spilled;  // singles, when `values` is empty
  long columns = 0, rows = 0;
  Bounds bounds;  // outer edges of the outer cells: the tile's envelope
  int epsg = crs::kJgd2011;
};

enum class Resampling { kNearest, kBilinear, kCubic };

// The most cells an output may have unless told otherwise: a few times
// Japan's land in 5 m cells, and far below what a merge of meshes at its
// opposite ends asks for.
constexpr long kDefaultMaxCells = 4'000'000'000L;

// The memory the writing may hold unless told otherwise (velmora-batch's
// --memory): with the rest of a batch, under half a gigabyte.
constexpr long kDefaultMemoryBytes = 256L << 20;

// GDAL's block cache's share of a memory budget: the blocks of a row of a
// streamed output's tiles and of the sources beside them, at the default.
constexpr long CacheShare(long budgetBytes) { return budgetBytes / 8; }

struct Request {
  std::vector<Pair> pairs;
  std::vector<Grid> grids;
  // The GeoTIFF's cells, which every pair's VRT must hold too: Float32
  // metres (1), Int16 of 10 cm with scale 0.1 (2), Int16 metres (3).
  Encoding encoding = Encoding::kUnknown;
  std::filesystem::path geotiff;     // empty: none
  std::filesystem::path terrainRgb;  // empty: none
  // EPSG code to reproject to; 0, or the tiles' own when every input has
  // it and one cell size, keeps the cells as they are.
  int crs = 0;
  Resampling resampling = Resampling::kBilinear;
  int threads = 0;  // 0: every processor this process may run on
  // An output of more cells (the merge, or its reprojection) is refused
  // before anything is read; velmora-batch's --max-cells.
  long maxCells = kDefaultMaxCells;
  // GDAL's block cache while the request is written (the process has one):
  // what a streamed output and the sources read go through.
  long cacheBytes = CacheShare(kDefaultMemoryBytes);
  // An output raster whose cells and overviews fit in this, less what
  // else is held and the writer's threads, is made in memory before it is
  // written (much faster overviews); a larger one streams, and a warped
  // one is first written once to a temporary raster beside the outputs,
  // as large as its cells.
  long inMemoryBytes = kDefaultMemoryBytes - CacheShare(kDefaultMemoryBytes);
  // Told how far the writing is, from 0 to 1; returning FALSE stops it.
  GDALProgressFunc progress = nullptr;
  void* progressData = nullptr;
};

struct Result {
  Status status;  // why nothing was written
  std::vector<std::filesystem::path> written;
  std::vector<std::string> warnings;  // GDAL's, for the caller to show
};

// What Write does before it begins an output file, done ahead of it: the
// inputs read and merged (and reprojected), and the GeoTIFF's cells held in
// memory with their overviews. For a caller that knows its request before
// it may write, and expects the inputs to stay as they are until then.
struct Staged;
struct DropStaged {
  void operator()(Staged* s) const;
};
using StagedWork = std::unique_ptr<Staged, DropStaged>;

// The work of `request` ahead of its Write; none when it cannot be done
// ahead (Write then does it, and says why it fails) or the request has
// grids. Nothing is written.
StagedWork Stage(const Request& request);

// Writes the outputs asked for, each through a temporary renamed over the
// target once every output is complete; on failure none is written. Work
// `staged` for the same inputs, encoding, coordinate system and GeoTIFF is
// taken up where it ended; staged for other work, it is dropped unused.
Result Write(const Request& request, StagedWork staged = {});

// `r`'s cache and in-memory bound shared out of `budgetBytes`.
void Budget(Request& r, long budgetBytes);

// Loads GDAL's drivers and the coordinate systems of `epsg` as the outputs
// take them, for a caller with time to spare before its inputs exist. GDAL
// keeps what it learns of coordinate systems per thread, so a Write later on
// the same thread finds them ready; a code GDAL does not know is left for
// Write to refuse.
void Prepare(const std::vector<int>& epsg);

// One VRT at `out` over the pairs' VRTs, each on its whole cells as Write
// places them, no-data where none lies, each named relative to `out` so
// that a folder moved with its meshes still opens; written through a
// temporary renamed over `out`.
Status WriteMosaic(const std::filesystem::path& out, const std::vector<Pair>& pairs);

// One VRT at `out` over maps this library wrote (GeoTIFFs of one
// coordinate system and cell size), each where its transform puts it and
// named relative to `out`.
Status WriteMapMosaic(const std::filesystem::path& out, const std::vector<std::filesystem::path>& maps);

// "EPSG:6677" (any case of the prefix) as 6677; none for other text.
std::optional<int> ParseCrs(std::string_view text);

// "nearest", "bilinear" or "cubic".
std::optional<Resampling> ParseResampling(std::string_view text);

}  // namespace gis
