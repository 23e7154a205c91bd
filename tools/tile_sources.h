// The tiles named on velmora-prepare's command line: files, zip archives and
// folders searched at any depth, each tile one source to read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sources {

struct Source {
  std::string shown;           // how messages name it: the path, or ARCHIVE/ENTRY
  std::filesystem::path file;  // the tile, or the archive that holds it
  int64_t entry = -1;          // index in the archive, -1 for a plain file
  std::string name;            // the tile's file name, without folders
};

struct Refusal {
  std::string shown;
  std::string why;
};

struct Gathered {
  std::vector<Source> sources;
  std::vector<Refusal> refusals;  // inputs that hold no tile at all
};

// Folders are searched at any depth, except within `skip` (the output folder).
Gathered Gather(const std::vector<std::string>& inputs, const std::filesystem::path& skip);

// The bytes of one tile; an empty result and `why` set when it cannot be read.
std::string Read(const Source& source, std::string& why);

}  // namespace sources
