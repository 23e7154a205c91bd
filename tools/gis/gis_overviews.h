// A raster read into memory and given its overviews there, each level of
// each band a job of its own, side by side: much faster than the COG
// writer making them from a virtual raster.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/gis/gis_gdal.h"

namespace gis {

// A raster read into memory: its bands one after another in one block of
// cells, under a MEM dataset with the source's place and tags. The dataset
// is closed before the cells are freed.
struct Held {
  std::unique_ptr<std::byte[]> cells;
  Dataset dataset;
  long bytes = 0;  // the cells' and their overviews'
};

// A thread's own way to a raster's cells (GDAL's datasets are read by one
// thread at a time): `over` reads them, from `under` when it stands on
// another; closed in that order.
struct Reader {
  Dataset under, over;
};

// A MEM dataset over the cells of band `band` of `held`, with its no-data,
// for a thread that reads them beside others.
Dataset View(const Held& held, int band);

// Where the reading into memory ends in an output's share of the progress.
constexpr double kHeldShare = 0.3;

// Whether a raster of these cells is held in memory: its cells and
// overviews, with room for the writer's threads, up to the request's bound
// less `beside` bytes held already; a larger one streams through the COG
// writer.
bool Fits(long columns, long rows, int bands, GDALDataType type, const Request& r, long beside = 0);

// Whether the first output read from `heights` streams: the GeoTIFF of its
// cells, or the Terrain-RGB's four bands of bytes beside the heights when
// it is alone.
bool Streams(GDALDatasetH heights, const Request& r);

// `source` in memory as it is, with no overviews, when it fits in the
// request's bound, else none; the reading is progress from `from` to `to`.
Held Cells(GDALDatasetH source, double from, double to, const Request& r, const std::string& target, Messages& m);

// `source` in memory with its overviews (`overviews` resampling) when it
// fits in the request's bound, else none; the reading is progress from
// `from` to `to`. With `open`, whose readers read what `source` reads row
// for row, strips of its rows are read side by side on the run's threads.
// It fits beside the `beside` bytes held already.
Held Ready(GDALDatasetH source, const char* overviews, double from, double to, const Request& r,
           const std::string& target, Messages& m, const std::function<Reader()>& open = {}, long beside = 0);

}  // namespace gis
