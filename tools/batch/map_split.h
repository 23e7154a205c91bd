// Maps that split: a GeoTIFF or Terrain-RGB name may hold a field, {mesh1}
// for one file per first-level mesh or {mesh} for one per second-level mesh,
// each covering only the meshes (and grids) whose code it names. A name
// without a field is one file over everything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tools/common/status.h"

namespace split {

// How finely a name splits its map.
enum class Level { kNone, kMesh1, kMesh };

// The level of `name`: the finest field it holds. A field is refused when
// it is not one of {mesh1} and {mesh}, or when it lies in a folder's name
// rather than the file's (the maps of one name share their folder).
StatusOr<Level> LevelOf(const std::filesystem::path& name);

// `name` with each field replaced by the digits of `mesh` it stands for
// (six digits: a second-level code).
std::filesystem::path Expand(const std::filesystem::path& name, std::string_view mesh);

// The code of the group `mesh` falls in at `level`: its first four digits
// for kMesh1, all six for kMesh, none for kNone.
std::string GroupOf(std::string_view mesh, Level level);

// The second-level code of the square holding the point (degrees); empty
// outside the squares codes name.
std::string MeshAt(double latitude, double longitude);

// Whether `code` is six digits, as a pair's name begins.
bool IsMeshCode(std::string_view code);

}  // namespace split
