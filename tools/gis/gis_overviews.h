// A raster read into memory and given its overviews there, each level of
// each band a job of its own, side by side: much faster than the COG
// writer making them from a virtual raster.
#pragma once

#include <cstddef>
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
};

// Where the reading into memory ends in an output's share of the progress.
constexpr double kHeldShare = 0.3;

// Whether a raster of these cells is held in memory: up to the request's
// bound; a larger one streams through the COG writer.
bool Fits(long columns, long rows, int bands, GDALDataType type, const Request& r);

// Whether the first output read from `heights` streams: the GeoTIFF of its
// cells, or the Terrain-RGB's four bands of bytes when it is alone.
bool Streams(GDALDatasetH heights, const Request& r);

// `source` in memory with its overviews (`overviews` resampling) when it
// fits in the request's bound, else none; the reading is progress from
// `from` to `to`.
Held Ready(GDALDatasetH source, const char* overviews, double from, double to, const Request& r,
           const std::string& target, Messages& m);

}  // namespace gis
