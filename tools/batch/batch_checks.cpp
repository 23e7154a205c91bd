/*
 * Judges a mesh folder before the converter runs and sorts out its outputs afterwards. Begin calls
 * ConverterTiles, TilesAreFiles and FolderCrs in that order, and the first failure ends the mesh.
 * OutputNames then gives a snapshot of the outputs already there, which NewPair and MoveUnfinished
 * search after the run to tell new files from old. Nothing is remembered here between calls, so
 * the caller must take the snapshot before the launch and pass it back still sorted. The listings
 * cover the folder's own entries, not its subfolders.
 */
#include "tools/batch/batch_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

#include "conversion/encoding.h"
#include "platform/ascii.h"
#include "tools/common/i18n.h"
#include "tools/common/regular_file.h"
#include "tools/prepare/manifest.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

constexpr std::string_view kDiagnosisPrefix = "velmora: ";
// A published tile's tuple list starts within its first few kilobytes.
constexpr size_t kHeadBytes = 65536;

// A file that cannot be read gives an empty string, which PublishedLayout then answers with false.
std::string Head(const fs::path& file) { return regular::Read(file, regular::Links::kFollow, kHeadBytes).value_or(""); }

// The converter reads elevations from <alti> lines; a published tile has
// them as "label,value" lines in its tuple list.
bool PublishedLayout(const fs::path& tile) {
  const std::string head = Head(tile);
  const size_t list = head.find("<gml:tupleList>");
  // <alti> is looked for only from the tuple list on. A head without a tuple list also counts as
  // not published.
  return list != std::string::npos && head.find("<alti>", list) == std::string::npos;
}

}  // namespace

// A folder with neither zips nor published tiles passes, even when it holds no tile at all; this
// looks for known wrong contents, not for a minimum of right ones.
Status ConverterTiles(const fs::path& folder) {
  size_t tiles = 0, zips = 0;
  std::string published;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from ec, which ends the loop: an entry whose type cannot be found is skipped and
    // the listing goes on.
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    if (AsciiEndsNoCase(name, ".zip")) ++zips;
    if (!AsciiEndsNoCase(name, ".xml")) continue;
    ++tiles;
    // One published tile is enough to refuse the folder, so no further heads are read once a name
    // is held.
    if (published.empty() && PublishedLayout(it->path())) published = name;
  }
  const std::string remedy =
      i18n::Fill(_("prepare them with velmora-prepare -o OUTDIR %1, then convert the mesh folders it makes (OUTDIR/*)"),
                 {folder.string()});
  // Tested before the zips, so a folder holding both is reported by the name of a published tile.
  if (!published.empty())
    return Status::Failed(i18n::Fill(_("the tiles are in the published layout (%1), which velmora does not read: %2"),
                                     {published, remedy}));
  // Zips make the folder a download whatever else it holds: an XML beside
  // them may be anything (a metadata file), and converting the folder as
  // it is would leave the zips unread.
  if (zips > 0)
    return Status::Failed(i18n::Fill(tiles == 0 ? _("the folder holds zip archives (%1), not tiles: %2")
                                                : _("the folder holds zip archives (%1): %2"),
                                     {std::to_string(zips), remedy}));
  return Status::Ok();
}

Status TilesAreFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    // is_regular_file follows links, so a link to a regular tile passes and a dangling one is
    // refused. Folders named *.xml are let through.
    if (AsciiEndsNoCase(name, ".xml") && !it->is_regular_file(ignored) && !it->is_directory(ignored))
      return Status::Failed(
          i18n::Fill(_("%1 is not a regular file, and velmora reads every *.xml of its folder"), {name}));
  }
  return Status::Ok();
}

