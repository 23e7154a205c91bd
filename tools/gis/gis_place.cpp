#include "tools/gis/gis_place.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "tools/common/crs.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_square.h"

namespace gis {

namespace {

// The cells of every tile are a whole number of the finest step, 0.0001";
// placement is counted in those steps, so that blocks any distance apart
// land on whole cells exactly, not on a cell size worked out from an
// envelope's decimals and multiplied by the distance.
constexpr double kStepsPerDegree = 3600 / mesh::kCellStepSeconds;
// An envelope's nine decimals carry about a twentieth of a step.
constexpr double kOnStep = 0.05;
// GDAL's raster sizes are ints.
constexpr long kMostCells = INT_MAX;

std::optional<long> Steps(double degrees);

// A cell size in seconds, to its whole 0.0001" when it is a whole number of
// them, so that two sizes that differ never read the same.
std::string Seconds(double degrees) {
  char buf[40];
  if (const std::optional<long> steps = Steps(degrees)) {
    std::snprintf(buf, sizeof buf, "%ld.%04ld", *steps / 10000, *steps % 10000);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "\"";
  }
  std::snprintf(buf, sizeof buf, "%.10g\"", degrees * 3600);
  return buf;
}

std::string Resolution(const Block& b) {
  const std::string x = Seconds(b.xdim), y = Seconds(b.ydim);
  return b.nominal.empty() ? i18n::Fill(_("%1 x %2 cells"), {x, y})
                           : i18n::Fill(_("%1 cells (%2 x %3)"), {b.nominal, x, y});
}

// `degrees` as a whole number of steps, when it is one.
std::optional<long> Steps(double degrees) {
  const double steps = degrees * kStepsPerDegree;
  const double near = std::nearbyint(steps);
  if (!(std::fabs(steps - near) <= kOnStep) || std::fabs(near) > 1e15) return std::nullopt;
  return static_cast<long>(near);
}

// `offset` degrees from the merged corner as whole cells of `cell` steps,
// when it is a whole number of them.
std::optional<long> Whole(double offset, long cell) {
  const std::optional<long> steps = Steps(offset);
  if (!steps || *steps % cell != 0 || *steps / cell > kMostCells) return std::nullopt;
  return *steps / cell;
}

}  // namespace

StatusOr<Placement> Place(const std::vector<Block>& blocks, Claims claims) {
  if (blocks.empty()) {
    return Status::Failed(_("no raster to merge"));
  }
  const Block& first = blocks.front();
  for (const Block& b : blocks) {
    if (b.columns <= 0 || b.rows <= 0 || !(b.xdim > 0) || !(b.ydim > 0) || !std::isfinite(b.west) ||
        !std::isfinite(b.north)) {
      return Status::Failed(i18n::Fill(_("%1 has no cells to place"), {b.name}));
    }
    if (b.epsg != first.epsg) {
      return Status::Failed(
          i18n::Fill(_("cannot merge two coordinate systems into one output: %1 is in %2, %3 in %4; give --crs "
                       "EPSG:N to reproject every input to one"),
                     {first.name, crs::EpsgName(first.epsg), b.name, crs::EpsgName(b.epsg)}));
    }
    const std::optional<long> x = Steps(b.xdim), y = Steps(b.ydim);
    if (!x || !y || *x < 1 || *y < 1) {
      return Status::Failed(i18n::Fill(_("%1: its cells of %2 x %3 are not a whole number of 0.0001\""),
                                       {b.name, Seconds(b.xdim), Seconds(b.ydim)}));
    }
    if (*x != *Steps(first.xdim) || *y != *Steps(first.ydim)) {
      return Status::Failed(
          i18n::Fill(_("cannot merge two resolutions into one output: %1 has %2, %3 %4; give --crs EPSG:N to "
                       "merge them at the finer one, or write one output per resolution"),
                     {first.name, Resolution(first), b.name, Resolution(b)}));
    }
  }
  Placement p;
  double west = first.west, north = first.north;
  // The blocks whose corners set the raster's: a block off the cells is told
  // against one of them that is not itself.
  const Block *westmost = &first, *northmost = &first;
  for (const Block& b : blocks) {
    if (b.west < west) westmost = &b;
    if (b.north > north) northmost = &b;
    west = std::min(west, b.west);
    north = std::max(north, b.north);
  }
  const long xSteps = *Steps(first.xdim), ySteps = *Steps(first.ydim);
  long columns = 0, rows = 0;
  for (const Block& b : blocks) {
    const auto c = Whole(b.west - west, xSteps);
    const auto r = Whole(north - b.north, ySteps);
    if (!c || !r) {
      const Block* other = &b != &first ? &first : !c ? westmost : northmost;
      if (other == &b) other = westmost != &b ? westmost : northmost;
      return Status::Failed(i18n::Fill(_("%1 does not lie on the cells of %2 (its corner is off by part of a cell)"),
                                       {b.name, other->name}));
    }
    p.column.push_back(*c);
    p.row.push_back(*r);
    columns = std::max(columns, *c + b.columns);
    rows = std::max(rows, *r + b.rows);
  }
  if (columns > kMostCells || rows > kMostCells) {
    return Status::Failed(i18n::Fill(_("the merged raster would be %1 by %2 cells, more than one raster can hold"),
                                     {std::to_string(columns), std::to_string(rows)}));
  }
  // Two blocks on one cell would leave it to the order of the list; sweep
  // the blocks from west to east to find any that share cells.
  std::vector<size_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p.column[a] < p.column[b]; });
  for (size_t i = 0; claims == Claims::kOnce && i < order.size(); ++i) {
    const size_t a = order[i];
    for (size_t j = i + 1; j < order.size() && p.column[order[j]] < p.column[a] + blocks[a].columns; ++j) {
      const size_t b = order[j];
      if (p.row[b] < p.row[a] + blocks[a].rows && p.row[a] < p.row[b] + blocks[b].rows) {
        const size_t one = std::min(a, b), other = std::max(a, b);
        return Status::Failed(i18n::Fill(_("%1 and %2 cover the same cells"), {blocks[one].name, blocks[other].name}));
      }
    }
  }
  p.columns = columns;
  p.rows = rows;
  const double t[6] = {west, xSteps / kStepsPerDegree, 0, north, 0, -ySteps / kStepsPerDegree};
  std::copy(std::begin(t), std::end(t), p.transform);
  return p;
}

std::vector<std::vector<size_t>> Kinds(const std::vector<Block>& blocks) {
  std::vector<std::vector<size_t>> kinds;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const auto same = [&](const std::vector<size_t>& k) {
      const Block& a = blocks[k.front()];
      const auto one = [](double u, double v) {
        const std::optional<long> su = Steps(u), sv = Steps(v);
        return su && sv ? *su == *sv : u == v;
      };
      return a.epsg == b.epsg && one(a.xdim, b.xdim) && one(a.ydim, b.ydim);
    };
    const auto k = std::find_if(kinds.begin(), kinds.end(), same);
    if (k == kinds.end())
      kinds.push_back({i});
    else
      k->push_back(i);
  }
  return kinds;
}

}  // namespace gis
