// The store: reuse through compaction, growth and shrinking, allocation
// failures, and the argument area.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/rt_inline.h"
#include "tests/text_support.h"

namespace {

using TextStore = TextFixture;

// A line of the given length whose bytes tell which line it is.
std::string LineOf(uint64_t number, size_t length) {
  std::string s(length, ' ');
  uint64_t x = number * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < length; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    s[i] = static_cast<char>(0x21 + (x >> 58));
  }
  return s;
}

void Assign(TextValue* v, const std::string& s) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  RtStrAssign(v);
}

TEST_F(TextStore, MillionLinesIntoOneVariableReuseTheRoom) {
  TextValue line{};
  TextValue kept[5] = {};
  std::string keptText[5];
  for (int k = 0; k < 5; ++k) {
    keptText[k] = LineOf(1000000 + k, 40 + 30 * k);
    Assign(&kept[k], keptText[k]);
  }
  PushText("*.xml");
  TextValue* pattern = RtStrArg();
  std::mt19937 rng(11);
  size_t maxUnits = 0;
  for (uint64_t n = 0; n < 1000000; ++n) {
    size_t length = rng() % 200;
    std::string text = LineOf(n, length);
    Assign(&line, text);
    ASSERT_EQ(line.length, length);
    ASSERT_TRUE(length == 0 || std::memcmp(line.bytes, text.data(), length) == 0) << "line " << n;
    if (n % 1000 == 999) {
      // Every so often a kept text is replaced, so live blocks sit between
      // free ones and move at the next compaction.
      int k = static_cast<int>(n / 1000 % 5);
      keptText[k] = LineOf(2000000 + n, 10 + n % 300);
      Assign(&kept[k], keptText[k]);
      for (int j = 0; j < 5; ++j) ASSERT_EQ(TextOf(kept[j]), keptText[j]) << "kept " << j << " at line " << n;
      ASSERT_EQ(TextOf(*pattern), "*.xml");
    }
    if (Runtime.text.units > maxUnits) maxUnits = Runtime.text.units;
  }
  EXPECT_EQ(maxUnits, 1u);
  EXPECT_GT(Runtime.text.compactions, 300u);
  StoreCensus c = TakeCensus();
  EXPECT_TRUE(c.consistent);
  EXPECT_EQ(c.owned, 6u + (line.length != 0));
  RtArgRelease(1);
}

// The line reader's assignment writes a line over its variable's old block
// when that block is the last one, and a cut read by RtVal or a searched
// temporary gives its room back when it is the last: a random mix of those
// with ordinary assignments and temporaries left on the stack must keep
// every text, every operand and the store's bookkeeping right.
TEST_F(TextStore, LinesOverTheLastBlockAndReturnedRoomKeepEveryOtherText) {
  std::mt19937 rng(29);
  TextValue line{};
  line.kind = TkVariable;
  std::string lineText;
  TextValue others[4] = {};
  std::string otherText[4];
  std::vector<std::string> pending;  // temporaries on the stack, in push order
  // Lines of letters, digits and points: every cut reads as a number
  // without an error (no exponent, no radix), and "ab" is there at times.
  const char alphabet[] = "abxyz0123456789.";
  auto newLine = [&] {
    lineText.assign(1 + rng() % 60, ' ');
    for (char& c : lineText) c = alphabet[rng() % 16];
  };
  for (int step = 0; step < 200000; ++step) {
    const unsigned what = rng() % 10;
    if (what < 5) {
      newLine();
      TextAssignCopy(&line, reinterpret_cast<const uint8_t*>(lineText.data()), static_cast<uint32_t>(lineText.size()));
    } else if (what == 5) {
      const int k = static_cast<int>(rng() % 4);
      otherText[k] = LineOf(1000000 + step, rng() % 40);
      Assign(&others[k], otherText[k]);
    } else if (what == 6 && pending.size() < 20) {
      pending.push_back(LineOf(2000000 + step, rng() % 30));
      PushText(pending.back());
    } else if (what == 7 && !lineText.empty()) {
      // A cut of the line read as a number: its temporary is the last block.
      RtStrPushVar(&line);
      RtMid(1 + static_cast<int32_t>(rng() % lineText.size()), 5);
      RtVal();
    } else if (what == 9 && !lineText.empty() && pending.empty()) {
      // A cut made before the next line is read: the new line lies above
      // the cut's block when RtVal gives that block back.
      RtStrPushVar(&line);
      RtMid(1, 3);
      newLine();
      TextAssignCopy(&line, reinterpret_cast<const uint8_t*>(lineText.data()), static_cast<uint32_t>(lineText.size()));
      RtVal();
    } else if (what == 8) {
      // A search of a constant in the line: the pattern is the last block.
      static const TextValue pattern = TextConst("ab");
      RtStrPushConst(&pattern);
      RtStrPushVar(&line);
      const size_t at = lineText.find("ab");
      ASSERT_EQ(RtInstr(1), at == std::string::npos ? 0 : static_cast<int32_t>(at + 1)) << "step " << step;
    } else if (!pending.empty()) {
      ASSERT_EQ(PopText(), pending.back()) << "step " << step;
      pending.pop_back();
    }
    ASSERT_EQ(TextOf(line), lineText) << "step " << step;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(TextOf(others[k]), otherText[k]) << "other " << k << " at step " << step;
    }
    ASSERT_EQ(TextStackDepth(), pending.size()) << "step " << step;
    if (step % 97 == 0) {
      ASSERT_TRUE(TakeCensus().consistent) << "step " << step;
    }
  }
  for (size_t i = pending.size(); i-- > 0;) {
    EXPECT_EQ(PopText(), pending[i]);
  }
  EXPECT_TRUE(TakeCensus().consistent);
}

