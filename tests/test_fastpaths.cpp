// The runtime's quick paths against plain readings of the same rules: line
// input straight from the read-ahead, the sixteen-at-a-time search, short
// copies into the store. Random inputs, fixed seeds.
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "conversion/encoding.h"
#include "runtime/channels.h"
#include "runtime/real.h"
#include "runtime/rt_inline.h"
#include "tests/text_support.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- line input

// The line rules read byte by byte: NUL dropped, CR (and an LF after it)
// ends the line, the end-of-text byte ends it only as the file's last byte.
struct PlainReader {
  const std::string& b;
  size_t at = 0;
  bool End() const { return at >= b.size() || (b.size() - at == 1 && b[at] == '\x1A'); }
  std::string Line() {
    std::string line;
    while (at < b.size()) {
      char c = b[at++];
      if (c == '\0') continue;
      if (c == '\r') {
        if (at < b.size() && b[at] == '\n') ++at;
        break;
      }
      if (c == '\x1A' && at == b.size()) break;
      line += c;
    }
    return line;
  }
};

struct FileFixture : TextFixture {
  static fs::path Config() { return fs::temp_directory_path() / ("velmora-fast-config-" + std::to_string(getpid())); }
  static void SetUpTestSuite() {
    fs::create_directories(Config());
    setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(Config()); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-fast-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    try {
      ChannelsCloseAll();
    } catch (const RaisedError&) {
    }
    TextReleaseOwned(&line_);
    line_ = TextValue{};
    fs::current_path(old_);
    fs::remove_all(dir_);
    TextFixture::TearDown();
  }
  // Reads the whole file through channel 1 and checks every line, the end
  // test before each read and the position after each.
  void ReadAndCompare(const std::string& bytes) {
    try {
      ReadAndCompareLines(bytes);
    } catch (const RaisedError& e) {
      ADD_FAILURE() << "error " << e.number << " at " << std::hex << e.location;
      ChannelsCloseAll();
    }
  }
  void ReadAndCompareLines(const std::string& bytes) {
    {
      std::ofstream out("tile.xml", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    PushText("tile.xml");
    RtOpen(1, 3, 1, 0, 0);
    ChannelState* cs = DiskObject(Runtime.channels.table[1])->state.get();
    PlainReader plain{bytes};
    size_t lines = 0;
    for (;;) {
      bool end = plain.End();
      ASSERT_EQ(RtEof(1), end ? -1 : 0) << "before line " << lines;
      if (end) break;
      std::string expected = plain.Line();
      RtLineInput(1, &line_);
      ASSERT_EQ(TextOf(line_), expected) << "line " << lines;
      ASSERT_EQ(cs->position, plain.at) << "line " << lines;
      ++lines;
    }
    EXPECT_EQ(TextStackDepth(), 0);
    EXPECT_TRUE(TakeCensus().consistent);
    int32_t list[2] = {1, 1};
    RtClose(list);
  }
  TextValue line_{};
  fs::path dir_;
  fs::path old_;
};

using FastLines = FileFixture;

TEST_F(FastLines, RandomLinesAgreeWithThePlainReading) {
  std::mt19937 rng(11);
  const char alphabet[] = {'a', 'b', '<', '>', ' ', '\n', '\0', '\x1A', '\r'};
  const std::string ends[] = {"\r\n", "\r", "\r\n", "\n", "", "\r\r\n", std::string("\0\r\n", 3)};
  for (int file = 0; file < 40; ++file) {
    SCOPED_TRACE(file);
    std::string bytes;
    const size_t size = 1 + rng() % 140000;  // up to four read-ahead stretches
    while (bytes.size() < size) {
      size_t n = rng() % 8 == 0 ? rng() % 3000 : rng() % 40;
      for (size_t i = 0; i < n; ++i) {
        // Mostly letters; now and then any byte of the rules.
        bytes += rng() % 16 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<char>('a' + rng() % 26);
      }
      bytes += ends[rng() % 7];
      // No line beyond the longest one: that is error 15, tested elsewhere.
      if (bytes.size() - bytes.rfind('\r') > 20000) bytes += "\r\n";
    }
    if (rng() % 3 == 0) bytes += '\x1A';
    ReadAndCompare(bytes);
  }
}

TEST_F(FastLines, LineEndsAtEveryPlaceAroundTheReadAheadEdge) {
  // A CR, a CR LF or a NUL at each offset from 32,752 to 32,784.
  for (size_t at = kReadAheadSize - 16; at <= kReadAheadSize + 16; ++at) {
    for (const std::string& end : {std::string("\r\n"), std::string("\r"), std::string("\0x\r\n", 4)}) {
      SCOPED_TRACE(at);
      std::string bytes;
      while (bytes.size() + 1000 < at) bytes += std::string(998, 'x') + "\r\n";
      bytes += std::string(at - bytes.size(), 'y') + end + "tail\r\n";
      ReadAndCompare(bytes);
      ReadAndCompare(bytes.substr(0, at + end.size()));  // the file ends with the line
    }
  }
}

TEST_F(FastLines, ShortLinesWithEveryEndAcrossEveryPlaceOfTheMarkedBytes) {
  // The reader marks 64 bytes at a time: the lines here put each kind of end
  // (a CR LF split by the edge of the marks, a lone CR, a NUL, a CR right
  // before the edge) at every offset from a marks start.
  const std::string ends[] = {"\r\n", "\r", std::string("\0\r\n", 3), "\r\r\n", "\n\r\n"};
  for (size_t lead = 0; lead < 70; ++lead) {
    SCOPED_TRACE(lead);
    std::string bytes = std::string(lead, 'q') + "\r\n";
    for (size_t i = 0; bytes.size() < 3000; ++i) {
      bytes += std::string(1 + (i * 7 + lead) % 37, static_cast<char>('a' + i % 26));
      bytes += ends[(i + lead) % 5];
    }
    ReadAndCompare(bytes);
  }
}

TEST_F(FastLines, TheLongestLineInAndAcrossTheReadAhead) {
  for (size_t lead : {size_t{0}, size_t{3}, size_t{100}, size_t{40000}}) {
    SCOPED_TRACE(lead);
    std::string head;
    while (head.size() + 1000 < lead) head += std::string(998, 'v') + "\r\n";
    if (lead) head += std::string(lead - head.size() - 2, 'y') + "\r\n";
    ReadAndCompare(head + std::string(32767, 'x') + "\r\nz\r\n");
    ReadAndCompare(head + std::string(32766, 'x') + "\r" + std::string(32767, 'w'));
  }
}

TEST_F(FastLines, TheChannelLastReadIsForgottenAtItsClose) {
  for (const char* name : {"one.xml", "two.xml", "three.xml"}) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << name << "\r\nend\r\n";
  }
  auto open = [](const char* name, int32_t channel) {
    PushText(name);
    RtOpen(1, 3, channel, 0, 0);
  };
  auto close = [](int32_t channel) {
    int32_t list[2] = {1, channel};
    RtClose(list);
  };
  open("one.xml", 1);
  open("two.xml", 2);
  // Turn about between the two channels.
  RtLineInput(1, &line_);
  EXPECT_EQ(TextOf(line_), "one.xml");
  RtLineInput(2, &line_);
  EXPECT_EQ(TextOf(line_), "two.xml");
  EXPECT_EQ(RtEof(1), 0);
  RtLineInput(1, &line_);
  EXPECT_EQ(TextOf(line_), "end");
  EXPECT_EQ(RtEof(1), -1);
  // Closed while it is the one last read: free from then on.
  close(1);
  EXPECT_RAISES(RtEof(1), 57, 0x2F02);
  EXPECT_RAISES(RtLineInput(1, &line_), 57, 0x4F02);
  // Bound again to another file: that file is read.
  open("three.xml", 1);
  RtLineInput(1, &line_);
  EXPECT_EQ(TextOf(line_), "three.xml");
  RtLineInput(2, &line_);
  EXPECT_EQ(TextOf(line_), "end");
  close(2);
  EXPECT_RAISES(RtEof(2), 57, 0x2F02);
  EXPECT_EQ(RtEof(1), 0);
  // Out of range and device channels raise as ever, whatever was read last.
  EXPECT_RAISES(RtEof(0), 50, 0x2F01);
  EXPECT_RAISES(RtEof(256), 50, 0x2F01);
  EXPECT_RAISES(RtLineInput(0, &line_), 50, 0x4F01);
  close(1);
}

// ---------------------------------------------------------------- search

using FastSearch = TextFixture;

TEST_F(FastSearch, LongerTextsAndPatternsAgreeWithPlainFind) {
  std::mt19937 rng(23);
  for (int round = 0; round < 30000; ++round) {
    // Two letters make near misses common; lengths cross the 16-byte steps.
    std::string text(rng() % 300, 'a'), pattern(1 + rng() % 24, 'a');
    for (auto& ch : text) ch = rng() % 4 == 0 ? 'b' : 'a';
    for (auto& ch : pattern) ch = rng() % 4 == 0 ? 'b' : 'a';
    if (rng() % 4 == 0 && text.size() > pattern.size())
      text.replace(rng() % (text.size() - pattern.size()), pattern.size(), pattern);
    int32_t start = 1 + static_cast<int32_t>(rng() % (text.size() + 3));
    int32_t expected = 0;
    if (!text.empty() && static_cast<size_t>(start) <= text.size() && text.size() >= pattern.size()) {
      size_t at = text.find(pattern, start - 1);
      expected = at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
    }
    PushText(pattern);
    PushText(text);
    ASSERT_EQ(RtInstr(start), expected) << "\"" << pattern << "\" in \"" << text << "\" from " << start;
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

// ---------------------------------------------------------------- short copies

using FastCopies = TextFixture;

TEST_F(FastCopies, EveryShortLengthIsCopiedWhole) {
  std::mt19937 rng(5);
  for (uint32_t n = 0; n <= 80; ++n) {
    std::string bytes(n, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    // Guards on both sides: nothing outside the text is touched.
    uint8_t to[100];
    memset(to, 0xEE, sizeof to);
    TextCopyBytes(to + 10, reinterpret_cast<const uint8_t*>(bytes.data()), n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(to + 10), n), bytes) << n;
    for (size_t i = 0; i < sizeof to; ++i) {
      if (i < 10 || i >= 10 + n) {
        ASSERT_EQ(to[i], 0xEE) << n << " at " << i;
      }
    }
    PushText(bytes);
    EXPECT_EQ(PopText(), bytes) << n;
  }
  EXPECT_TRUE(TakeCensus().consistent);
}

// ---------------------------------------------------------------- numbers

// The 80 bits of an extended real, for exact comparison (the value, the sign
// of zero, a NaN's payload).
std::string Bits(long double x) {
  unsigned char b[10];
  memcpy(b, &x, 10);
  return std::string(reinterpret_cast<char*>(b), 10);
}

// RtVal against the general reader, which the console's field reader uses.
long double General(const std::string& text, ValStatus* status) {
  long double v = 0;
  ElementType type;
  *status = ValReadText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), &v, &type);
  return v;
}

void ExpectSameValue(const std::string& text) {
  ValStatus status;
  long double expected = General(text, &status);
  PushText(text);
  if (status == ValOutOfRange) {
    EXPECT_RAISES(RtVal(), 6, 0x9F01);
    return;
  }
  long double got = RtVal();
  ASSERT_EQ(Bits(got), Bits(expected)) << "\"" << text << "\": " << static_cast<double>(got) << " against "
                                       << static_cast<double>(expected);
}

using FastNumbers = TextFixture;

TEST_F(FastNumbers, ShortDecimalsAreBitForBitTheGeneralReading) {
  std::mt19937 rng(3);
  const char* const signs[] = {"", "", "-", "+"};
  for (int round = 0; round < 200000; ++round) {
    std::string text = signs[rng() % 4];
    size_t whole = rng() % 12, fraction = rng() % 14;
    if (rng() % 8 == 0) text += std::string(rng() % 4, '0');  // leading zeros
    for (size_t i = 0; i < whole; ++i) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 != 0) {
      text += '.';
      if (rng() % 6 == 0) text += std::string(rng() % 5, '0');  // zeros after the point
      for (size_t i = 0; i < fraction; ++i) text += static_cast<char>('0' + rng() % 10);
    }
    ExpectSameValue(text);
    if (HasFailure()) return;
  }
}

