#include "tools/gis_place.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace gis {

namespace {

// Cell sizes come from envelopes written to a few decimals: sizes that
// agree to this share are one resolution.
constexpr double kSameSize = 1e-6;
// A block lies on the merged cells when its corner is this close (in
// cells) to a cell corner.
constexpr double kOnCell = 0.01;
// GDAL's raster sizes are ints.
constexpr long kMostCells = INT_MAX;

std::string Seconds(double degrees) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g\"", degrees * 3600);
  return buf;
}

std::string Resolution(const Block& b) {
  const std::string cells = Seconds(b.xdim) + " x " + Seconds(b.ydim);
  return b.nominal.empty() ? cells + " cells" : b.nominal + " cells (" + cells + ")";
}

bool SameSize(double a, double b) { return std::fabs(a - b) <= kSameSize * std::max(a, b); }

// `offset` cells from the merged corner, when it is a whole number of them.
std::optional<long> Whole(double offset) {
  const double near = std::nearbyint(offset);
  if (std::fabs(offset - near) > kOnCell || std::fabs(near) > kMostCells) return std::nullopt;
  return static_cast<long>(near);
}

}  // namespace

std::optional<Placement> Place(const std::vector<Block>& blocks, std::string& why) {
  if (blocks.empty()) {
    why = "no raster to merge";
    return std::nullopt;
  }
  const Block& first = blocks.front();
  for (const Block& b : blocks) {
    if (b.columns <= 0 || b.rows <= 0 || !(b.xdim > 0) || !(b.ydim > 0) || !std::isfinite(b.west) ||
        !std::isfinite(b.north)) {
      why = b.name + " has no cells to place";
      return std::nullopt;
    }
    if (b.epsg != first.epsg) {
      why = "cannot merge two coordinate systems into one output: " + first.name +
            " is in EPSG:" + std::to_string(first.epsg) + ", " + b.name + " in EPSG:" + std::to_string(b.epsg);
      return std::nullopt;
    }
    if (!SameSize(b.xdim, first.xdim) || !SameSize(b.ydim, first.ydim)) {
      why = "cannot merge two resolutions into one output: " + first.name + " has " + Resolution(first) + ", " +
            b.name + " " + Resolution(b);
      return std::nullopt;
    }
  }
  Placement p;
  double west = first.west, north = first.north;
  for (const Block& b : blocks) {
    west = std::min(west, b.west);
    north = std::max(north, b.north);
  }
  long columns = 0, rows = 0;
  for (const Block& b : blocks) {
    const auto c = Whole((b.west - west) / first.xdim);
    const auto r = Whole((north - b.north) / first.ydim);
    if (!c || !r) {
      why = b.name + " does not lie on the cells of " + first.name + " (its corner is off by part of a cell)";
      return std::nullopt;
    }
    p.column.push_back(*c);
    p.row.push_back(*r);
    columns = std::max(columns, *c + b.columns);
    rows = std::max(rows, *r + b.rows);
  }
  if (columns > kMostCells || rows > kMostCells) {
    why = "the merged raster would be " + std::to_string(columns) + " by " + std::to_string(rows) +
          " cells, more than one raster can hold";
    return std::nullopt;
  }
  // Two blocks on one cell would leave it to the order of the list; sweep
  // the blocks from west to east to find any that share cells.
  std::vector<size_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p.column[a] < p.column[b]; });
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t a = order[i];
    for (size_t j = i + 1; j < order.size() && p.column[order[j]] < p.column[a] + blocks[a].columns; ++j) {
      const size_t b = order[j];
      if (p.row[b] < p.row[a] + blocks[a].rows && p.row[a] < p.row[b] + blocks[b].rows) {
        const size_t one = std::min(a, b), other = std::max(a, b);
        why = blocks[one].name + " and " + blocks[other].name + " cover the same cells";
        return std::nullopt;
      }
    }
  }
  p.columns = columns;
  p.rows = rows;
  const double t[6] = {west, first.xdim, 0, north, 0, -first.ydim};
  std::copy(std::begin(t), std::end(t), p.transform);
  return p;
}

}  // namespace gis
