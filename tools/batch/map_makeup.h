// What a map was made from, kept beside it (NAME.velmora), so that a later
// batch whose map would be made from the same leaves it as it is: the
// output's kind and options, each pair by its mesh code and the digest of
// its folder's record (which holds the digests of the pair itself), each
// grid by its place and the digest of its cells, and the map file as it was
// left (size, modification time, inode), so a map replaced or touched since
// is written again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/gis/gis.h"

namespace makeup {

inline constexpr const char* kSuffix = ".velmora";

// FILE.tif.velmora beside FILE.tif.
std::filesystem::path SidecarOf(const std::filesystem::path& map);

// The makeup of a map under `options` (a line each, as the caller words
// them) from `pairs` and `grids`, to which the caller adds the output's
// kind; none when a pair's record or a grid's cells
// cannot be read (the map is then always written).
std::optional<std::string> Of(const std::vector<std::string>& options, const std::vector<gis::Pair>& pairs,
                              const std::vector<gis::Grid>& grids);

// True when `map` is a regular file and its sidecar says it was made as
// `makeup` says and left as it is now.
bool UpToDate(const std::filesystem::path& map, const std::string& makeup);

// What lies at the sidecar's name when it is not a sidecar (so that writing
// the map would lose it); none when nothing or a sidecar is there.
std::optional<std::string> NotASidecar(const std::filesystem::path& map);

// After `map` is written: its makeup (and the file as it is now) into the
// sidecar, through a temporary; with none, the sidecar is removed, since it
// no longer tells the truth. The reason when that cannot be done.
std::optional<std::string> Keep(const std::filesystem::path& map, const std::optional<std::string>& makeup);

}  // namespace makeup
