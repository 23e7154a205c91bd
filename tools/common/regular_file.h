// How the tools open what they read: a regular file only. Anything else
// (a FIFO, a device, a socket) is no record, tile or manifest, and opening
// one never blocks, so no tool can hang in open(2) with its stop signals
// held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "tools/common/status.h"

namespace regular {

enum class Links { kRefuse, kFollow };

// A descriptor open for reading (closed on exec), or -1 and errno as
// open(2); EINVAL when the path names something other than a regular file.
int Open(const std::filesystem::path& path, Links links);

// What a failed Open's errno says: "not a regular file" for EINVAL.
std::string Why(int err);

// The tools' one reader of a file's bytes: from the descriptor's offset to
// its end, or only the first `most` of them; the read's errno when it
// fails. The descriptor stays open.
StatusOr<std::string> ReadFrom(int fd, size_t most = std::numeric_limits<size_t>::max());

// The same bytes from the descriptor's offset to its end, handed to `take`
// in pieces of `piece` bytes as they are read (the last one shorter), so
// that a file of any size costs one piece of memory; the read's errno when
// it fails, after the pieces before. The descriptor stays open.
Status ReadPieces(int fd, size_t piece, const std::function<void(std::string_view)>& take);

// The whole file (or its first `most` bytes) as Open and ReadFrom give it;
// when it cannot be opened or read, the errno and its text as Why gives it.
StatusOr<std::string> Read(const std::filesystem::path& path, Links links,
                           size_t most = std::numeric_limits<size_t>::max());

}  // namespace regular
