// The walk of lines by their byte masks (runtime/lines_masks.cpp) against a
// reading of the same bytes line by line: the lines it takes must be
// exactly those, up to the first one the masks cannot vouch for (a NUL, an
// empty line, the pattern's first two bytes side by side, a line end whose
// next byte lies past the bytes held, or past the last whole block), and
// both vector widths must walk alike. The edges sit where a block's 64
// bytes meet the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/lines_fused.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

// The screen the tests walk with: the start marker's.
constexpr std::string_view kMarker = "<jps:startSequence>";
constexpr LineScreen kScreen = LinesScreenOf(kMarker);

// Line by line, as the end test and the line read give the lines, with
// the walk's stops: a place of the screen is its first two bytes in the
// line and, where the block it lies in has kScreenReach bytes held after
// it, its far bytes too, wherever they lie.
LineWalk Reference(const std::string& s, uint32_t at, const LineScreen& screen) {
  const auto end = static_cast<uint32_t>(s.size());
  const uint32_t blocksEnd = at + (end - at) / kLineBlock * kLineBlock;
  auto byte = [&](uint32_t i) { return static_cast<uint8_t>(s[i]); };
  auto place = [&](uint32_t i, uint32_t cr) {
    if (!(i + 1 < cr && byte(i) == screen.first && byte(i + 1) == screen.second)) return false;
    const uint32_t block = at + (i - at) / kLineBlock * kLineBlock;
    if (end - block < kLineBlock + kScreenReach) return true;
    return byte(i + kScreenFar) == screen.far0 && byte(i + kScreenFar + 1) == screen.far1;
  };
  LineWalk w{0, 0, 0, at};
  uint32_t pos = at;
  for (;;) {
    uint32_t cr = pos;
    while (cr < end && static_cast<uint8_t>(s[cr]) != kCR) ++cr;
    if (cr >= blocksEnd || cr + 1 >= end) break;  // not in a whole block, or its next byte not held
    if (cr == pos) break;                         // an empty line
    bool bad = false;
    for (uint32_t i = pos; i < cr && !bad; ++i) {
      bad = s[i] == '\0' || place(i, cr);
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
  const LineWalk want = Reference(s, at, kScreen);
  const LineWalk got = LinesWalkBlocks(bytes, 0, end, at, kScreen);
  const LineWalk portable = LinesWalkBlocksPortable(bytes, 0, end, at, kScreen);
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
      {"the pattern", std::string(kMarker)},
      {"a line of the pattern's namespace", "<jps:DEM_Value>"},
      {"the screen's bytes, the far ones after a line end", "<jp\r\nst"},
      {"the screen's first and far bytes, not its second", "<xps:st"},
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
  const char alphabet[] = {'\r', '\n', '\0', '<', 'j', 's', 't', 'x', 'x', 'x', 'x', 'x'};
  for (int round = 0; round < 3000; ++round) {
    const size_t size = 64 + random() % 600;
    // Mostly plain bytes with line ends, now and then the rest.
    std::string s(size, 'x');
    for (char& c : s) {
      const uint32_t r = random() % 100;
      c = r < 8 ? '\r' : r < 12 ? '\n' : r < 13 ? alphabet[random() % sizeof alphabet] : 'x';
    }
    // And pieces of the screen, whole or in part, some across line ends.
    const char* const pieces[] = {"<jps:st", "<jps:DE", "<jxx\rst", "<jps:s", "<j\r\n\rst", "xps:st"};
    for (int k = random() % 4; k > 0; --k) {
      const std::string piece = pieces[random() % std::size(pieces)];
      s.replace(random() % (size - piece.size()), piece.size(), piece);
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
  const LineWalk w = LinesWalkBlocks(reinterpret_cast<const uint8_t*>(s.data()), 0, 32768, 0, kScreen);
  EXPECT_GT(w.count, 32768u / 20);
  ExpectWalk(s, 0, "a read-ahead of tile lines");
}

// The walk that lists the lines with the pattern's first two bytes
// (LinesWalkHolding), through windows of 64 bytes from a line's start,
// held against the lines one by one: the lines it takes
// are the first lines from its start, each counted when it has no place and
// listed when it has one, with its bounds, its first place, the first
// byte's places and the lines counted before it as the bytes say; the last
// of them and the position after it are those lines'; and the line it stops
// before is one it may stop at: a NUL, an empty line, a line of 63 bytes or
// more (no window from its start holds it whole), fewer than 64 bytes held
// from its start, or a listed line when the list is full.

// A line as the line read gives it.
struct TextLine {
  uint32_t start, end, next;
};

std::vector<TextLine> LinesOf(const std::string& s, uint32_t at) {
  std::vector<TextLine> lines;
  const auto end = static_cast<uint32_t>(s.size());
  for (uint32_t pos = at;;) {
    const size_t cr = s.find('\r', pos);
    if (cr == std::string::npos || cr + 1 >= end) break;
    const auto c = static_cast<uint32_t>(cr);
    lines.push_back({pos, c, c + 1 + (s[c + 1] == '\n' ? 1u : 0u)});
    pos = lines.back().next;
  }
  return lines;
}

std::string Describe(const LineHeld& h) {
  return std::to_string(h.start) + ".." + std::to_string(h.end) + " next " + std::to_string(h.next) + " place " +
         std::to_string(h.place) + " firsts " + std::to_string(h.firsts) + " after " + std::to_string(h.before);
}

void ExpectHoldingWalk(const std::string& s, uint32_t at, const std::string& what) {
  constexpr char kFirst = '<', kSecond = 'a';
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto end = static_cast<uint32_t>(s.size());
  auto w = std::make_unique<LineWalkHeld>();
  auto p = std::make_unique<LineWalkHeld>();
  LinesWalkHolding(bytes, 0, end, at, kFirst, kSecond, w.get());
  LinesWalkHoldingPortable(bytes, 0, end, at, kFirst, kSecond, p.get());
  EXPECT_EQ(w->without, p->without) << what << ": the two vector widths walk differently";
  ASSERT_EQ(w->held, p->held) << what;
  for (uint32_t k = 0; k < w->held; ++k) EXPECT_EQ(Describe(w->lines[k]), Describe(p->lines[k])) << what;
  EXPECT_EQ(w->next, p->next) << what;

  const std::vector<TextLine> lines = LinesOf(s, at);
  const uint32_t taken = w->without + w->held;
  ASSERT_LE(taken, lines.size()) << what;
  uint32_t without = 0, held = 0;
  for (uint32_t i = 0; i <= taken && i < lines.size(); ++i) {
    const TextLine& l = lines[i];
    const std::string text = s.substr(l.start, l.end - l.start);
    const size_t place = text.find(std::string{kFirst, kSecond});
    if (i == taken) {
      // The line the walk stopped before.
      const bool mayStop = text.empty() || text.find('\0') != std::string::npos || text.size() >= 63 ||
                           end - l.start < kLineBlock || (place != std::string::npos && w->full);
      EXPECT_TRUE(mayStop) << what << ": stopped before line " << i << " at " << l.start << " for no reason";
      if (w->full) {
        EXPECT_TRUE(place != std::string::npos && w->held == kLinesHeldMost) << what;
      }
      break;
    }
    EXPECT_FALSE(text.empty() || text.find('\0') != std::string::npos) << what << ": took line " << i;
    if (place == std::string::npos) {
      ++without;
      continue;
    }
    uint64_t firsts = 0;
    for (size_t k = 0; k < text.size() && k < 64; ++k) firsts |= uint64_t{text[k] == kFirst} << k;
    const LineHeld want{l.start, l.end, l.next, static_cast<uint32_t>(place), firsts, without};
    ASSERT_LT(held, w->held) << what;
    EXPECT_EQ(Describe(w->lines[held]), Describe(want)) << what << ", listed line " << held;
    ++held;
  }
  EXPECT_EQ(w->without, without) << what;
  EXPECT_EQ(w->held, held) << what;
  if (taken) {
    EXPECT_EQ(w->lastStart, lines[taken - 1].start) << what;
    EXPECT_EQ(w->lastEnd, lines[taken - 1].end) << what;
    EXPECT_EQ(w->next, lines[taken - 1].next) << what;
  } else {
    EXPECT_EQ(w->next, at) << what;
  }
}

// Tile lines: three between each value, the windows' edges falling all
// over them.
std::string TileLines(size_t bytes) {
  std::string s;
  for (int k = 0; s.size() < bytes; ++k)
    s += "</point>\r\n<point>\r\n<kind>ground</kind>\r\n<alti>" + std::to_string(100 + k % 900) + ".25</alti>\r\n";
  return s;
}

TEST(LineWalkHolding, StopsAtEachKindOfLineOnEitherSideOfABlocksEdge) {
  struct Stop {
    const char* what;
    std::string bytes;
  };
  const Stop stops[] = {
      {"the pattern's first two bytes", "<a"},
      {"the pattern's first byte alone", "<x"},
      {"two places in one line", "<a<a"},
      {"a NUL", std::string(1, '\0')},
      {"a NUL after the place", "<a\0"},
      {"an empty line", "\r\r"},
      {"an empty line after CR LF", "\r\n\r"},
      {"CR LF LF: the second LF opens a line", "\r\n\n"},
      {"CR alone", "\r"},
      {"LF alone, inside a line", "\n"},
      {"a line of 62 bytes", "\r" + std::string(62, 'x') + "\r"},
      {"a line of 63 bytes", "\r" + std::string(63, 'x') + "\r"},
      {"a line of 62 bytes with a place", "\r<a" + std::string(60, 'x') + "\r"},
      {"a line of 63 bytes with a place", "\r<a" + std::string(61, 'x') + "\r"},
      {"a line of 200 bytes", "\r" + std::string(200, 'x') + "\r"},
      {"a line of 200 bytes with a place at its end", "\r" + std::string(200, 'x') + "<a\r"},
  };
  for (const Stop& stop : stops) {
    for (uint32_t at = 180; at <= 260; ++at) {
      std::string s = TileLines(900);
      s.replace(at, stop.bytes.size(), stop.bytes);
      ExpectHoldingWalk(s, 0, std::string(stop.what) + " at " + std::to_string(at));
      ExpectHoldingWalk(s, 21, std::string(stop.what) + " at " + std::to_string(at) + ", walk from 21");
    }
  }
}

TEST(LineWalkHolding, LineEndsAtTheLastBytesHeld) {
  for (uint32_t size = 250; size <= 330; ++size) {
    ExpectHoldingWalk(TileLines(size + 100).substr(0, size), 0, "size " + std::to_string(size));
    for (uint32_t cr = size - 3; cr < size; ++cr) {
      std::string s = TileLines(size + 100).substr(0, size);
      s[cr] = '\r';
      ExpectHoldingWalk(s, 0, "size " + std::to_string(size) + ", a CR at " + std::to_string(cr));
    }
  }
}

TEST(LineWalkHolding, RandomBytesOfTheMarksAlphabet) {
  std::mt19937 random(3141);
  const char alphabet[] = {'\r', '\n', '\0', '<', 'a', 'x'};
  for (int round = 0; round < 3000; ++round) {
    const size_t size = 64 + random() % 600;
    std::string s(size, 'x');
    for (char& c : s) {
      const uint32_t r = random() % 100;
      c = r < 8    ? '\r'
          : r < 12 ? '\n'
          : r < 15 ? '<'
          : r < 18 ? 'a'
          : r < 19 ? alphabet[random() % sizeof alphabet]
                   : 'x';
    }
    ExpectHoldingWalk(s, static_cast<uint32_t>(random() % 40), "round " + std::to_string(round));
  }
}

// The lines between two values, once the walk has seen them between the
// two before, are taken at once where the same bytes follow: a change at
// any one of their bytes, lines between values of every length, CR-only
// ends, and the bytes' end at every distance from such a run must leave
// the walk as the lines one by one leave it.
TEST(LineWalkHolding, TheSameLinesBetweenValuesAsBeforeAndEveryChangeToThem) {
  const std::string tile = TileLines(1200);
  // The fourth value's line and the lines after it: the two gaps before it
  // are known, so this one is where the walk would take them at once.
  const size_t gap = tile.find("</point>", tile.find("<alti>", tile.find("<alti>", tile.find("<alti>") + 1) + 1));
  const size_t gapEnd = tile.find("<alti>", gap);
  ASSERT_NE(gapEnd, std::string::npos);
  for (size_t at = gap; at < gapEnd; ++at) {
    for (const char c : {'\r', '\n', '\0', '<', 'a', 'x'}) {
      std::string s = tile;
      if (s[at] == c) continue;
      s[at] = c;
      ExpectHoldingWalk(s, 0, "byte " + std::to_string(at) + " made " + std::to_string(int{c}));
    }
  }
  // The value line after the same lines, where the walk starts a window
  // again: each of its bytes changed, and the line made longer across the
  // end of the window's first half, in one value and in all of them.
  for (size_t at = gapEnd; at < gapEnd + 40; ++at) {
    for (const char c : {'\r', '\n', '\0', '<', 'a', 'x'}) {
      std::string s = tile;
      if (s[at] == c) continue;
      s[at] = c;
      ExpectHoldingWalk(s, 0, "value byte " + std::to_string(at) + " made " + std::to_string(int{c}));
    }
  }
  for (uint32_t extra = 0; extra <= 24; ++extra) {
    std::string s = tile;
    s.insert(gapEnd + 6, std::string(extra, '7'));
    ExpectHoldingWalk(s, 0, "a value line " + std::to_string(extra) + " bytes longer");
    std::string all;
    for (int k = 0; k < 12; ++k)
      all += "</point>\r\n<point>\r\n<alti>" + std::string(extra, '7') + std::to_string(100 + k) + ".25</alti>\r\n";
    ExpectHoldingWalk(all, 0, "every value line " + std::to_string(extra) + " bytes longer");
  }
  for (uint32_t length = 0; length <= 70; ++length) {
    std::string lines;
    for (int k = 0; k < 12; ++k)
      lines += std::string(length, 'x') + "\r\n<alti>" + std::to_string(100 + k) + ".25</alti>\r\n";
    ExpectHoldingWalk(lines, 0, "one line of " + std::to_string(length) + " bytes between values");
    std::string split = lines;
    for (size_t cr = split.find("\r\n"); cr != std::string::npos; cr = split.find("\r\n", cr)) split.erase(cr + 1, 1);
    ExpectHoldingWalk(split, 0, "CR alone ends lines, " + std::to_string(length) + " bytes between values");
    // An LF after the same lines as before makes the next line start after it.
    split.insert(split.find("<alti>105"), "\n");
    ExpectHoldingWalk(split, 0, "CR alone, then CR LF, " + std::to_string(length) + " bytes between values");
  }
  for (uint32_t size = 300; size <= 700; ++size)
    ExpectHoldingWalk(tile.substr(0, size), 0, "the bytes end after " + std::to_string(size));
}

TEST(LineWalkHolding, AThirtyTwoKibibyteReadAheadOfTileLinesFillsTheList) {
  const std::string s = TileLines(32768).substr(0, 32768);
  auto w = std::make_unique<LineWalkHeld>();
  LinesWalkHolding(reinterpret_cast<const uint8_t*>(s.data()), 0, 32768, 0, '<', 'a', w.get());
  EXPECT_TRUE(w->full);
  EXPECT_EQ(w->held, kLinesHeldMost);
  EXPECT_EQ(w->without, 3 * (kLinesHeldMost + 1));  // the lines before the one that did not fit
  ExpectHoldingWalk(s, 0, "a read-ahead of tile lines");
  // And on from where the full list left it, to the end.
  ExpectHoldingWalk(s, w->next, "a read-ahead of tile lines, the second walk");
}

// A caller that refuses the k-th listed line takes every line before it:
// the counts, the last line and the position are those of the lines one
// by one, for every k.
TEST(LineWalkHolding, ACursorTakesTheLinesBeforeTheOneItRefuses) {
  std::string s = TileLines(3000).substr(0, 3000);
  // A line of two places, a counted line with an LF inside, and CR-only ends.
  s.replace(700, 30, "\r<a <a\r\n x\n y\r z\rw\r\n");
  for (const uint32_t at : {0u, 1u, 21u}) {
    ChannelState cs{};
    cs.size = static_cast<uint32_t>(s.size());
    cs.readAhead.bytes = std::make_unique<uint8_t[]>(s.size());
    std::memcpy(cs.readAhead.bytes.get(), s.data(), s.size());
    cs.readAhead.start = 0;
    cs.readAhead.end = cs.size;
    cs.position = at;
    auto w = std::make_unique<LineWalkHeld>();
    ASSERT_TRUE(LineCursor(&cs).Walk("<a", w.get()));
    ASSERT_GT(w->held, 2u);
    const std::vector<TextLine> lines = LinesOf(s, at);
    for (uint32_t k = 0; k <= w->held; ++k) {
      LineCursor cursor(&cs);
      uint32_t without = 0;
      LineAhead last{};
      const uint32_t taken = cursor.TakeWalked(*w, k, &without, &last);
      const uint32_t want = k < w->held ? w->lines[k].before + k : w->without + w->held;
      const std::string what = "from " + std::to_string(at) + ", refused " + std::to_string(k);
      ASSERT_EQ(taken, want) << what;
      EXPECT_EQ(without, want - k) << what;
      if (taken == 0) {
        EXPECT_EQ(cursor.position, at) << what;
        continue;
      }
      const TextLine& l = lines[taken - 1];
      EXPECT_EQ(last.bytes - cs.readAhead.bytes.get(), l.start) << what;
      EXPECT_EQ(last.length, l.end - l.start) << what;
      EXPECT_EQ(last.next, l.next) << what;
      EXPECT_EQ(cursor.position, l.next) << what;
    }
  }
}

}  // namespace
