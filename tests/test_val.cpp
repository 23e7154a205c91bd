// RtVal: the table of texts, the typed results, and a check of the decimal
// path against an exact model of its arithmetic.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "runtime/real.h"
#include "runtime/rt_inline.h"
#include "tests/text_support.h"

namespace {

using Val = TextFixture;

// RtVal takes its argument off the text stack, so the text goes there first; tests read
// TextStackDepth afterwards to see it gone.
long double ValOf(const std::string& s) {
  PushText(s);
  return RtVal();
}

bool IsSingle(long double v) { return v == static_cast<long double>(static_cast<float>(v)); }
bool IsDouble(long double v) { return v == static_cast<long double>(static_cast<double>(v)); }

// value is compared without tolerance, so an inexact decimal is written as its float or double
// first: 0.1L would not match the single read from 0.1.
struct ValCase {
  const char* text;
  long double value;
  ElementType type;
};

// The type follows from the text as well as the value. Without suffix or exponent a whole value
// takes the narrowest integer that holds it (12.0 is EtInt16, 32768 is EtInt32); otherwise the
// digits decide, seven significant ones giving a single and eight a double, so 1.500000 and
// 1.5000000 differ in type alone.
TEST_F(Val, TextsGiveTheirTypedNumbers) {
  const ValCase cases[] = {
      {"12 34", 12, EtInt16},
      {"  -12.5abc", -12.5L, EtSingle},
      {"1.5%", 1.5L, EtSingle},
      {"40000", 40000, EtInt32},
      {"3000000000", 3000000000.0L, EtDouble},
      {"1.2345678", static_cast<double>(1.2345678), EtDouble},
      {"1.234567", static_cast<float>(1.234567f), EtSingle},
      {"1e2", 100, EtSingle},
      {"&H1F", 31, EtDouble},
      {"&O17", 15, EtDouble},
      {"&Hxyz", 0, EtDouble},
      {"- 5", 0, EtInt16},
      {".x", 0, EtInt16},
      {"+.", 0, EtInt16},
      {"+.E5", 0, EtInt16},
      {"-.D-511", 0, EtInt16},
      {"abc", 0, EtInt16},
      {"1D39", static_cast<double>(1e39), EtDouble},
      // Around those: blanks, first bytes, suffixes, widths.
      {"", 0, EtInt16},
      {"    ", 0, EtInt16},
      {"\t5", 0, EtInt16},
      {"1 2", 1, EtInt16},
      {"&", 0, EtInt16},
      {"&H", 0, EtInt16},
      {"&X12", 0, EtInt16},
      {"&h1f", 31, EtDouble},
      {"&o17", 15, EtDouble},
      {"&O8", 0, EtDouble},
      {"&H1G", 1, EtDouble},
      {"&H1F 2", 31, EtDouble},
      {"&HFFFFFFFF", 4294967295.0L, EtDouble},
      {"-.5", -0.5L, EtSingle},
      {"+7", 7, EtInt16},
      {"00012", 12, EtInt16},
      {"0.0", 0, EtInt16},
      {"-0", 0, EtInt16},
      {"32767", 32767, EtInt16},
      {"-32768", -32768, EtInt16},
      {"32768", 32768, EtInt32},
      {"2147483647", 2147483647, EtInt32},
      {"-2147483648", -2147483648.0L, EtInt32},
      {"2147483648", 2147483648.0L, EtDouble},
      {"1.5000000", 1.5L, EtDouble},
      {"1.500000", 1.5L, EtSingle},
      {"12.0", 12, EtInt16},
      {"1.5#", 1.5L, EtDouble},
      {"1!", 1, EtSingle},
      {"7&", 7, EtInt32},
      {"1.5&", 1.5L, EtDouble},
      {"40000%", 40000, EtInt32},
      {"7%", 7, EtInt16},
      {"1.5%!", 1.5L, EtSingle},
      {"1.5%#", 1.5L, EtDouble},
      {"12e", 12, EtSingle},
      {"12e+", 12, EtSingle},
      {"1d", 1, EtDouble},
      {"1.5e+2", 150, EtSingle},
      {"2.5E-1!", 0.25L, EtSingle},
      {"0.1", static_cast<float>(0.1f), EtSingle},
      {"0.000123", static_cast<float>(0.000123f), EtSingle},
      {"123.45", 123.4499969482421875L, EtSingle},
      {"-9999", -9999, EtInt16},
      {"1E38", static_cast<float>(1e38f), EtSingle},
      {"3.4028235E38", FLT_MAX, EtSingle},
      {"1.7976931348623157D308", DBL_MAX, EtDouble},
      {"1E-45", FLT_TRUE_MIN, EtSingle},
      {"1E-50", 0, EtSingle},
      // 31 digits: three beyond the 28 kept only scale.
      {"1234567890123456789012345678901", static_cast<double>(1.234567890123456789e30), EtDouble},
  };
  for (const auto& c : cases) {
    long double v;
    ElementType type;
    std::string s = c.text;
    ASSERT_EQ(ValReadText(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), &v, &type),
              ValOk)
        << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(ValOf(s), c.value) << c.text;
  }
  EXPECT_EQ(TextStackDepth(), 0);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(Val, SingleAndDoubleResultsAreExactlyOfTheirType) {
  long double six = ValOf("1.234567");
  EXPECT_TRUE(IsSingle(six));
  EXPECT_NE(six, 1.234567L);
  long double eight = ValOf("1.2345678");
  EXPECT_TRUE(IsDouble(eight));
  EXPECT_FALSE(IsSingle(eight));
  EXPECT_EQ(ValOf("123.45"), static_cast<long double>(123.45f));
  EXPECT_EQ(ValOf("-12.5abc"), -12.5L);
}

TEST_F(Val, OutOfRangeRaisesSix) {
  // Two limits meet here. The power of ten, with the decimals counted in, must stay within -511 to
  // 511: 0.1D-511 comes to -512 and fails. 1E39 passes that but is too large for a single. The
  // power is checked even without digits, so +.E999 raises while +.E5 reads as 0. The exponent
  // 4294967297 is 2^32 + 1 and would pass for 1 if it wrapped at 32 bits.
  for (const char* text :
       {"1E600", "1E-600", "1E39", "3.4028236E38", "1D309", "-1E39", "1E512", "1E-512", "1E99999999999999999999",
        "1E4294967297", "0.1D-511", ".0E999", "0E999", "+.E999", "-.D-999", "+.e512"}) {
    PushText(text);
    EXPECT_RAISES(RtVal(), 6, 0x9F01);
    // The text must leave the stack on the raising way too.
    EXPECT_EQ(TextStackDepth(), 0) << text;
  }
  // No exponent letter is needed to leave the range: 600 zeros and the 1 are 601 decimals, which
  // make the power -601.
  std::string zeros = "0." + std::string(600, '0') + "1";
  PushText(zeros);
  EXPECT_RAISES(RtVal(), 6, 0x9F01);
  // 255 digits F accumulate to 2^1020 in double; one more is past its range.
  PushText("&H" + std::string(256, 'F'));
  EXPECT_RAISES(RtVal(), 6, 0x9F01);
  EXPECT_EQ(ValOf("&H" + std::string(255, 'F')), 0x1p1020L);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(Val, EdgesOfTheDecimalPowerStayInRange) {
  // -511 is the last power accepted, and 0.1D-510 below reaches it through its one decimal. Both
  // read as 0 and do not raise, unlike 1E-512.
  EXPECT_EQ(ValOf("1D-511"), 0);  // below the double's subnormals
  EXPECT_EQ(ValOf("1D308"), static_cast<long double>(1e308));
  EXPECT_EQ(ValOf("0.1D-510"), 0);
}

TEST_F(Val, ReadingLeavesNoFlagForTheRealCheck) {
  // Narrowing 1E-45 or 1D-400 to its type can set the processor's underflow flag, which must not
  // outlive the read. RtCheckReal gives nothing to compare, so the test passes when no call
  // raises.
  for (const char* text : {"1E38", "1E-45", "1D-400", "3.4028235E38", "&HFFFFFFFFFFFFFFFFFFFF"}) {
    ValOf(text);
    RtCheckReal();
  }
  long double v;
  const char* big = "1E39";
  EXPECT_EQ(ValReadDecimal(reinterpret_cast<const uint8_t*>(big), 4, &v), ValOutOfRange);
  RtCheckReal();
  SUCCEED();
}

struct DecimalCase {
  const char* field;
  ValStatus status;
  long double value;
};

// Stricter at the front than RtVal: a leading blank or &H is no number here, and a text without
// digits gets a status of its own instead of the value 0. What follows the number is still
// ignored, and the power is still checked before the digits are missed, so E999 is out of range
// while E5 is no number.
TEST_F(Val, DecimalFormForFieldReader) {
  const DecimalCase cases[] = {
      {"2", ValOk, 2},
      {"2.5", ValOk, 2.5L},
      {"3abc", ValOk, 3},
      {"-1", ValOk, -1},
      {"1e600", ValOutOfRange, 0},
      {"abc", ValNoNumber, 0},
      {"", ValNoNumber, 0},
      {".", ValNoNumber, 0},
      {"+", ValNoNumber, 0},
      {"&H3", ValNoNumber, 0},
      {" 3", ValNoNumber, 0},
      {"40000", ValOk, 40000},
      {"3  ", ValOk, 3},
      {"E5", ValNoNumber, 0},
      {"E999", ValOutOfRange, 0},
      {"+.e9", ValNoNumber, 0},
      {"0.6", ValOk, static_cast<float>(0.6f)},
  };
  for (const auto& c : cases) {
    long double v = -1;
    EXPECT_EQ(ValReadDecimal(reinterpret_cast<const uint8_t*>(c.field), static_cast<uint32_t>(strlen(c.field)), &v),
              c.status)
        << c.field;
    if (c.status == ValOk) {
      EXPECT_EQ(v, c.value) << c.field;
    }
  }
}

TEST_F(Val, SingleReadKeepsItsValueInTheArithmetic) {
  long double tenth = ValOf("0.1");
  // 0.1 as a single lies a little above a tenth, and times 10 the excess is about 1.5e-8. A
  // single's step above 1 is about 1.2e-7, so a product cut to single would be exactly 1; the
  // excess has to last until RtToInt16 rounds it away.
  long double product = RealSeal(RealSeal(tenth) * 10);
  RtCheckReal();
  EXPECT_EQ(product, 1.00000001490116119384765625L);
  EXPECT_EQ(RtToInt16(product), 1);
}

// ---------------------------------------------------------------- exact model

// An extended value as significand times a power of two.
struct Ext {
  uint64_t sig;
  int exp;
};

// 16383 is the exponent's bias, and 63 moves the exponent from the significand's top bit to its
// lowest, where Ext counts it: 0x4002 gives 16386 - 16383 - 63 = -60.
Ext FromBits(uint16_t signExp, uint64_t sig) { return Ext{sig, (signExp & 0x7FFF) - 16383 - 63}; }

// The table as written, word for word.
const Ext kUp[9] = {
    FromBits(0x4351, 0xAA7EEBFB9DF9DE8C), FromBits(0x41A8, 0x93BA47C980E98CDF), FromBits(0x40D3, 0xC2781F49FFCFA6D5),
    FromBits(0x4069, 0x9DC5ADA82B70B59E), FromBits(0x4034, 0x8E1BC9BF04000000), FromBits(0x4019, 0xBEBC200000000000),
    FromBits(0x400C, 0x9C40000000000000), FromBits(0x4005, 0xC800000000000000), FromBits(0x4002, 0xA000000000000000),
};
// In the order of kUp: entry k serves the bit 256 >> k of the power. Negative powers of ten have
// no finite binary form, so these are rounded, and the model carries their error along instead of
// dividing.
const Ext kDown[9] = {
    FromBits(0x3CAC, 0xC0314325637A19CA), FromBits(0x3E55, 0xDDD0467C64BCE4F4), FromBits(0x3F2A, 0xA87FEA27A539E9C5),
    FromBits(0x3F94, 0xCFB11EAD453994CE), FromBits(0x3FC9, 0xE69594BEC44DE166), FromBits(0x3FE4, 0xABCC77118461CF01),
    FromBits(0x3FF1, 0xD1B71758E219652E), FromBits(0x3FF8, 0xA3D70A3D70A3D70B), FromBits(0x3FFB, 0xCCCCCCCCCCCCCCCD),
};

// Rounds the bits of v below `drop` off, to nearest, ties to even.
unsigned __int128 RoundOff(unsigned __int128 v, int drop) {
  if (drop <= 0) return v;
  // A shift by 128 would be undefined; a 64-bit significand is then far below half a step, so 0 is
  // the rounded result.
  if (drop >= 128) return 0;
  unsigned __int128 kept = v >> drop;
  unsigned __int128 rest = v & ((static_cast<unsigned __int128>(1) << drop) - 1);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  // Binary 1010 with drop 2 is 2.5 and stays at 2; 1110 is 3.5 and becomes 4.
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  return kept;
}

int Width(unsigned __int128 v) {
  int w = 0;
  while (v) {
    ++w;
    v >>= 1;
  }
  return w;
}

// Both significands need their top bit set: the product then has 127 or 128 bits and drop is 63 or
// 64. With a narrow product drop would be negative, which RoundOff ignores but the exponent would
// still count.
Ext Multiply(Ext a, Ext b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a.sig) * b.sig;
  int drop = Width(p) - 64;
  unsigned __int128 q = RoundOff(p, drop);
  // Rounding up a run of 64 ones carries into a 65th bit; the bit shifted out is then 0, so
  // nothing is rounded twice.
  if (Width(q) > 64) {
    q >>= 1;
    ++drop;
  }
  return Ext{static_cast<uint64_t>(q), a.exp + b.exp + drop};
}

// Rounds to a format of `bits` significand bits whose smallest step is
// 2^minStep and whose largest exponent is maxExp; false on overflow.
bool RoundToFormat(Ext x, int bits, int minStep, int maxExp, long double* out) {
  if (x.sig == 0) {
    *out = 0;
    return true;
  }
  int top = x.exp + Width(x.sig) - 1;
  // Near the bottom of the format the step stops shrinking and precision is lost instead. 1E-45 as
  // a single has top -150; the step is held at -149 instead of -173, and 0.71 of a step rounds to
  // one.
  int step = std::max(top - (bits - 1), minStep);
  unsigned __int128 r = RoundOff(x.sig, step - x.exp);
  if (step - x.exp < 0) r = static_cast<unsigned __int128>(x.sig) << (x.exp - step);
  // The width is taken after rounding, because a carry can cross the limit: 3.4028236E38 has step
  // 104 and rounds to 2^24 steps, so 25 - 1 + 104 = 128 exceeds a single's 127.
  if (r && Width(r) - 1 + step > maxExp) return false;
  *out = std::ldexp(static_cast<long double>(static_cast<uint64_t>(r)), step);
  return true;
}

// value and type may be unset when outOfRange is true, so that has to be looked at first.
struct Generated {
  std::string text;
  bool outOfRange;
  long double value;
  ElementType type;
};

// A decimal text and what the reading rule makes of it, worked out with
// integers only.
Generated Generate(std::mt19937_64& rng) {
  auto digitsOf = [&](int n, int zeros) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i < zeros ? '0' : '0' + rng() % 10);
    return s;
  };
  int intLength = static_cast<int>(rng() % 32);
  int fracLength = static_cast<int>(rng() % 32);
  // Without a digit the text would be no number, a case this model does not cover.
  if (intLength + fracLength == 0) intLength = 1;
  std::string intPart = digitsOf(intLength, static_cast<int>(rng() % 4 == 0 ? rng() % (intLength + 1) : 0));
  std::string fracPart = digitsOf(fracLength, static_cast<int>(rng() % 4 == 0 ? rng() % (fracLength + 1) : 0));
  bool negative = rng() % 2;
  int letterPick = static_cast<int>(rng() % 3);  // 0 none, 1 E, 2 D
  int exponent = letterPick ? static_cast<int>(rng() % 801) - 400 : 0;

  Generated g;
  g.text = (negative ? "-" : "") + intPart + (fracLength || rng() % 2 ? "." : "") + fracPart;
  if (letterPick) g.text += (letterPick == 1 ? "E" : "D") + std::to_string(exponent);

  unsigned __int128 n = 0;
  int significant = 0;
  int64_t power = exponent;
  for (char ch : intPart) {
    if (significant == 0 && ch == '0') continue;
    if (significant < 28) {
      n = n * 10 + (ch - '0');
      ++significant;
    } else {
      ++power;
    }
  }
  for (char ch : fracPart) {
    if (significant == 0 && ch == '0') {
      // A leading zero only moves the point: 0.000123 becomes n = 123 with power -6, three for the
      // zeros and three for the digits.
      --power;
    } else if (significant < 28) {
      n = n * 10 + (ch - '0');
      ++significant;
      --power;
    }
  }
  g.outOfRange = power >= 512 || power <= -512;
  if (g.outOfRange) return g;

  // 28 digits can take 94 bits. Those beyond 64 are cut here, not rounded; rounding begins with
  // Multiply.
  int drop = std::max(Width(n) - 64, 0);
  Ext x{static_cast<uint64_t>(n >> drop), drop};
  // Multiply needs the top bit set; zero has none, and its shift by 64 would be undefined.
  if (x.sig) {
    int shift = 64 - Width(x.sig);
    x.sig <<= shift;
    x.exp -= shift;
  }
  const Ext* table = power < 0 ? kDown : kUp;
  int64_t left = power < 0 ? -power : power;
  for (int k = 0; k < 9; ++k) {
    // The bits of the power are taken from 256 down, and the order counts because each product is
    // rounded: 38 multiplies by the entries for 32, 4 and 2. Nine entries reach 511, hence the
    // limit above.
    if (x.sig && (left & (256 >> k))) x = Multiply(x, table[k]);
  }

  // Below exponent 0 the lowest -exp bits are the fraction and must be clear. At -64 or less the
  // value is under 1, and the shift would be undefined. 12.0 counts as whole because 120 times the
  // rounded tenth rounds back to 12.
  bool whole = x.sig == 0 || x.exp >= 0 || (x.exp > -64 && (x.sig & ((uint64_t{1} << -x.exp) - 1)) == 0);
  long double exact = 0;
  bool fits = RoundToFormat(x, 64, -16445, 16383, &exact);
  EXPECT_TRUE(fits);
  // The integer ranges are tested with the sign on: -32768 still fits EtInt16, while 32768 does
  // not.
  long double signedExact = negative ? -exact : exact;
  if (letterPick == 1)
    g.type = EtSingle;
  else if (letterPick == 2)
    g.type = EtDouble;
  else if (whole && signedExact >= -32768 && signedExact <= 32767)
    g.type = EtInt16;
  else if (whole && signedExact >= -2147483648.0L && signedExact <= 2147483647.0L)
    g.type = EtInt32;
  else
    g.type = significant < 8 ? EtSingle : EtDouble;

  long double rounded = exact;
  if (g.type == EtSingle) g.outOfRange = !RoundToFormat(x, 24, -149, 127, &rounded);
  if (g.type == EtDouble) g.outOfRange = !RoundToFormat(x, 53, -1074, 1023, &rounded);
  g.value = negative ? -rounded : rounded;
  // Integers have no negative zero.
  if (g.type == EtInt16 || g.type == EtInt32) g.value = signedExact == 0 ? 0 : signedExact;
  return g;
}

