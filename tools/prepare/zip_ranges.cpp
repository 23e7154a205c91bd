/*
 * Works out which bytes each zip entry occupies and refuses the archive when two entries overlap.
 * FindDirectory locates the central directory from the end of the archive; NoSharedData walks it,
 * looks up each local header, then sorts the ranges and compares them in order. Nothing is
 * inflated. A structure that cannot be followed ends the check with Ok, so only an overlap that
 * was found gives a refusal.
 */
#include "tools/prepare/zip_ranges.h"

#include <algorithm>
#include <vector>

#include "tools/common/i18n.h"

namespace zipread {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr size_t kEndSize = 22, kEnd64LocatorSize = 20, kEnd64Size = 56, kCentralSize = 46, kLocalSize = 30;
constexpr size_t kLongestComment = 0xFFFF;
// A directory larger than this is not read here: thousands of tiles take
// a few hundred kilobytes of it.
constexpr uint64_t kLargestDirectory = uint64_t{64} << 20;

// Reads a little-endian number from its last byte down: 34 12 gives 0x12, then 0x1234. Bounds are
// not checked, so callers make sure the bytes are there.
uint64_t Le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Range {
  uint64_t begin, end;
};

// The directory's place and entry count, from the end record (or its zip64
// form when the plain one is full).
struct Directory {
  uint64_t offset = 0, size = 0, entries = 0;
};

std::optional<Directory> FindDirectory(const ReadAt& read, uint64_t total) {
  const uint64_t tail = std::min<uint64_t>(total, kEndSize + kLongestComment);
  std::string end;
  if (tail < kEndSize || !read(total - tail, tail, end)) return std::nullopt;
  // One past the last place the record fits, as the loop steps down first: in a 22-byte archive
  // `at` goes from 1 to 0. The loop also ends at 0 without a match, hence the second look at the
  // signature after it.
  size_t at = end.size() - kEndSize + 1;
  do {
    --at;
    if (Le(end, at, 4) == kEndSignature) break;
  } while (at > 0);
  if (Le(end, at, 4) != kEndSignature) return std::nullopt;
  Directory d{Le(end, at + 16, 4), Le(end, at + 12, 4), Le(end, at + 10, 2)};
  if (d.offset != 0xFFFFFFFF && d.size != 0xFFFFFFFF && d.entries != 0xFFFF) return d;
  // From a place in the tail to one in the archive: with 100000 bytes, a tail of 65557 and `at`
  // 65535, the record is at 34443 + 65535 = 99978.
  const uint64_t endAt = total - tail + at;
  std::string locator, end64;
  if (endAt < kEnd64LocatorSize || !read(endAt - kEnd64LocatorSize, kEnd64LocatorSize, locator) ||
      Le(locator, 0, 4) != kEnd64LocatorSignature || !read(Le(locator, 8, 8), kEnd64Size, end64) ||
      Le(end64, 0, 4) != kEnd64Signature)
    return std::nullopt;
  return Directory{Le(end64, 48, 8), Le(end64, 40, 8), Le(end64, 32, 8)};
}

}  // namespace

Status NoSharedData(const ReadAt& read, uint64_t total) {
  const std::optional<Directory> d = FindDirectory(read, total);
  std::string dir;
  if (!d || d->size > kLargestDirectory || !read(d->offset, d->size, dir)) return Status::Ok();
  std::vector<Range> ranges;
  size_t at = 0;
  // The entry count is only a claim, but each round uses up at least 46 bytes of the directory, so
  // a false count stops at its end.
  for (uint64_t k = 0; k < d->entries; ++k) {
    if (at + kCentralSize > dir.size() || Le(dir, at, 4) != kCentralSignature) return Status::Ok();
    // `size` is no part of the range, yet it is needed: when full, it takes the first 8 bytes of
    // the zip64 field and moves the other two along.
    uint64_t compressed = Le(dir, at + 20, 4), size = Le(dir, at + 24, 4), local = Le(dir, at + 42, 4);
    const size_t name = Le(dir, at + 28, 2), extra = Le(dir, at + 30, 2), comment = Le(dir, at + 32, 2);
    if (at + kCentralSize + name + extra + comment > dir.size()) return Status::Ok();
    // The zip64 field holds, in this order, each of the three that is full.
    for (size_t e = at + kCentralSize + name, stop = e + extra; e + 4 <= stop;) {
      const size_t length = Le(dir, e + 2, 2);
      if (Le(dir, e, 2) == kZip64Extra) {
        size_t f = e + 4;
        for (uint64_t* v : {&size, &compressed, &local})
          if (*v == 0xFFFFFFFF && f + 8 <= e + 4 + length && f + 8 <= stop) {
            *v = Le(dir, f, 8);
            f += 8;
          }
      }
      e += 4 + length;
    }
    std::string header;
    if (!read(local, kLocalSize, header) || Le(header, 0, 4) != kLocalSignature) return Status::Ok();
    // The local header's own name and extra lengths count, as they may differ from the
    // directory's. A header at 0 with an 8-byte name, no extra field and 100 packed bytes has its
    // data at 38 and the range 0 to 138.
    const uint64_t data = local + kLocalSize + Le(header, 26, 2) + Le(header, 28, 2);
    ranges.push_back({local, data + compressed});
    at += kCentralSize + name + extra + comment;
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  uint64_t reached = 0;
  for (const Range& r : ranges) {
    // Ends are exclusive: after a range ending at 138, an entry at 138 passes and one at 137 is
    // refused.
    if (r.begin < reached) return Status::Failed(_("a zip bomb: entries share their data"));
    reached = std::max(reached, r.end);
  }
  return Status::Ok();
}

}  // namespace zipread