TEST_F(FastNumbers, EdgesOfTheShortFormAgree) {
  const char* const texts[] = {"0",
                               "-0",
                               "+0",
                               "0.0",
                               "-0.00",
                               "00.000",
                               "5.",
                               "-5.",
                               "0.5",
                               "-.5",
                               "+.5",
                               ".5",
                               "655.45",
                               "-9999",
                               "-9999.0",
                               "32767",
                               "32768",
                               "-32768",
                               "-32769",
                               "2147483647",
                               "2147483648",
                               "-2147483648",
                               "-2147483649",
                               "1234567",
                               "12345678",
                               "1.234567",
                               "1.2345678",
                               "1.5000000",
                               "999999999999999999",
                               "9999999999999999999",
                               "99999999999999999999",
                               "0.000000000000000001",
                               "0.0000000000000000001",
                               "123456789012345678.5",
                               "1.000000000000000000000001",
                               "4294967296",
                               "18446744073709551615",
                               "18446744073709551616",
                               "655.45 ",
                               " 655.45",
                               "655.45<",
                               "655.45e2",
                               "655.45d1",
                               "655.45%",
                               "655.45#",
                               "655.45!",
                               "655.45&",
                               "12&",
                               "1e2",
                               "-",
                               "+",
                               ".",
                               "",
                               "1.2.3",
                               "1..2",
                               "--1",
                               "0x10",
                               "&H1F",
                               "12 34"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    ExpectSameValue(t);
  }
}

