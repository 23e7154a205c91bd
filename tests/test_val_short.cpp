// The tile texts' short way of RtVal against RtVal's own short way, to the
// bit (and stored as a single, as a cell takes it), on every text of up to four digits before the point and up to two
// after it, with and without a sign, and on random ones of up to nine
// digits; and the texts it must leave to the others.
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/rt.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

namespace {

// Both readings of one text, compared by their 80 bits (the ten that carry
// the value).
std::string Difference(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<uint32_t>(text.size());
  long double tile = 7, general = 7;
  const bool tileTook = ValShortTile(p, n, &tile);
  const bool generalTook = ValShortDecimal(p, n, &general);
  float single = 7;
  const bool singleTook = ValShortTileSingle(p, n, &single);
  if (singleTook != tileTook) return text + ": taken by one of the tile's ways only";
  if (!tileTook) return "";
  if (!generalTook) return text + ": taken by the tile's way only";
  if (std::memcmp(&tile, &general, 10) != 0) return text + ": another value";
  const auto stored = static_cast<float>(general);  // as the cell takes it
  if (std::memcmp(&single, &stored, sizeof single) != 0) return text + ": another single";
  return "";
}

TEST(ValShortTile, EveryShortTextReadsToTheSameBits) {
  RealEnvSet();
  size_t taken = 0;
  std::string first;
  for (int whole = 0; whole <= 9999; ++whole) {
    const std::string digits = std::to_string(whole);
    std::vector<std::string> forms{digits};
    for (int d = 0; d <= 9; ++d) forms.push_back(digits + "." + std::to_string(d));
    for (int d = 0; d <= 99; ++d) forms.push_back(digits + "." + (d < 10 ? "0" : "") + std::to_string(d));
    for (const std::string& f : forms)
      for (const std::string& text : {f, "-" + f}) {
        const std::string d = Difference(text);
        if (!d.empty() && first.empty()) first = d;
        long double v;
        taken += ValShortTile(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), &v);
      }
  }
  EXPECT_EQ(first, "");
  EXPECT_EQ(taken, size_t{10000} * 111 * 2);  // every one of them is a tile text
}

// RtVal's general reading of a text, stored as a single as a cell takes it;
// false when it raises or reads another number than the whole text.
bool GeneralSingle(const char* text, uint32_t n, float* out) {
  long double v = 0;
  ElementType type;
  if (ValReadText(reinterpret_cast<const uint8_t*>(text), n, &v, &type) != ValOk) return false;
  *out = static_cast<float>(v);
  return true;
}

// What RtVal itself reads, stored as a single: its short way where that
// takes the text, else the general reading; false when that raises.
bool RtValSingle(const char* text, uint32_t n, float* out) {
  long double v = 0;
  if (!ValShortDecimal(reinterpret_cast<const uint8_t*>(text), n, &v)) return GeneralSingle(text, n, out);
  *out = static_cast<float>(v);
  return true;
}

// "[-]W.FF" for the digits D = W * 100 + FF; its length.
uint32_t TwoDecimals(bool negative, uint32_t digits, char* text) {
  char* p = text;
  if (negative) *p++ = '-';
  p = std::to_chars(p, p + 8, digits / 100).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + digits / 10 % 10);
  *p++ = static_cast<char>('0' + digits % 10);
  return static_cast<uint32_t>(p - text);
}

// The exhaustive tests' step: the sanitizers slow the general reader by two
// orders, so there every 101st text runs, which still passes every power of
// ten and both ends.
#ifdef VELMORA_SANITIZE
constexpr uint32_t kStride = 101;
#else
constexpr uint32_t kStride = 1;
#endif

// The exact way on every text [-]W.FF whose digits lie below 2^24, both
// signs: taken, and the general reader's single to the bit.
TEST(ValExactTile, EveryTwoDecimalTextBelowTheLimitReadsAsTheGeneralReader) {
  RealEnvSet();
  constexpr uint32_t kLimit = uint32_t{1} << 24;
  std::string first;
  const auto check = [&first](bool negative, uint32_t d) {
    // Digits after the text, which the word-wide way loads and must not use.
    char text[16];
    std::memset(text, '7', sizeof text);
    const uint32_t n = TwoDecimals(negative, d, text);
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    float exact = 7, wide = 8, general = 9;
    const bool took = ValExactTileSingle(p, n, &exact);
    const bool tookWide = ValExactTileSingleAhead(p, n, sizeof text, &wide);
    const bool read = GeneralSingle(text, n, &general);
    if (first.empty() && (!took || !read || std::memcmp(&exact, &general, sizeof exact) != 0))
      first = std::string(text, n) + (took ? (read ? ": another single" : ": the general reader fails") : ": not taken");
    if (first.empty() && (!tookWide || std::memcmp(&wide, &general, sizeof wide) != 0))
      first = std::string(text, n) + (tookWide ? ": another single, a word at a time" : ": not taken a word at a time");
  };
  for (const bool negative : {false, true}) {
    for (uint32_t d = 0; d < kLimit; d += kStride) check(negative, d);
    check(negative, kLimit - 1);
  }
  EXPECT_EQ(first, "");
}