TEST_F(Val, DecimalPathMatchesExactModelOfTheTableArithmetic) {
  std::mt19937_64 rng(20240611);
  int checked = 0, ranged = 0;
  for (int round = 0; round < 200000; ++round) {
    Generated g = Generate(rng);
    long double v;
    ElementType type;
    ValStatus status =
        ValReadText(reinterpret_cast<const uint8_t*>(g.text.data()), static_cast<uint32_t>(g.text.size()), &v, &type);
    if (g.outOfRange) {
      ASSERT_EQ(status, ValOutOfRange) << g.text;
      ++ranged;
      continue;
    }
    ASSERT_EQ(status, ValOk) << g.text;
    ASSERT_EQ(type, g.type) << g.text;
    ASSERT_EQ(v, g.value) << g.text;
    // 0 and -0 compare equal, so the sign needs its own check.
    ASSERT_EQ(std::signbit(v), std::signbit(g.value)) << g.text;
    ++checked;
  }
  // Keeps the test from passing on almost nothing should the generator's ranges change.
  EXPECT_GT(checked, 100000);
  EXPECT_GT(ranged, 1000);
}

TEST_F(Val, ShortTextsWithExactProductsGiveTheNearestValue) {
  std::mt19937_64 rng(5);
  int checked = 0;
  for (int round = 0; round < 100000; ++round) {
    uint64_t digits = rng() % 100000000;
    int power = static_cast<int>(rng() % 28);
    // Only products whose odd part fits 64 bits are exact on the way.
    unsigned __int128 odd = digits;
    // Ten is 5 * 2 and the twos only move the exponent, so digits * 5^power is all that needs
    // room. When it fits, the only rounding is the last one, and the result must be the library's
    // nearest value.
    for (int i = 0; i < power; ++i) odd *= 5;
    if (odd >> 63) continue;
    bool single = rng() % 2;
    std::string text = std::to_string(digits) + (single ? "E" : "D") + std::to_string(power);
    long double v = ValOf(text);
    if (single) {
      ASSERT_EQ(v, static_cast<long double>(std::strtof(text.c_str(), nullptr))) << text;
    } else {
      std::string c = text;
      // strtod knows no exponent letter D.
      c[c.find('D')] = 'E';
      ASSERT_EQ(v, static_cast<long double>(std::strtod(c.c_str(), nullptr))) << text;
    }
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

}  // namespace