TEST_F(TextStore, GrowsWhenLiveTextsDoNotFitAndKeepsThemIntact) {
  std::vector<TextValue> vars(40);
  std::vector<std::string> texts(40);
  for (size_t i = 0; i < vars.size(); ++i) {
    texts[i] = LineOf(i, 20000 + 1000 * i);
    Assign(&vars[i], texts[i]);
  }
  size_t live = 0;
  for (auto& t : texts) live += t.size() + kBlockHeader;
  EXPECT_EQ(Runtime.text.units, live / kTextUnit + 1);
  for (size_t i = 0; i < vars.size(); ++i) EXPECT_EQ(TextOf(vars[i]), texts[i]) << i;
  // Dropping most of them lets the next compaction shrink the store.
  for (size_t i = 1; i < vars.size(); ++i) Assign(&vars[i], "");
  std::string probe = LineOf(99, kTextUnit);
  TextValue extra{};
  Assign(&extra, probe);
  EXPECT_EQ(TextOf(extra), probe);
  EXPECT_EQ(TextOf(vars[0]), texts[0]);
  EXPECT_EQ(Runtime.text.units, 2u);
  EXPECT_TRUE(TakeCensus().consistent);
}

TEST_F(TextStore, LargeFirstTextSizesTheStore) {
  TextValue v{};
  std::string big = LineOf(1, 3 * kTextUnit);
  Assign(&v, big);
  EXPECT_EQ(Runtime.text.units, (big.size() + kBlockHeader) / kTextUnit + 1);
  EXPECT_EQ(TextOf(v), big);
}

TEST_F(TextStore, EmptyStoreAfterCompactionKeepsItsSize) {
  TextValue v{};
  Assign(&v, LineOf(1, 2 * kTextUnit));
  size_t units = Runtime.text.units;
  Assign(&v, "");
  // Nothing live: a text that does not fit behind the free block but fits
  // one unit is written at the start, and the store keeps its size.
  std::string next = LineOf(2, kTextUnit - 20);
  Assign(&v, next);
  EXPECT_EQ(TextOf(v), next);
  EXPECT_EQ(v.bytes, Runtime.text.space + kBlockHeader);
  EXPECT_EQ(Runtime.text.units, units);
}

void* FailAll(size_t) { return nullptr; }
void* FailResize(void*, size_t) { return nullptr; }
size_t gRefusedSize;
void* FailOneSize(size_t n) { return n == gRefusedSize ? nullptr : std::malloc(n); }

TEST_F(TextStore, GrowthFailureRaises82AndKeepsTheStore) {
  TextValue a{}, b{};
  Assign(&a, "alive");
  std::string fill = LineOf(5, kTextUnit - 200);
  Assign(&b, fill);
  Runtime.text.resize = FailResize;
  std::string more = LineOf(6, 1000);
  EXPECT_RAISES(TextPushTemp(reinterpret_cast<const uint8_t*>(more.data()), 1000), 82, 0xC503);
  EXPECT_EQ(TextStackDepth(), 0);
  EXPECT_EQ(TextOf(a), "alive");
  EXPECT_EQ(TextOf(b), fill);
  EXPECT_TRUE(TakeCensus().consistent);
  Runtime.text.resize = nullptr;
  Assign(&a, more);
  EXPECT_EQ(TextOf(a), more);
  EXPECT_EQ(TextOf(b), fill);
}

