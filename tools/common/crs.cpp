/*
 * Looks srsNames up in a small fixed table by exact, case-sensitive match.
 */
#include "tools/common/crs.h"

#include <array>

namespace crs {

namespace {

// srsName views a string literal, so an entry owns no text of its own.
struct Known {
  std::string_view srsName;
  int epsg;
};

constexpr std::array<Known, 3> kKnown{{
    {"fguuid:jgd2011.bl", kJgd2011},
    {"fguuid:jgd2024.bl", kJgd2011},
    {"fguuid:jgd2000.bl", kJgd2000},
}};

}  // namespace

std::optional<int> EpsgOfSrsName(std::string_view srsName) {
  for (const Known& k : kKnown)
    if (k.srsName == srsName) return k.epsg;
  return std::nullopt;
}

std::string EpsgName(int epsg) { return "EPSG:" + std::to_string(epsg); }

}  // namespace crs
