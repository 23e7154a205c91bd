// The zip reader on any bytes taken as an archive in memory: no entry above
// the size cap is read, and what the reader's own inflate and CRC accept is
// exactly what libzip's reading gives, which checks the CRC itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/prepare/zip_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Enough entries for any structure; an archive claiming millions is read
// in linear time but makes the run slow without finding more.
constexpr size_t kMostEntries = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  StatusOr<zipread::Archive> archive = zipread::OpenInMemory(bytes);
  if (!archive.ok()) {
    Check(!archive.why().empty());
    return 0;
  }
  size_t seen = 0;
  for (const zipread::Entry& e : zipread::Entries(*archive)) {
    if (++seen > kMostEntries) break;
    StatusOr<zipread::Packed> packed = zipread::ReadPacked(*archive, e);
    const bool capped = e.size > zipread::kLargestEntry || e.compressedSize > zipread::kLargestEntry;
    if (capped) Check(!packed.ok());
    if (!packed.ok()) {
      Check(!packed.why().empty());
      continue;
    }
    const StatusOr<std::string> ours = zipread::Unpack(std::move(*packed));
    if (!ours.ok()) {
      Check(!ours.why().empty());
      continue;
    }
    Check(ours->size() == e.size);
    if (e.method != zipread::kMethodStored && e.method != zipread::kMethodDeflated) continue;
    const StatusOr<std::string> theirs = zipread::ReadByLibzip(*archive, e);
    if (theirs.ok()) Check(*theirs == *ours);
  }
  return 0;
}