// "[-]D", or "[-]D." with a point after the digits, in text, whose bytes
// after it are digits a word-wide reader must not use; its length.
uint32_t WholeNumber(bool negative, uint32_t digits, bool point, char (&text)[16]) {
  std::memset(text, '3', sizeof text);
  char* e = text;
  if (negative) *e++ = '-';
  e = std::to_chars(e, e + 8, digits).ptr;
  if (point) *e++ = '.';
  return static_cast<uint32_t>(e - text);
}

// And with a point after them and no decimals, as the published tiles
// write -9999.: every one of up to seven digits, both signs, to the
// general reader's bits.
TEST(ValExactTile, EveryWholeNumberWithItsPointReadsAsTheGeneralReader) {
  RealEnvSet();
  std::string first;
  for (const bool negative : {false, true}) {
    for (uint32_t d = 0; d < 10000000 && first.empty(); d += kStride) {
      char text[16];
      const uint32_t n = WholeNumber(negative, d, true, text);
      float wide = 1, general = 2;
      const bool took = ValExactTileSingleAhead(reinterpret_cast<const uint8_t*>(text), n, sizeof text, &wide);
      const bool read = RtValSingle(text, n, &general);
      if (!took || !read || std::memcmp(&wide, &general, sizeof wide) != 0)
        first = std::string(text, n) + (took ? (read ? ": another single" : ": the general reader fails") : ": not taken");
    }
  }
  EXPECT_EQ(first, "");
}

// A word at a time it also takes whole numbers of up to seven digits, as
// the no-data value -9999 is written: every one of them, both signs, to the
// bits of the short way's own (which the test above holds to the general
// reader), with digits after the text that it must not use.
TEST(ValExactTile, EveryWholeNumberOfSevenDigitsReadsAsTheShortWay) {
  RealEnvSet();
  std::string first;
  for (const bool negative : {false, true}) {
    for (uint32_t d = 0; d < 10000000 && first.empty(); d += kStride) {
      char text[16];
      const uint32_t n = WholeNumber(negative, d, false, text);
      const auto* p = reinterpret_cast<const uint8_t*>(text);
      float wide = 1, shortWay = 2;
      const bool took = ValExactTileSingleAhead(p, n, sizeof text, &wide);
      const bool read = ValShortTileSingle(p, n, &shortWay);
      if (!took || !read || std::memcmp(&wide, &shortWay, sizeof wide) != 0)
        first = std::string(text, n) + (took ? ": another single" : ": not taken");
    }
  }
  EXPECT_EQ(first, "");
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"0000000", true}, {"-0", true},   {"-0000000", true}, {"9999999", true}, {"-9999", true},
      {"00000000", false}, {"10000000", false}, {"+1", false}, {"1-", false},  {" 1", false},
      {"1 ", false},     {"-", false},   {"", false},        {"1/", false},     {"1:", false},
      {".", false},      {"-.", false},  {"1..", false},     {"1.0", false},    {"10000000.", false},
      {"1.x", false},
  };
  for (const Case& c : cases) {
    char padded[32];
    std::memset(padded, '5', sizeof padded);
    const auto n = static_cast<uint32_t>(std::strlen(c.text));
    std::memcpy(padded, c.text, n);
    const auto* q = reinterpret_cast<const uint8_t*>(padded);
    float wide = 42, shortWay = 43;
    EXPECT_EQ(ValExactTileSingleAhead(q, n, sizeof padded, &wide), c.taken) << c.text;
    if (!c.taken) {
      EXPECT_EQ(wide, 42) << c.text;
      continue;
    }
    ASSERT_TRUE(ValShortTileSingle(q, n, &shortWay)) << c.text;
    EXPECT_EQ(std::memcmp(&wide, &shortWay, sizeof wide), 0) << c.text;
  }
}