// The check leaves underflow, denormal and inexact standing when nothing
// else is set: they never raise, and they hide nothing that does.
uint16_t StatusFlags() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw & 0x3F;
}

TEST(FastReals, FlagsThatRaiseNothingHideNothing) {
  ErrorTrapScope trap;
  RealEnvSet();
  volatile long double sink;
  const long double one = RealSeal(1.0L), three = RealSeal(3.0L), zero = RealSeal(0.0L);
  const long double tiny = RealSeal(1e-4000L), huge = RealSeal(1e4000L);
  for (int round = 0; round < 3; ++round) {
    sink = RealSeal(RealSeal(one) / RealSeal(three));  // inexact
    RtCheckReal();
    sink = RealSeal(RealSeal(tiny) * RealSeal(tiny));  // underflow
    RtCheckReal();
    RtCheckReal();
    sink = RealSeal(RealSeal(one) / RealSeal(zero));
    EXPECT_RAISES(RtCheckReal(), 11, 0xE002);
    EXPECT_EQ(StatusFlags(), 0);  // a check that raises clears them all
    sink = RealSeal(RealSeal(one) / RealSeal(three));
    RtCheckReal();
    sink = RealSeal(RealSeal(huge) * RealSeal(huge));
    EXPECT_RAISES(RtCheckReal(), 6, 0xE003);
    sink = RealSeal(RealSeal(zero) / RealSeal(zero));
    EXPECT_RAISES(RtCheckReal(), 5, 0xE001);
    RtCheckReal();
  }
  (void)sink;
  RealEnvSet();
}

