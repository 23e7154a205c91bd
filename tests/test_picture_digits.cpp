// The DigitString against an exact reference: the scaling redone in integer
// arithmetic (each quotient and product rounded to a 64-bit significand,
// nearest, ties to even), and the digits of the scaled value read from its
// exact decimal expansion with big integers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/picture.h"
#include "runtime/real.h"

namespace {

// A positive extended value m * 2^k, m with its top bit set.
struct Ext {
  uint64_t m;
  int k;
  bool operator==(const Ext&) const = default;
};

bool Less(Ext a, Ext b) { return a.k != b.k ? a.k < b.k : a.m < b.m; }

// Rounds q * 2^k, q below 2^128, to a 64-bit significand.
Ext Round(unsigned __int128 q, int k, bool sticky) {
  int bits = 0;
  for (unsigned __int128 t = q; t != 0; t >>= 1) ++bits;
  if (bits <= 64) return {static_cast<uint64_t>(q << (64 - bits)), k - (64 - bits)};
  const int drop = bits - 64;
  unsigned __int128 kept = q >> drop;
  const unsigned __int128 rest = q & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  if (rest > half || (rest == half && (sticky || (kept & 1)))) ++kept;
  k += drop;
  if (kept >> 64) {
    kept >>= 1;
    ++k;
  }
  return {static_cast<uint64_t>(kept), k};
}

Ext Divide(Ext a, Ext b) {
  // a.m * 2^64 / b.m lies between 2^63 and 2^65.
  const unsigned __int128 n = static_cast<unsigned __int128>(a.m) << 64;
  const unsigned __int128 q = n / b.m;
  const unsigned __int128 r = n % b.m;
  // One more quotient bit decides a remainder's half exactly.
  const unsigned __int128 q2 = (q << 1) | (2 * r >= b.m ? 1 : 0);
  const bool sticky = (2 * r) % b.m != 0;
  return Round(q2, a.k - b.k - 65, sticky);
}

Ext TimesTen(Ext a) { return Round(static_cast<unsigned __int128>(a.m) * 10, a.k, false); }

Ext FromWords(uint16_t signExponent, uint64_t significand) {
  return {significand, (signExponent & 0x7FFF) - 16383 - 63};
}

Ext FromDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int k = -1074;
  if (exponent != 0) {
    m |= uint64_t{1} << 52;
    k = exponent - 1075;
  }
  while (!(m >> 63)) {
    m <<= 1;
    --k;
  }
  return {m, k};
}

Ext FromLongDouble(long double x) {
  uint8_t bytes[16] = {};
  std::memcpy(bytes, &x, 10);
  uint64_t m;
  uint16_t se;
  std::memcpy(&m, bytes, 8);
  std::memcpy(&se, bytes + 8, 2);
  return FromWords(se, m);
}

// The table as written down for the runtime, sign-and-exponent word and
// significand.
struct Entry {
  uint16_t se;
  uint64_t m;
};
const Entry kPositive[9] = {
    {0x4351, 0xAA7EEBFB9DF9DE8C}, {0x41A8, 0x93BA47C980E98CDF}, {0x40D3, 0xC2781F49FFCFA6D5},
    {0x4069, 0x9DC5ADA82B70B59E}, {0x4034, 0x8E1BC9BF04000000}, {0x4019, 0xBEBC200000000000},
    {0x400C, 0x9C40000000000000}, {0x4005, 0xC800000000000000}, {0x4002, 0xA000000000000000},
};
const Entry kNegative[9] = {
    {0x3CAC, 0xC0314325637A19CA}, {0x3E55, 0xDDD0467C64BCE4F4}, {0x3F2A, 0xA87FEA27A539E9C5},
    {0x3F94, 0xCFB11EAD453994CE}, {0x3FC9, 0xE69594BEC44DE166}, {0x3FE4, 0xABCC77118461CF01},
    {0x3FF1, 0xD1B71758E219652E}, {0x3FF8, 0xA3D70A3D70A3D70B}, {0x3FFB, 0xCCCCCCCCCCCCCCCD},
};
const int kPowers[9] = {256, 128, 64, 32, 16, 8, 4, 2, 1};

struct RefScaled {
  Ext x;
  int e;
};

RefScaled RefScale(double v) {
  Ext x = FromDouble(std::fabs(v));
  const Ext one = {uint64_t{1} << 63, -63};
  const Ext two = {uint64_t{1} << 63, -62};
  int e = 0;
  if (!Less(x, two)) {
    for (int i = 0; i < 9; ++i) {
      Ext t = FromWords(kPositive[i].se, kPositive[i].m);
      if (!Less(x, t)) {
        x = Divide(x, t);
        e += kPowers[i];
      }
    }
  } else if (Less(x, one)) {
    for (int i = 0; i < 9; ++i) {
      Ext t = FromWords(kNegative[i].se, kNegative[i].m);
      if (!Less(t, x)) {
        x = Divide(x, t);
        e += kPowers[i];
      }
    }
    e = -e;
    if (Less(x, one) || !Less(x, two)) {
      --e;
      x = TimesTen(x);
    }
  }
  return {x, e};
}