// The edges of its form: leading zeros, the limit, the digit count, every
// byte that is not a digit in each place; what it leaves goes the other
// ways, which still read it to the general reader's bits.
TEST(ValExactTile, TheFormsEdgesAreTakenOrLeftAsTheyShouldBe) {
  RealEnvSet();
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"0.00", true},          {"-0.00", true},        {"0000000.01", true},   {"-0012.34", true},
      {"167772.15", true},     {"-167772.15", true},   {"167772.16", false},   {"99999.99", true},
      {"100000.00", true},     {"00000001.00", false}, {"1.0", false},         {"1.000", false},
      {"12", false},           {".25", false},         {"-.25", false},        {"+1.25", false},
      {"1.2x", false},         {"1.x5", false},        {"1x.25", false},       {"1 .25", false},
      {"--1.25", false},       {"1:.25", false},       {"1/.25", false},       {"", false},
      {"-", false},            {"1.25 ", false},       {" 1.25", false},       {"4294967.29", false},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.text);
    const auto n = static_cast<uint32_t>(std::strlen(c.text));
    float exact = 42, wide = 43;
    EXPECT_EQ(ValExactTileSingle(p, n, &exact), c.taken) << c.text;
    // A word at a time, with digits after the text and with too few bytes
    // to load.
    char padded[32];
    std::memset(padded, '5', sizeof padded);
    std::memcpy(padded, c.text, n);
    const auto* q = reinterpret_cast<const uint8_t*>(padded);
    // It takes whole numbers too (the test below).
    const std::string t = c.text;
    const size_t from = t.starts_with("-") ? 1 : 0;
    const bool whole = t.size() > from && t.size() - from <= 7 && t.find_first_not_of("0123456789", from) == t.npos;
    EXPECT_EQ(ValExactTileSingleAhead(q, n, sizeof padded, &wide), c.taken || whole) << c.text;
    EXPECT_FALSE(ValExactTileSingleAhead(q, n, 8, &wide)) << c.text;
    if (c.taken) {
      EXPECT_EQ(std::memcmp(&exact, &wide, sizeof exact), 0) << c.text;
    }
    if (!c.taken) {
      EXPECT_EQ(exact, 42) << c.text;
      continue;
    }
    float general = 0;
    ASSERT_TRUE(GeneralSingle(c.text, n, &general)) << c.text;
    EXPECT_EQ(std::memcmp(&exact, &general, sizeof exact), 0) << c.text << " " << exact << " " << general;
  }
  float zero = 1;
  ASSERT_TRUE(ValExactTileSingle(reinterpret_cast<const uint8_t*>("-0.00"), 5, &zero));
  EXPECT_FALSE(std::signbit(zero));  // the whole number 0: no sign
}

TEST(ValShortTile, LongDigitRunsAndLeadingZerosReadToTheSameBits) {
  RealEnvSet();
  std::mt19937_64 random(20261218);
  std::string first;
  for (int k = 0; k < 300000; ++k) {
    const int intDigits = 1 + static_cast<int>(random() % 9);
    std::string text = random() % 2 ? "-" : "";
    const bool zeros = random() % 8 == 0;
    for (int i = 0; i < intDigits; ++i) text += static_cast<char>('0' + (zeros && i < 3 ? 0 : random() % 10));
    const int decimals = static_cast<int>(random() % 3);
    if (decimals) text += '.';
    for (int i = 0; i < decimals; ++i) text += static_cast<char>('0' + random() % 10);
    const std::string d = Difference(text);
    if (!d.empty() && first.empty()) first = d;
  }
  EXPECT_EQ(first, "");
}

TEST(ValShortTile, OtherTextsAreLeftToTheOtherWays) {
  RealEnvSet();
  for (const char* text : {"", "-", "+7", ".5", "1.", "1.234", "1234567890", "12a", "1 2", " 1", "1e3", "&H7F", "1.5%",
                           "--1", "1.2.3", "0000000012.5", "12.5 "}) {
    long double v = 42;
    EXPECT_FALSE(ValShortTile(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), &v))
        << text;
    EXPECT_EQ(v, 42) << text;
  }
  long double v = 0;
  ASSERT_TRUE(ValShortTile(reinterpret_cast<const uint8_t*>("-12.50"), 6, &v));
  EXPECT_EQ(v, static_cast<long double>(-12.5f));
  ASSERT_TRUE(ValShortTile(reinterpret_cast<const uint8_t*>("123456789.01"), 12, &v));
  EXPECT_EQ(v, static_cast<long double>(123456789.01));  // nine digits and more: a double
  ASSERT_TRUE(ValShortTile(reinterpret_cast<const uint8_t*>("-0.00"), 5, &v));
  EXPECT_FALSE(std::signbit(v));  // an integer has no negative zero
}

}  // namespace
