// Where each entry of a zip archive lies in it, from its central directory:
// libzip reads the directory but does not tell an entry's offset, which is
// what shows entries that share their bytes (a zip bomb: many entries over
// one deflated stream, each inflated in full).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/common/status.h"

namespace zipread {

// Reads `size` bytes at `offset` of the archive into `out`; false when they
// are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t size, std::string& out)>;

// Refuses the archive of `total` bytes when entries' local headers and data
// overlap another's; ok when every entry has bytes of its own, or when the
// directory cannot be read here (libzip, which opened it, then refuses what
// is wrong with it as it reads the entries).
Status NoSharedData(const ReadAt& read, uint64_t total);

}  // namespace zipread
