// The options of how tiles are prepared, the same in every program that
// prepares them (velmora-prepare, velmora-batch): their long forms, given
// option values from one of the program's choosing on, and taking one.
#pragma once

#include <getopt.h>

#include <iterator>
#include <vector>

#include "tools/prepare/prepare_run.h"

namespace prepare {

struct TileOption {
  const char* name;
  bool Options::*flag;
};
inline constexpr TileOption kTileOptions[] = {{"fill", &Options::fill}, {"sea-zero", &Options::seaZero}};

inline void AddTileOptions(std::vector<option>& longs, int first) {
  for (const TileOption& t : kTileOptions)
    longs.push_back({t.name, no_argument, nullptr, first + static_cast<int>(&t - kTileOptions)});
}

// Whether getopt_long's answer c is one of them; its flag is set then.
inline bool TakeTileOption(int c, int first, Options& o) {
  if (c < first || c >= first + static_cast<int>(std::size(kTileOptions))) return false;
  o.*(kTileOptions[c - first].flag) = true;
  return true;
}

}  // namespace prepare
