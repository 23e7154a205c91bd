// The walk of lines by their byte masks (runtime/lines_masks.cpp) against a
// reading of the same bytes line by line: the lines it takes must be
// exactly those, up to the first one the masks cannot vouch for (a NUL, an
// empty line, the pattern's first two bytes side by side, a line end whose
// next byte lies past the bytes held, or past the last whole block), and
// both vector widths must walk alike. The edges sit where a block's 64
// bytes meet the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/lines_fused.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

// Line by line, as the end test and the line read give the lines, with
// the walk's stops.
LineWalk Reference(const std::string& s, uint32_t at, uint8_t first, uint8_t second) {
  const auto end = static_cast<uint32_t>(s.size());
  const uint32_t blocksEnd = at + (end - at) / kLineBlock * kLineBlock;
  LineWalk w{0, 0, 0, at};
  uint32_t pos = at;
  for (;;) {
    uint32_t cr = pos;
    while (cr < end && static_cast<uint8_t>(s[cr]) != kCR) ++cr;
    if (cr >= blocksEnd || cr + 1 >= end) break;  // not in a whole block, or its next byte not held
    if (cr == pos) break;                         // an empty line
    bool bad = false;
    for (uint32_t i = pos; i < cr && !bad; ++i) {
      bad = s[i] == '\0' ||
            (i + 1 < cr && static_cast<uint8_t>(s[i]) == first && static_cast<uint8_t>(s[i + 1]) == second);
    }
    if (bad) break;
    ++w.count;
    w.lastStart = pos;
    w.lastEnd = cr;
    pos = cr + 1 + (static_cast<uint8_t>(s[cr + 1]) == kLF ? 1 : 0);
    w.next = pos;
  }
  return w;
}

std::string Describe(const LineWalk& w) {
  return std::to_string(w.count) + " lines, last " + std::to_string(w.lastStart) + ".." + std::to_string(w.lastEnd) +
         ", next " + std::to_string(w.next);
}

// Both forms of the walk, and the reference, on s from at.
void ExpectWalk(const std::string& s, uint32_t at, const std::string& what) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto end = static_cast<uint32_t>(s.size());
  const LineWalk want = Reference(s, at, '<', 'j');
  const LineWalk got = LinesWalkBlocks(bytes, 0, end, at, '<', 'j');
  const LineWalk portable = LinesWalkBlocksPortable(bytes, 0, end, at, '<', 'j');
  EXPECT_EQ(Describe(got), Describe(want)) << what;
  EXPECT_EQ(Describe(portable), Describe(want)) << what << " (portable form)";
}

// Lines of 15 bytes and their CR LF: the block edges fall inside them.
std::string Lines(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "<kind>ground</k\r\n";
  return s;
}

TEST(LineWalk, StopsAtEachKindOfLineOnEitherSideOfABlocksEdge) {
  struct Stop {
    const char* what;
    std::string bytes;
  };
  const Stop stops[] = {
      {"the pattern's first two bytes", "<j"},
      {"the pattern's first byte alone", "<x"},
      {"the second byte alone", "xj"},
      {"a NUL", std::string(1, '\0')},
      {"an empty line", "\r\r"},
      {"an empty line after CR LF", "\r\n\r"},
      {"CR LF LF: the second LF opens a line", "\r\n\n"},
      {"CR alone", "\r"},
      {"LF alone, inside a line", "\n"},
  };
  // At bytes 62 to 66 of the third block, and a line end in a block's last
  // byte with the LF the first of the next.
  for (const Stop& stop : stops) {
    for (uint32_t at = 128 + 60; at <= 128 + 67; ++at) {
      std::string s = Lines(900);
      s.replace(at, stop.bytes.size(), stop.bytes);
      ExpectWalk(s, 0, std::string(stop.what) + " at " + std::to_string(at));
      ExpectWalk(s, 17, std::string(stop.what) + " at " + std::to_string(at) + ", walk from 17");
    }
  }
}

TEST(LineWalk, LineEndsAtTheLastBytesHeld) {
  // Bytes held that end on a block's edge, one past it, and a CR in the
  // last byte held or the one before it.
  for (uint32_t size = 250; size <= 260; ++size) {
    for (uint32_t cr = size - 3; cr < size; ++cr) {
      std::string s = Lines(size + 64).substr(0, size);
      for (uint32_t i = cr - 16; i < size; ++i) s[i] = 'x';
      s[cr] = '\r';
      ExpectWalk(s, 0, "size " + std::to_string(size) + ", CR at " + std::to_string(cr));
    }
  }
}

TEST(LineWalk, RandomBytesOfTheMarksAlphabet) {
  std::mt19937 random(2718);
  const char alphabet[] = {'\r', '\n', '\0', '<', 'j', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  for (int round = 0; round < 3000; ++round) {
    const size_t size = 64 + random() % 600;
    // Mostly plain bytes with line ends, now and then the rest.
    std::string s(size, 'x');
    for (char& c : s) {
      const uint32_t r = random() % 100;
      c = r < 8 ? '\r' : r < 12 ? '\n' : r < 13 ? alphabet[random() % sizeof alphabet] : 'x';
    }
    const auto at = static_cast<uint32_t>(random() % 40);
    ExpectWalk(s, at, "round " + std::to_string(round));
  }
}

TEST(LineWalk, AThirtyTwoKibibyteReadAheadOfTileLinesInOneWalk) {
  std::string s;
  for (int k = 0; s.size() < 32768; ++k)
    s += k % 4 == 2 ? "<alti>" + std::to_string(100 + k % 900) + ".25</alti>\r\n" : "<point>\r\n";
  s.resize(32768);
  const LineWalk w = LinesWalkBlocks(reinterpret_cast<const uint8_t*>(s.data()), 0, 32768, 0, '<', 'j');
  EXPECT_GT(w.count, 32768u / 20);
  ExpectWalk(s, 0, "a read-ahead of tile lines");
}

}  // namespace
