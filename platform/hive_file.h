// The hive file on disk: a locked replace, so that values land together or
// not at all, and a whole read. Async-signal-safe but for HiveReadFile: the
// crash handler updates the file with the same steps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/hive_text.h"

constexpr size_t kHivePathMax = 4096;

struct HiveTarget {
  char file[kHivePathMax];
  char temp[kHivePathMax];  // the replacement while it is written
  char lock[kHivePathMax];  // held exclusively by each writer
  size_t folderLength;      // file[0, folderLength) is the folder
};

struct HiveBuffers {
  char* in;
  size_t inCapacity;
  char* out;
  size_t outCapacity;
};

bool HiveTargetFor(std::string_view file, HiveTarget* target);

// Merges the items into the section (the whole "[ROOT\key]" line) of the
// file and replaces the file. 0: done; -1: failed; otherwise the capacity
// that both buffers need for the file as it now is. Without wait, a lock held
// elsewhere is tried for about a second and then given up.
long HiveUpdate(const HiveTarget& target, std::string_view section, const HiveItem* items, size_t count,
                const HiveBuffers& buffers, bool wait);

// The whole file; false when it cannot be read.
bool HiveReadFile(const char* path, std::string* text);
