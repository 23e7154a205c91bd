// The merged inputs reprojected by GDAL's warper: checked first to keep the
// ground where it is in the target system, then warped into a virtual
// raster of it; inputs of several systems or cell sizes each warped alone
// onto one grid of the target and stacked.
#pragma once

#include <vector>

#include "tools/gis/gis_gdal.h"
#include "tools/gis/gis_read.h"

namespace gis {

// Refuses a reprojection that would not keep the ground as it is: some of
// it has no place in `target`, or comes back elsewhere, as ground past the
// target's own antimeridian does (the output would wrap round the world).
void Reprojectable(GDALDatasetH heights, int fromEpsg, int toEpsg, const Messages& m);

// `heights` warped into a virtual raster of the request's system.
Dataset Reprojected(GDALDatasetH heights, const Request& r, const Messages& m);

// Inputs of several systems or cell sizes, each set warped alone onto one
// grid of the target system at the finest set's cells, whole cells from the
// system's origin; stacked coarsest first (in `in.warped`), so that where
// sets overlap the finer one's cells win, and a set's no-data never hides
// another's heights.
void Merged(Inputs& in, const std::vector<std::vector<size_t>>& kinds, const Request& r, Messages& m);

// The warped `heights` written once into a tiled GeoTIFF at `at` and opened
// from there, for outputs that stream: a warped raster is warped anew at
// every read, and GDAL's COG writer reads its source twice (its overviews,
// then its cells), the Terrain-RGB once more. The cells and their tags are
// those of `heights`; the writing is progress from `from` to `to`.
Dataset WarpedOnce(GDALDatasetH heights, const std::string& at, double from, double to, const Request& r, Messages& m);

}  // namespace gis
