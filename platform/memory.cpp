#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/os.h"

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* MemoryZeroedBlock(size_t n) {
  if (n < kHugePage) return std::calloc(n, 1);
  const size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, rounded) != 0) return nullptr;
  // Only advice: without huge pages the block is the same, only slower.
  Os.madvise(block, rounded, MADV_HUGEPAGE);
  std::memset(block, 0, n);
  return block;
}
