// Array memory: zero-filled, and a large block aligned and offered huge
// pages through the platform's call table, whatever that call answers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "platform/os.h"

namespace {

struct Advice {
  void* addr;
  size_t length;
  int advice;
  int calls;
};
Advice gAdvice;
int gAnswer;

int RecordingMadvise(void* addr, size_t length, int advice) {
  gAdvice = {addr, length, advice, gAdvice.calls + 1};
  return gAnswer;
}

struct MemoryBlocks : ::testing::Test {
  void SetUp() override {
    gAdvice = {};
    Os.madvise = RecordingMadvise;
  }
  void TearDown() override { Os = OsDefaults; }
};

bool AllZero(const void* block, size_t n) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST_F(MemoryBlocks, EverySizeIsZeroFilledAndOnlyLargeOnesAreAdvised) {
  constexpr size_t kHuge = size_t{2} << 20;
  struct Case {
    size_t bytes;
    int answer;  // what madvise says: huge pages or not, the block is the same
    bool advised;
  };
  const Case cases[] = {
      {1, 0, false},
      {4096, 0, false},
      {kHuge - 1, 0, false},
      {kHuge, 0, true},
      {2001u * 3001u * 4u, 0, true},  // the elevation grid
      {2001u * 3001u * 4u, -1, true},
      {3 * kHuge + 5, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    gAdvice = {};
    gAnswer = c.answer;
    // Dirty memory first, so a block handed back unfilled would show.
    void* dirt = std::malloc(c.bytes);
    ASSERT_NE(dirt, nullptr);
    std::memset(dirt, 0xA5, c.bytes);
    std::free(dirt);
    void* block = MemoryZeroedBlock(c.bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllZero(block, c.bytes));
    EXPECT_EQ(gAdvice.calls, c.advised ? 1 : 0);
    if (c.advised) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u);
      EXPECT_EQ(gAdvice.addr, block);
      EXPECT_EQ(gAdvice.length % kHuge, 0u);
      EXPECT_GE(gAdvice.length, c.bytes);
      EXPECT_LT(gAdvice.length, c.bytes + kHuge);
      EXPECT_EQ(gAdvice.advice, MADV_HUGEPAGE);
    }
    MemoryFreeBlock(block, c.bytes);
  }
}

void* RefusedMmap(void*, size_t, int, int, int, off_t) { return MAP_FAILED; }

TEST_F(MemoryBlocks, ALargeBlockTheSystemRefusesIsNone) {
  Os.mmap = RefusedMmap;
  EXPECT_EQ(MemoryZeroedBlock(size_t{24} << 20), nullptr);
  EXPECT_EQ(gAdvice.calls, 0);
}

}  // namespace
