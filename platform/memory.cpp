#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/os.h"

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

constexpr size_t Rounded(size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* MemoryZeroedBlock(size_t n) {
  if (n < kHugePage) return std::calloc(n, 1);
  const size_t rounded = Rounded(n);
  // A huge page more than the block, so that a 2 MiB boundary lies in the
  // first one; the parts before and after the block are given back.
  const size_t span = rounded + kHugePage;
  void* mapped = Os.mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* first = static_cast<uint8_t*>(mapped);
  auto* block = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(first) + kHugePage - 1) & ~(kHugePage - 1));
  if (block != first) Os.munmap(first, static_cast<size_t>(block - first));
  if (block + rounded != first + span) Os.munmap(block + rounded, static_cast<size_t>(first + span - (block + rounded)));
  // Only advice: without huge pages the block is the same, only slower.
  Os.madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void MemoryFreeBlock(void* block, size_t n) {
  if (!block) return;
  if (n < kHugePage) {
    std::free(block);
    return;
  }
  Os.munmap(block, Rounded(n));
}
