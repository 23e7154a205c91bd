// What velmora-prepare does, as a library that velmora-batch links too:
// published tiles in, one folder per second-level mesh out, in the
// converter's line layout, at most one tile per third-level square across
// runs, and a small manifest of the tiles in each folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/common/grid_spill.h"
#include "tools/prepare/manifest.h"
#include "tools/prepare/published_tile.h"
#include "tools/prepare/tile_sources.h"

namespace prepare {

struct Options {
  std::filesystem::path out;
  std::vector<std::string> inputs;
  bool force = false;    // a new tile takes its square whatever is there
  bool fill = false;     // cells the chosen tile lacks come from the next tile of its square
  bool seaZero = false;  // cells labelled as sea are written as 0.00
  unsigned threads = 0;  // 0: as many as the cores the process may run on
  uint64_t memory = sources::kMemoryBudget;  // what the tiles being read may hold at once
  // Tiles of other resolutions (10 m, 1 m) are read into Report::grids
  // instead of refused: for a caller that writes them as rasters itself.
  bool grids = false;
  // A tile already in its folder, given again, is named in a note; the
  // batch, whose re-runs give every download again, only counts them.
  bool noteKept = true;
  // A mesh folder another run is writing is waited for (its holder named
  // through `say` as the wait begins), or with wait false refused.
  bool wait = true;
  std::function<void(const std::string&)> say;  // a line for standard error, at once
};

// A tile of another resolution, read and checked.
struct GridTile {
  std::string shown;  // the path, or ARCHIVE/ENTRY
  std::string name;   // the tile's file name
  published::Product product = published::Product::kDem10A;
  int epsg = 0;
  long sea = 0;  // sea cells written as 0
  published::Grid grid;  // its values moved to `cells`
  // The values, in a temporary file: a run may read any number of grids.
  std::shared_ptr<const spill::Cells> cells;
};

// One line for standard error: "WHAT: WHY".
struct Note {
  std::string what;
  std::string why;
};

struct FolderReport {
  std::filesystem::path folder;
  long written = 0;   // tiles of this run now in the folder
  long tiles = 0;     // tiles in the folder after the run
  long replaced = 0;  // tiles that lost their square, now in replaced/
  long kept = 0;      // tiles given again, already there and left as they were
  long filled = 0;    // cells taken from a second tile of the square
  long sea = 0;       // sea cells written as 0.00
};

constexpr int kExitTaken = 0;    // every input taken
constexpr int kExitRefused = 1;  // some refused, the others prepared
constexpr int kExitNothing = 3;  // nothing prepared

struct Report {
  std::vector<Note> notes;
  std::vector<FolderReport> folders;
  std::vector<GridTile> grids;       // in the order of the inputs
  // Files of the folders searched that are no tiles and not meant as any:
  // neither .xml nor .zip, or XML documents of another kind.
  std::vector<Note> skipped;
  long taken = 0;
  long refused = 0;
  int Status() const;
};

// Where tiles that lost their square go, out of the converter's sight.
constexpr std::string_view kReplacedFolder = "replaced";

// The tiles in a mesh folder: the manifest's lines for the *.xml files there,
// and what their names tell for those it lacks.
std::vector<ManifestLine> ReadManifest(const std::filesystem::path& folder);

Report Run(const Options& options);

}  // namespace prepare
