// Zip archives read as downloads come: opened once, each entry's size cap
// checked before anything is allocated, every entry's CRC checked, archives
// inside archives read from memory. Deflated entries are read compressed
// and inflated on the caller's thread, so that one archive handle serves a
// pool of workers.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/status.h"

namespace zipread {

// The most an entry may claim: a published tile of the finest grid is well
// below it.
constexpr uint64_t kLargestEntry = uint64_t{64} << 20;

// The method numbers of the zip format that are inflated here; any other
// one is left to libzip.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

struct Entry {
  uint64_t index = 0;
  std::string name;  // UTF-8; names without the format's UTF-8 flag are code page 932
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint16_t method = kMethodStored;
  uint32_t crc = 0;
  bool encrypted = false;
  bool folder = false;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

struct Archive {
  std::unique_ptr<zip_t, ZipCloser> zip;
  std::shared_ptr<const std::string> bytes;  // when opened from memory
};

// The archive at `path`, or why it cannot be read.
StatusOr<Archive> Open(const std::filesystem::path& path);

// An archive held in memory (an entry of another one).
StatusOr<Archive> OpenInMemory(std::shared_ptr<const std::string> bytes);

std::vector<Entry> Entries(const Archive& archive);

// An entry's bytes as the archive holds them, for Unpack: compressed when
// the method is one inflated here, otherwise already unpacked (and checked)
// by libzip. Read on the archive's own thread.
struct Packed {
  Entry entry;
  std::string data;
  bool unpacked = false;
};

// Refuses an entry that claims more than kLargestEntry before reading it.
StatusOr<Packed> ReadPacked(const Archive& archive, const Entry& entry);

// The entry's content, its size and CRC checked, or why the archive's copy
// is damaged. Any thread.
StatusOr<std::string> Unpack(Packed packed);

// The entry's content read wholly by libzip, which checks the CRC at the end
// of the stream: the reference that Unpack is tested against.
StatusOr<std::string> ReadByLibzip(const Archive& archive, const Entry& entry);

}  // namespace zipread
