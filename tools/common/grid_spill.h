// Grids' cells in a temporary file rather than in memory, so that a run
// holding any number of 10 m and 1 m grids costs disk, not memory. Every
// grid of a run shares one unnamed file, so that the run holds one file
// open (and GDAL, reading it back by one name, one more) whatever the
// count; the file has no name to leave behind and goes with the last grid.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tools/common/status.h"

namespace spill {

struct File;

// One grid's cells: a run of `count` cells of `cellBytes` each (in the
// machine's byte order) at `offset` in the shared file.
struct Cells {
  std::shared_ptr<File> file;
  long offset = 0;
  long count = 0;
  int cellBytes = 0;

  // The name GDAL opens the file by ("/proc/self/fd/N"), the same for
  // every grid of the file.
  std::string Path() const;
};

// Room for `count` cells of `cellBytes` in the shared file, made in
// `folder` (empty: the system's temporary folder) when there is none yet,
// or why it cannot be made.
StatusOr<Cells> Reserve(const std::filesystem::path& folder, long count, int cellBytes);

// Writes cells [first, first + count) of `cells` from `data`, or says why
// they cannot be written.
Status Put(const Cells& cells, long first, const void* data, long count);

// Reads cells [first, first + count) of `cells` into `out`; false when they
// are not there.
bool Get(const Cells& cells, long first, long count, void* out);

// `count` cells from `data`, reserved and put.
StatusOr<Cells> Write(const std::filesystem::path& folder, const void* data, long count, int cellBytes);

}  // namespace spill
