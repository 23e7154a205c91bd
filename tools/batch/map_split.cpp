/*
 * Lets one output name stand for many files by means of fields in braces. LevelOf checks the name
 * and tells how finely it splits, MeshAt gives the code for a point, GroupOf cuts a code down to
 * the part that meshes of one file share, and Expand puts the digits into the name. Expand leaves
 * unknown fields as they are, so LevelOf has to accept the name first.
 */
#include "tools/batch/map_split.h"

#include <cmath>

#include "tools/common/i18n.h"
#include "tools/common/mesh_square.h"

namespace fs = std::filesystem;

namespace split {
namespace {

constexpr std::string_view kMesh1Field = "{mesh1}", kMeshField = "{mesh}";

// Each "{...}" of `text` in turn, told to `each` with its place.
template <typename F>
void Fields(std::string_view text, F each) {
  // The next search starts just after the opening brace, so "{a{mesh}" tells both "{a{mesh}" and
  // "{mesh}". A brace that is never closed ends the scan and stays plain text.
  for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    const size_t end = text.find('}', at);
    if (end == std::string_view::npos) return;
    each(text.substr(at, end - at + 1));
  }
}

}  // namespace

StatusOr<Level> LevelOf(const fs::path& name) {
  for (const fs::path& part : name.parent_path()) {
    const std::string folder = part.string();
    if (folder.find(kMesh1Field) != std::string::npos || folder.find(kMeshField) != std::string::npos)
      return Status::Failed(
          i18n::Fill(_("'%1': {mesh1} and {mesh} go in the file's name, not a folder's"), {name.string()}));
  }
  Level level = Level::kNone;
  std::string unknown;
  // The fields are views into a temporary string that lives until this call ends, so unknown keeps
  // a copy.
  Fields(name.filename().string(), [&](std::string_view field) {
    if (field == kMeshField)
      level = Level::kMesh;
    else if (field == kMesh1Field)
      level = level == Level::kMesh ? level : Level::kMesh1;
    else if (unknown.empty())
      unknown = field;
  });
  if (!unknown.empty())
    return Status::Failed(
        i18n::Fill(_("'%1': %2 is not a field (a name splits by {mesh1} or {mesh})"), {name.string(), unknown}));
  return level;
}

fs::path Expand(const fs::path& name, std::string_view mesh) {
  std::string file = name.filename().string();
  for (const auto& [field, digits] : {std::pair{kMesh1Field, mesh.substr(0, 4)}, std::pair{kMeshField, mesh}})
    for (size_t at = file.find(field); at != std::string::npos; at = file.find(field, at + digits.size()))
      file.replace(at, field.size(), digits);
  return name.parent_path() / file;
}

std::string GroupOf(std::string_view mesh, Level level) {
  switch (level) {
    case Level::kMesh1:
      return std::string(mesh.substr(0, 4));
    case Level::kMesh:
      return std::string(mesh);
    default:
      return {};
  }
}

// Latitude 35.7 and longitude 139.7 give rows 428.4 and columns 317.6; row 428 splits into 53 and
// 4, column 317 into 39 and 5, hence "533945".
std::string MeshAt(double latitude, double longitude) {
  // A first-level square is 40' of latitude by 1 degree of longitude, cut
  // eight by eight into second-level ones.
  const double rows = latitude * 1.5 * 8, columns = (longitude - 100) * 8;
  // Written as a negated range so that NaN is turned away too. The limit of 800 keeps row / 8 and
  // column / 8 within two digits.
  if (!(rows >= 0 && rows < 800 && columns >= 0 && columns < 800)) return {};
  const long row = static_cast<long>(std::floor(rows)), column = static_cast<long>(std::floor(columns));
  const auto two = [](long n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
  };
  const std::string text = two(row / 8) + two(column / 8) + std::to_string(row % 8) + std::to_string(column % 8);
  return text.size() == 6 && mesh::SquareOf(text) ? text : std::string();
}

// Only the shape is tested: "999999" passes whether or not a square has that code.
bool IsMeshCode(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace split
