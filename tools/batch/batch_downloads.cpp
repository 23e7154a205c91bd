#include "tools/batch/batch_downloads.h"

#include <system_error>

#include "platform/ascii.h"
#include "tools/batch/batch_checks.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

// A folder without a tile of its own but with folders inside: a download
// unpacked, whose tiles lie deeper.
bool OnlyFolders(const fs::path& folder) {
  bool folders = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && AsciiEndsNoCase(it->path().filename().string(), ".xml")) return false;
    if (it->is_directory(kind)) folders = true;
  }
  return folders;
}

// A folder of mesh folders: one of its folders has the list of tiles that
// prepare writes.
bool HoldsMeshFolders(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && fs::is_regular_file(it->path() / prepare::kManifestName, kind)) return true;
  }
  return false;
}

}  // namespace

Inputs SortInputs(const std::vector<std::string>& args) {
  Inputs in;
  for (const std::string& a : args) {
    std::error_code ec;
    const fs::file_status st = fs::status(a, ec);
    const bool download = fs::exists(st) && (!fs::is_directory(st) || !ConverterTiles(a).ok() || OnlyFolders(a));
    if (download && fs::is_directory(st) && OnlyFolders(a) && HoldsMeshFolders(a))
      in.parents.push_back(a);
    else if (download)
      in.downloads.push_back(a);
    else
      in.folders.emplace_back(a);
  }
  return in;
}

std::vector<fs::path> PreparedFolders(const prepare::Report& report) {
  std::vector<fs::path> out;
  for (const prepare::FolderReport& f : report.folders) out.push_back(f.folder);
  return out;
}

}  // namespace batch
