// What a mesh's conversion from downloads was made from, told without
// preparing anything: each download file (a zip, or a published tile, or
// either found in a folder named) with its size and modification time, and
// for a zip its entries' CRCs from the central directory. A mesh whose
// record lists the same downloads is up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace batch {

struct Download {
  std::string path;  // absolute
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  std::string crcs;  // a zip's entries' CRCs, hex, comma separated; "-" for a tile
  bool operator==(const Download&) const = default;
};

struct DownloadList {
  // By the second-level mesh their names place their tiles in, each list
  // sorted by path. A zip whose tiles lie in several meshes is in each.
  std::map<std::string, std::vector<Download>> byMesh;
  // Every tile's mesh is known from the names: false when a file or an entry
  // has a name that places it in no 5 m mesh (a 10 m tile, an archive of
  // another name, one that cannot be opened), which could then add to any
  // mesh, so that every download must be prepared.
  bool keyed = true;
  // Those files, listed so that a record made with them never matches a
  // list made without them.
  std::vector<Download> unkeyed;
  // The meshes of each input, in the order given.
  std::vector<std::vector<std::string>> ofInput;
  // The meshes of each file, by its path as the prepare names it.
  std::map<std::string, std::vector<std::string>> ofFile;
};

// The downloads named, folders searched at any depth but `skip` (OUTDIR).
DownloadList ListDownloads(const std::vector<std::string>& inputs, const std::filesystem::path& skip);

// The mesh a published name ("FG-GML-5339-45-...-DEM5A...") places a 5 m
// tile or a zip of them in, "533945"; "" for any other name.
std::string MeshOfName(const std::string& name);

}  // namespace batch
