// The inputs as rasters: each pair through its VRT, each grid over its
// cells, and all of them in one virtual raster, each block on its whole
// cells; reprojected when the request asks (gis_warp).
#pragma once

#include <vector>

#include "tools/gis/gis_gdal.h"
#include "tools/gis/gis_place.h"

namespace gis {

// An input as a raster of its own, and as placement sees it.
struct Source {
  std::vector<int16_t> cells;  // a grid's 16-bit cells, under the dataset
  std::shared_ptr<const spill::Cells> spilled;  // or in a temporary file, under it
  Dataset dataset;
  Block block;
  Encoding encoding = Encoding::kUnknown;  // the cells it holds
};

// A converter pair through its VRT, checked to be one whole mesh square of
// the converter's cells in one of its encodings, in an EPSG system.
Source PairSource(const Pair& pair);

// A grid's cells as the output's type, in a raster over memory or, for a
// spilled grid, over a temporary file.
Source GridSource(const Grid& g, Encoding encoding);

// Every input in one virtual raster, each at its own cells.
Dataset Mosaic(const std::vector<const Source*>& sources, const Placement& p, Encoding encoding,
               const std::string& wkt);

// Every input as one raster of heights. Declared so that each dataset is
// closed before those it reads.
struct Inputs {
  std::vector<Source> sources;
  Dataset mosaic;
  // Of inputs in several systems or cell sizes: each set's mosaic and its
  // warp, closed last first.
  struct Layers {
    std::vector<Dataset> each;
    Layers() = default;
    Layers(Layers&&) = default;
    Layers& operator=(Layers&& o) noexcept {
      Close();
      each = std::move(o.each);
      return *this;
    }
    ~Layers() { Close(); }
    void Close() {
      while (!each.empty()) each.pop_back();
    }
  } layers;
  Dataset warped;
  GDALDatasetH Heights() const { return warped ? warped.get() : mosaic.get(); }
};

// Refuses an output of more cells than the request allows: written, it
// would take hours and more memory and disk than the machine has. `what`
// is marked where it is named and looked up here.
void Bounded(long columns, long rows, const char* what, const Request& r);

// The request's inputs read, merged and, when asked, reprojected.
Inputs Read(const Request& r, Messages& m);

}  // namespace gis