// ---------------------------------------------------------------- cell codes

// A cell's 16-bit code as the writer's statements take it: times 10 for
// decimetres, plus a half, to its whole part, each step sealed to a double
// as the statements' checks leave it; none where a step raises.
bool PlainCode(float cell, bool tenths, int16_t* code) {
  const long double x = static_cast<long double>(cell);
  const long double halfUp = tenths ? RtSeal(RtSeal(x * 10) + 0.5L) : RtSeal(x + 0.5L);
  if (!std::isfinite(halfUp)) return false;
  const long double whole = RtSeal(RtInt(halfUp));
  if (!(whole >= -32768.0L && whole <= 32767.0L)) return false;
  *code = static_cast<int16_t>(whole);
  return true;
}

constexpr float kNoData = static_cast<float>(NoDataValue);

// The singles where a code rule can go wrong, and a walk over all of them:
// both sides of every half where the rounding turns, in both encodings, a
// few units in the last place apart; the ends of the 16-bit range; no-data
// and its neighbours, zeros, the smallest singles, infinities and NaN; and
// every 4093rd bit pattern of the 2^32, which meets every exponent, both
// signs and the NaNs' payloads.
const std::vector<float>& CodeEdges() {
  static const std::vector<float> cells = [] {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> c = {0.0f,      -0.0f,    kNoData,   0.05f,      -0.05f,    3276.75f,   3276.7f,
                            -3276.85f, -3276.8f, 32767.49f, 32767.5f,   -32768.5f, -32768.49f, 1e-45f,
                            -1e-45f,   1e30f,    kInfinity, -kInfinity, kNaN};
    c.push_back(std::nextafter(kNoData, 0.0f));
    c.push_back(std::nextafter(kNoData, -1e9f));
    for (const double scale : {1.0, 10.0}) {
      for (int k = -32769; k <= 32768; ++k) {
        float half = static_cast<float>((k + 0.5) / scale);
        for (int ulp = 0; ulp < 3; ++ulp) {
          c.push_back(half);
          c.push_back(std::nextafter(half, -1e9f));
          half = std::nextafter(half, 1e9f);
        }
      }
    }
    for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 4093) {
      float f;
      const auto b = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b, sizeof f);
      c.push_back(f);
    }
    return c;
  }();
  return cells;
}

