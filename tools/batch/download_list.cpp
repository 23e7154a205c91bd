/*
 * Works out from names, file status and zip directories which downloads each mesh depends on.
 * ListDownloads hands the inputs one by one to a single Lister, and files found in a folder take
 * the same path as files named directly. MeshOfName turns a name into a mesh code; a name that
 * gives none clears keyed, since that file could add to any mesh. The lists by mesh are sorted and
 * rid of duplicates after the last input.
 */
#include "tools/batch/download_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>

#include "platform/ascii.h"
#include "tools/prepare/tile_sources.h"
#include "tools/prepare/zip_reader.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

bool Digits(const std::string& s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

std::string BaseName(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct Lister {
  DownloadList list;
  // Points at a set local to the loop in ListDownloads, so it has to be set for each input before
  // File or Folder runs.
  std::set<std::string>* meshesOfInput = nullptr;

  // The meshes of one file: its own name's, or for a zip its entries'.
  void File(const fs::path& path) {
    struct stat st {};
    Download d;
    d.path = fs::absolute(path).lexically_normal().string();
    // "?" stays only in a refused download, so its record differs from the one made once the same
    // zip can be opened.
    d.crcs = "?";
    const std::string name = path.filename().string();
    // One the prepare that follows refuses whole adds no tile: it is its
    // name's mesh's, so that mesh is prepared again once it changes.
    const auto refused = [&] {
      const std::string mesh = MeshOfName(name);
      if (mesh.empty()) return Unkeyed(d);
      list.byMesh[mesh].push_back(d);
      list.ofFile[path.string()].push_back(mesh);
      meshesOfInput->insert(mesh);
    };
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
    d.size = static_cast<uint64_t>(st.st_size);
    d.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::set<std::string> meshes;
    if (AsciiEndsNoCase(name, ".xml")) {
      d.crcs = "-";
      meshes.insert(MeshOfName(name));
    } else {
      const StatusOr<zipread::Archive> archive = zipread::Open(path);
      if (!archive.ok()) return refused();
      d.crcs.clear();
      for (const zipread::Entry& e : zipread::Entries(*archive)) {
        if (e.folder) continue;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(e.crc));
        d.crcs += (d.crcs.empty() ? "" : ",") + std::string(hex);
        // A zip inside the zip is not opened: its name gives the mesh, and its CRC stands for its
        // contents.
        if (AsciiEndsNoCase(e.name, ".xml") || AsciiEndsNoCase(e.name, ".zip"))
          meshes.insert(MeshOfName(BaseName(e.name)));
      }
    }
    // One entry without a mesh makes the zip unkeyed, yet it is still listed under the meshes its
    // other entries name.
    if (meshes.count("")) Unkeyed(d);
    for (const std::string& m : meshes)
      if (!m.empty()) {
        list.byMesh[m].push_back(d);
        list.ofFile[path.string()].push_back(m);
        meshesOfInput->insert(m);
      }
  }

  void Unkeyed(const Download& d) {
    list.keyed = false;
    list.unkeyed.push_back(d);
  }

  void Folder(const fs::path& folder, const fs::path& skip) {
    const sources::FolderInputs held = sources::SearchFolder(folder, skip);
    for (const fs::path& p : held.inputs) File(p);
    if (held.error) list.keyed = false;
  }
};

}  // namespace

// "FG-GML-5339-45-DEM5A.zip" gives "5339" + "45" = "533945"; with "-DEM10B" in place of "-DEM5A"
// it gives "". The length is tested before name[11] is read.
std::string MeshOfName(const std::string& name) {
  // FG-GML-dddd-dd-, and a 5 m product after it.
  if (name.compare(0, 7, "FG-GML-") != 0 || !Digits(name, 7, 4) || name.size() < 15 || name[11] != '-' ||
      !Digits(name, 12, 2) || name[14] != '-' || name.find("-DEM5", 14) == std::string::npos)
    return "";
  return name.substr(7, 4) + name.substr(12, 2);
}

DownloadList ListDownloads(const std::vector<std::string>& inputs, const fs::path& skip) {
  Lister l;
  for (const std::string& input : inputs) {
    std::set<std::string> meshes;
    l.meshesOfInput = &meshes;
    std::error_code ec;
    // A path that does not exist is no directory either, so it goes to File, where stat fails and
    // it is refused.
    if (fs::is_directory(input, ec))
      l.Folder(input, skip);
    else
      l.File(input);
    l.list.ofInput.emplace_back(meshes.begin(), meshes.end());
  }
  for (auto& [mesh, downloads] : l.list.byMesh) {
    // Sorting by path puts a file reached through two inputs side by side, as unique only drops
    // equal neighbours.
    std::sort(downloads.begin(), downloads.end(), [](const Download& a, const Download& b) { return a.path < b.path; });
    downloads.erase(std::unique(downloads.begin(), downloads.end()), downloads.end());
  }
  return l.list;
}

}  // namespace batch