StatusOr<int> FolderCrs(const fs::path& folder) {
  const fs::path manifest = folder / prepare::kManifestName;
  const StatusOr<std::string> text = regular::Read(manifest, regular::Links::kRefuse);
  if (!text.ok()) {
    // Only a missing manifest means the default. Any other failure, such as one of permission, is
    // reported, since the tiles might name another system.
    if (text.status.err == ENOENT) return crs::kJgd2011;
    return Status::Failed(i18n::Fill(_("cannot read %1: %2"), {manifest.string(), text.why()}));
  }
  const prepare::ParsedManifest parsed = prepare::ParseManifest(*text);
  std::string firstName, firstTile;
  int epsg = 0;
  for (const prepare::ManifestLine& line : parsed.lines) {
    if (parsed.broken != 0 && parsed.broken < line.number) break;
    const std::optional<int> code = crs::EpsgOfSrsName(line.srsName);
    if (!code)
      return Status::Failed(
          i18n::Fill(_("tile %1 names the coordinate system %2, which is not one of JGD2011, JGD2024 or JGD2000"),
                     {line.file, line.srsName}));
    // Codes are compared, not names, so different names that stand for one code are not a mix. An
    // epsg of 0 means no line has been taken yet.
    if (epsg != 0 && *code != epsg)
      return Status::Failed(i18n::Fill(_("the tiles name two coordinate systems: %1 (%2) and %3 (%4)"),
                                       {firstName, firstTile, line.srsName, line.file}));
    // The comma puts both assignments under the if; they keep the first tile for the message about
    // a mix.
    if (epsg == 0) firstName = line.srsName, firstTile = line.file;
    epsg = *code;
  }
  if (parsed.broken != 0)
    return Status::Failed(i18n::Fill(_("%1 line %2 is not FILE, SQUARE, PRODUCT, DATE, SRSNAME"),
                                     {manifest.string(), std::to_string(parsed.broken)}));
  // A manifest without any lines leaves epsg at 0 and gets the same default as no manifest.
  return epsg != 0 ? epsg : crs::kJgd2011;
}

std::vector<std::string> DiagnosisLines(const std::string& stderrText) {
  std::vector<std::string> lines;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) {
    // getline removes only the newline, so a line ended by CRLF would otherwise keep its '\r' in
    // the reason shown to the user.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, kDiagnosisPrefix.size(), kDiagnosisPrefix) == 0) lines.push_back(line);
  }
  return lines;
}

bool HasElevation(std::string_view cells, Encoding encoding) {
  if (encoding == Encoding::kFloatMetres) {
    // Steps by whole cells of four bytes, or two in the loop below, and ignores a shorter rest.
    // Empty input therefore gives false. memcpy is used because the view need not be aligned for
    // the cell's type.
    for (size_t i = 0; i + sizeof(float) <= cells.size(); i += sizeof(float)) {
      float v;
      std::memcpy(&v, cells.data() + i, sizeof v);
      if (v != static_cast<float>(NoDataValue)) return true;
    }
    return false;
  }
  for (size_t i = 0; i + sizeof(int16_t) <= cells.size(); i += sizeof(int16_t)) {
    int16_t v;
    std::memcpy(&v, cells.data() + i, sizeof v);
    if (v != NoDataValue) return true;
  }
  return false;
}

std::vector<std::string> OutputNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(BodyFileSuffix) || name.ends_with(HeaderFileSuffix)) names.push_back(name);
  }
  // Directory order is unspecified, and the binary searches in NewPair and MoveUnfinished need a
  // sorted list.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Outputs> NewPair(const fs::path& folder, const std::vector<std::string>& before) {
  for (const std::string& name : OutputNames(folder)) {
    if (!name.ends_with(HeaderFileSuffix) || std::binary_search(before.begin(), before.end(), name)) continue;
    // For a new "a_H.hdr" the stem is "a", giving the body "a_H.bil" and the VRT "a_H.vrt". The
    // VRT's path is only named here and need not exist.
    const std::string stem = name.substr(0, name.size() - std::string_view(HeaderFileSuffix).size());
    const fs::path body = folder / (stem + BodyFileSuffix);
    std::error_code ec;
    // symlink_status does not follow links, so a link under the body's name makes no pair and the
    // search goes on to the next new header.
    if (fs::is_regular_file(fs::symlink_status(body, ec)))
      return Outputs{body, folder / name, folder / (stem + "_H.vrt")};
  }
  return std::nullopt;
}

std::vector<std::string> MoveUnfinished(const fs::path& folder, const std::vector<std::string>& before) {
  std::vector<std::string> moved;
  for (const std::string& name : OutputNames(folder)) {
    if (std::binary_search(before.begin(), before.end(), name)) continue;
    const fs::path from = folder / name;
    const fs::path to = folder / (name + kPartialSuffix);
    // rename(2) moves a link itself, never what it points to.
    if (::rename(from.c_str(), to.c_str()) == 0) moved.push_back(name);
  }
  return moved;
}

}  // namespace batch