TEST_F(TextStore, ShrinkFailureRaises82AndKeepsTheStore) {
  TextValue v{}, small{};
  Assign(&v, LineOf(1, 600000));
  ASSERT_EQ(Runtime.text.units, 3u);
  Assign(&small, "x");
  Assign(&v, "");
  Runtime.text.resize = FailResize;
  std::string next = LineOf(2, 190000);
  EXPECT_RAISES(Assign(&v, next), 82, 0xC601);
  EXPECT_EQ(TextOf(small), "x");
  EXPECT_TRUE(TakeCensus().consistent);
  EXPECT_EQ(Runtime.text.units, 3u);
}

TEST_F(TextStore, CreationFailuresRaiseSeven) {
  Runtime.text.allocate = FailAll;
  EXPECT_RAISES(PushText("a"), 7, 0xC502);  // the stack itself
  Runtime.text.allocate = nullptr;
  TextValue v{};
  RtStrPushVar(&v);
  TextStackDiscard();
  gRefusedSize = kTextUnit;
  Runtime.text.allocate = FailOneSize;
  EXPECT_RAISES(PushText("a"), 7, 0xC501);  // the store
  EXPECT_EQ(Runtime.text.space, nullptr);
}

TEST_F(TextStore, PrivateCopyFailureRaisesSevenAndKeepsTheSource) {
  TextValue v{}, w{};
  std::string text = LineOf(1, 1000);
  Assign(&v, text);
  Assign(&w, LineOf(2, 260100));
  gRefusedSize = 1000;
  Runtime.text.allocate = FailOneSize;
  RtStrPushVar(&v);
  EXPECT_RAISES(RtStrAssign(&v), 7, 0xC502);
  EXPECT_EQ(TextOf(v), text);
  Runtime.text.allocate = nullptr;
  RtStrPushVar(&v);
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), text);
  EXPECT_TRUE(TakeCensus().consistent);
}

TEST_F(TextStore, LargeScratchFailureRaisesSeven) {
  std::string text = LineOf(1, 2000);
  PushText(text);
  gRefusedSize = 1500;
  Runtime.text.allocate = FailOneSize;
  EXPECT_RAISES(RtLeft(1500), 7, 0x7A01);
  PushText(text);
  RtLeft(512);  // the fixed area: no allocation
  EXPECT_EQ(PopText(), text.substr(0, 512));
  PushText(text.substr(0, 1000));
  PushText(text.substr(0, 500));
  EXPECT_RAISES(RtStrConcat(), 7, 0x7A01);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextStore, ArgumentRecordsHoldCopiesUntilReleased) {
  TextValue v{};
  Assign(&v, "*.xml");
  RtStrPushVar(&v);
  TextValue* first = RtStrArg();
  PushText("second");
  TextValue* second = RtStrArg();
  EXPECT_EQ(TextOf(*first), "*.xml");
  EXPECT_EQ(TextOf(*second), "second");
  EXPECT_NE(first->bytes, v.bytes);
  EXPECT_EQ(first->kind, TkVariable);
  EXPECT_EQ(Runtime.text.argCount, 2);
  EXPECT_EQ(Runtime.text.argUsed, 2 * kArgRecordSize);
  RtArgRelease(0);
  EXPECT_EQ(Runtime.text.argCount, 2);
  RtArgRelease(1);
  EXPECT_EQ(Runtime.text.argCount, 1);
  EXPECT_EQ(TextOf(*first), "*.xml");
  RtArgRelease(5);
  EXPECT_EQ(Runtime.text.argArea, nullptr);
  RtArgRelease(1);
  StoreCensus c = TakeCensus();
  EXPECT_EQ(c.owned, 1u);
  EXPECT_EQ(TextStackDepth(), 0);
}

TEST_F(TextStore, ArgumentAreaFullRaises89) {
  uint32_t fits = kArgAreaSize / kArgRecordSize;
  for (uint32_t i = 0; i < fits; ++i) {
    PushText("p");
    RtStrArg();
  }
  PushText("one too many");
  EXPECT_RAISES(RtStrArg(), 89, 0xCE01);
  EXPECT_EQ(Runtime.text.argCount, fits);
  EXPECT_EQ(TakeCensus().owned, fits);
  RtArgRelease(static_cast<uint16_t>(fits));
  EXPECT_EQ(Runtime.text.argArea, nullptr);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextStore, ArgumentAreaFailureRaisesSeven) {
  PushText("stack first");
  PopText();
  gRefusedSize = kArgAreaSize;
  Runtime.text.allocate = FailOneSize;
  PushText("*.xml");
  EXPECT_RAISES(RtStrArg(), 7, 0xCE02);
  EXPECT_EQ(Runtime.text.argArea, nullptr);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

}  // namespace