// Decimal digits of m * 5^s, which is x * 10^s for x = m / 2^s.
std::string ExactDigits(uint64_t m, int s) {
  std::vector<uint32_t> n = {static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
  for (int i = 0; i < s; ++i) {
    uint64_t carry = 0;
    for (uint32_t& limb : n) {
      uint64_t t = uint64_t{limb} * 5 + carry;
      limb = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry) n.push_back(static_cast<uint32_t>(carry));
  }
  std::string reversed;
  while (!(n.size() == 1 && n[0] == 0)) {
    uint64_t rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      uint64_t cur = (rem << 32) | n[i];
      n[i] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
    }
    reversed.push_back(static_cast<char>('0' + rem));
    while (n.size() > 1 && n.back() == 0) n.pop_back();
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

struct RefDigits {
  std::string digits;
  int exponent;
};

RefDigits RefDigitString(RefScaled s, int n) {
  if (n < 0) return {"", 0};
  // 1 <= x < 10, so x = m / 2^-k with -k from 60 to 63 and one digit before
  // the point.
  const std::string all = ExactDigits(s.x.m, -s.x.k);
  if (all.size() != static_cast<size_t>(-s.x.k) + 1) ADD_FAILURE() << "scaled value outside 1 to 10";
  if (n == 0) return all[0] >= '5' ? RefDigits{"1", s.e + 1} : RefDigits{"", 0};
  if (n > kMaxDigits) n = kMaxDigits;
  std::string kept = all.substr(0, n);
  if (all[n] >= '5') {
    int i = n - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i < 0) return {"1", s.e + 1};
    ++kept[i];
  }
  while (kept.size() > 1 && kept.back() == '0') kept.pop_back();
  return {kept, s.e};
}

TEST(DigitStringReference, TableIsTheRuntimes) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(FromLongDouble(TenPowers[i]), FromWords(kPositive[i].se, kPositive[i].m)) << kPowers[i];
    EXPECT_EQ(FromLongDouble(TenNegPowers[i]), FromWords(kNegative[i].se, kNegative[i].m)) << -kPowers[i];
    EXPECT_EQ(TenPowerExponents[i], kPowers[i]);
  }
}

// The reference itself, on values whose digits are known by hand.
TEST(DigitStringReference, KnownValues) {
  RefDigits third = RefDigitString(RefScale(1.0 / 3), 18);
  EXPECT_EQ(third.digits, "333333333333333315");
  EXPECT_EQ(third.exponent, -1);
  RefDigits big = RefDigitString(RefScale(12345.6), 15);
  EXPECT_EQ(big.digits, "123456");
  EXPECT_EQ(big.exponent, 4);
  EXPECT_EQ(ExactDigits(uint64_t{0xA} << 60, 63), "1250000000000000000000000000000000000000000000000000000000000000");
}

void Compare(double v, int n, long* agreed) {
  const RefScaled ref = RefScale(v);
  const ScaledReal got = ScaleToOneDigit(v);
  ASSERT_EQ(FromLongDouble(got.x), ref.x) << "scaled value of " << v;
  ASSERT_EQ(got.e, ref.e) << "exponent of " << v;
  const RefDigits want = RefDigitString(ref, n);
  const DigitString d = DigitStringOf(v, n);
  ASSERT_EQ(std::string(d.digits, d.length), want.digits) << v << " with " << n << " digits";
  ASSERT_EQ(d.exponent, want.exponent) << v << " with " << n << " digits";
  ++*agreed;
}

TEST(DigitStringReference, RandomValues) {
  std::mt19937_64 random(0x5EED2A8);
  std::uniform_int_distribution<int> digits(-2, 20);
  long agreed = 0;
  for (int i = 0; i < 200000 && !HasFatalFailure(); ++i) {
    // Any finite double, subnormals included.
    uint64_t bits = random() & ~(uint64_t{1} << 63);
    if ((bits >> 52) == 0x7FF || bits == 0) continue;
    double v;
    std::memcpy(&v, &bits, 8);
    Compare(random() & 1 ? -v : v, digits(random), &agreed);
  }
  for (int i = 0; i < 200000 && !HasFatalFailure(); ++i) {
    // Short decimals, many of them at or near a rounding tie.
    std::uniform_int_distribution<int64_t> mantissa(1, 99999999);
    std::uniform_int_distribution<int> scale(-12, 12);
    const double v = static_cast<double>(mantissa(random)) * std::pow(10.0, scale(random)) * (random() & 1 ? 5 : 1);
    Compare(v, digits(random), &agreed);
  }
  for (int i = 0; i < 100000 && !HasFatalFailure(); ++i) {
    // Exact binary fractions: ties that nothing has rounded away.
    std::uniform_int_distribution<int64_t> numerator(1, int64_t{1} << 40);
    std::uniform_int_distribution<int> shift(0, 30);
    const double v = std::ldexp(static_cast<double>(numerator(random)), -shift(random));
    Compare(v, digits(random), &agreed);
  }
  for (int i = 0; i < 100000 && !HasFatalFailure(); ++i) {
    // Placements like the header's, with their eleven or twelve digits.
    std::uniform_real_distribution<double> degrees(20, 160);
    const double v = static_cast<double>(static_cast<long double>(degrees(random)) + 2.777777778e-05);
    Compare(v, 11 + (random() & 1), &agreed);
  }
  std::cout << "DigitString agreed with the exact reference in " << agreed << " cases\n";
}

}  // namespace