// The one reference rule is the statements' own code for every single,
// and says no where they raise.
TEST(FastCodes, ReferenceRuleIsTheStatementsCode) {
  RealEnvSet();
  for (const Encoding e : {Encoding::kDecimetres, Encoding::kMetres}) {
    for (const float cell : CodeEdges()) {
      if (cell == kNoData) {
        EXPECT_EQ(SixteenBitCode(cell, e), std::optional<int16_t>(NoDataValue));
        continue;
      }
      int16_t plain = 0;
      const bool coded = PlainCode(cell, e == Encoding::kDecimetres, &plain);
      const std::optional<int16_t> reference = SixteenBitCode(cell, e);
      ASSERT_EQ(reference.has_value(), coded) << cell << " in encoding " << static_cast<int>(e);
      if (coded) {
        ASSERT_EQ(*reference, plain) << cell << " in encoding " << static_cast<int>(e);
      }
    }
  }
}

// A cell that is not finite has no code, and asking raises no flag, not even
// for a signalling NaN: the fused writer asks before the statements' own
// checks, which would see a flag left standing.
TEST(FastCodes, ReferenceRuleRaisesNoFlag) {
  const uint32_t nan = 0x7FC00001, signalling = 0x7F800001, negative = 0xFFA00000, infinity = 0x7F800000;
  for (const uint32_t bits : {nan, signalling, negative, infinity, infinity | 0x80000000u}) {
    RealEnvSet();  // no flag standing
    volatile uint32_t given = bits;  // not folded away while compiling
    const std::optional<int16_t> code = SixteenBitCode(std::bit_cast<float>(uint32_t{given}), Encoding::kDecimetres);
    EXPECT_FALSE(code.has_value()) << std::hex << bits;
    uint32_t csr;
    asm volatile("stmxcsr %0" : "=m"(csr));
    EXPECT_EQ(csr & 0x3F, 0u) << "MXCSR flags after " << std::hex << bits;
    EXPECT_EQ(StatusFlags(), 0) << "x87 flags after " << std::hex << bits;
  }
  RealEnvSet();
}

// The four-at-a-time codes against the reference rule, for every cell in
// every place of the four, beside cells that always have a code and one of
// no-data.
TEST(FastCodes, FourAtOnceAreTheReferenceRule) {
  size_t checked = 0;
  for (const Encoding e : {Encoding::kDecimetres, Encoding::kMetres}) {
    for (const float cell : CodeEdges()) {
      for (int place = 0; place < 4; ++place) {
        float four[4] = {1.25f, kNoData, -7.5f, 100.0f};
        four[place] = cell;
        int16_t codes[4] = {0, 0, 0, 0};
        uint32_t none = 99;
        const bool took = RtFourCodes(four, EncodingUnitsPerMetre(e), kNoData, NoDataValue, codes, &none);
        bool all = true;
        int16_t want[4];
        uint32_t wantNone = 0;
        for (int q = 0; q < 4; ++q) {
          const std::optional<int16_t> code = SixteenBitCode(four[q], e);
          all = all && code.has_value();
          want[q] = code.value_or(0);
          wantNone += four[q] == kNoData;
        }
        ASSERT_EQ(took, all) << cell << " in encoding " << static_cast<int>(e) << ", place " << place;
        if (!took) continue;
        ASSERT_EQ(none, wantNone) << cell;
        for (int q = 0; q < 4; ++q)
          ASSERT_EQ(codes[q], want[q]) << cell << " in encoding " << static_cast<int>(e) << " place " << q;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, CodeEdges().size());
}

}  // namespace
