// Where each input of a merged raster lies in it. Every input is a block of
// whole cells; the merged raster is the smallest one holding them all, and
// it holds one cell size and one coordinate system, so each block lands on
// whole cells of it or the merge is refused. Sizes and distances are counted
// in whole steps of 0.0001", the finest any tile's cells are measured in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/status.h"

namespace gis {

// One input as placement sees it.
struct Block {
  std::string name;     // how messages name it
  std::string nominal;  // its resolution as people name it: "5 m", "10 m"
  int epsg = 0;
  long columns = 0, rows = 0;
  double west = 0, north = 0;  // outer corner of the north-west cell, degrees
  double xdim = 0, ydim = 0;   // cell size, degrees, both positive
};

struct Placement {
  long columns = 0, rows = 0;
  double transform[6] = {};       // GDAL's geotransform of the merged raster
  std::vector<long> column, row;  // each block's first cell in it
};

// Whether blocks may lie on the same cells.
enum class Claims {
  kOnce,        // refused: which one a cell shows would be left to the order of the list
  kLastListed,  // the last listed shows, as GDAL paints a VRT's sources in order
};

// The merged raster of `blocks`, or why there is none: no block, cells not
// a whole number of steps, two resolutions, two coordinate systems, a block
// off the others' cells, two blocks on one cell unless `claims` allows it.
StatusOr<Placement> Place(const std::vector<Block>& blocks, Claims claims = Claims::kOnce);

// The indices of `blocks` in sets of one coordinate system and one cell
// size, in the order each set first appears: what a reprojection to one
// system merges after placing each set alone.
std::vector<std::vector<size_t>> Kinds(const std::vector<Block>& blocks);

}  // namespace gis
