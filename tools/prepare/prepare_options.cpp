/*
 * One table both registers the options and sets their flags, so an option's value is `first` plus
 * its table position and both calls need the same `first`.
 */
#include "tools/prepare/prepare_options.h"

#include <iterator>

#include "tools/common/i18n.h"

namespace prepare {
namespace {

struct TileOption {
  const char* name;
  bool Options::*flag;
  const char* help;  // marked N_()
};
constexpr TileOption kTileOptions[] = {
    {"fill", &Options::fill,
     N_("cells the chosen tile lacks come from the next tile\n"
        "of the same square")},
    {"sea-zero", &Options::seaZero, N_("cells labelled 海水面 (sea) are written as 0.00")},
};

}  // namespace

void AddTileOptions(std::vector<cli::Option>& table, int first) {
  for (const TileOption& t : kTileOptions)
    table.push_back({t.name, first + static_cast<int>(&t - kTileOptions), nullptr, t.help});
}

bool TakeTileOption(int c, int first, Options& o) {
  // With first = 256, 256 sets fill and 257 seaZero; 258 is left to the caller.
  if (c < first || c >= first + static_cast<int>(std::size(kTileOptions))) return false;
  o.*(kTileOptions[c - first].flag) = true;
  return true;
}

}  // namespace prepare
