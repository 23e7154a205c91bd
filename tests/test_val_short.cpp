// The tile texts' short way of RtVal against RtVal's own short way, to the
// bit (and stored as a single, as a cell takes it), on every text of up to four digits before the point and up to two
// after it, with and without a sign, and on random ones of up to nine
// digits; and the texts it must leave to the others.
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
