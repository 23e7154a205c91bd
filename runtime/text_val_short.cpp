// RtVal's short way for the texts a tile writes most: a sign or none, one to
// nine digits, and a point with one or two decimals or none. The digits fit
// 32 bits, so their count decides the type and no digit loop beyond the
// text's few bytes runs; every step on the value is the short way's own
// (the same product of the same power of ten, the same whole-number test,
// the same rounding to the type), so the result is the same to the bit.
#include "runtime/real.h"
#include "runtime/text.h"

#include <cstring>

namespace {

constexpr uint32_t kMostDigits = 9;
constexpr uint32_t kMostDecimals = 2;
// Below this the text has fewer than 8 significant digits: a single.
constexpr uint64_t kSingleDigits = 10000000;
constexpr int kTenthPower = 8;      // TenNegPowers[8] is 10^-1
constexpr int kHundredthPower = 7;  // TenNegPowers[7] is 10^-2

[[gnu::always_inline]] inline uint32_t Digit(uint8_t c) { return static_cast<uint32_t>(c) - '0'; }

// The type a tile text reads as.
enum class ShortType { kInteger, kSingle, kDouble };

// The text's value before its rounding to the type, and the type; false
// for a text of another form.
[[gnu::always_inline]] inline bool ReadShort(const uint8_t* p, uint32_t n, long double* value, ShortType* type) {
  if (n == 0) return false;
  const bool negative = p[0] == '-';
  uint32_t i = negative ? 1 : 0;
  uint64_t digits = 0;
  const uint32_t first = i;
  for (; i < n && Digit(p[i]) < 10; ++i) digits = digits * 10 + Digit(p[i]);
  if (i == first || i - first > kMostDigits) return false;
  uint32_t decimals = 0;
  if (i < n) {
    if (p[i] != '.') return false;
    const uint32_t point = ++i;
    for (; i < n && Digit(p[i]) < 10; ++i) digits = digits * 10 + Digit(p[i]);
    decimals = i - point;
    if (i != n || decimals == 0 || decimals > kMostDecimals) return false;
  }
  auto x = static_cast<long double>(static_cast<int64_t>(digits));
  if (decimals == 2) x = x * TenNegPowers[kHundredthPower];
  if (decimals == 1) x = x * TenNegPowers[kTenthPower];
  *value = negative ? -x : x;
  // Nine digits stay below 2^31 and so within 32 bits; with decimals the
  // value is whole when adding 2^63 leaves it where it was. Decimals that
  // are not all zeros put it a hundredth or more from every whole number,
  // far beyond the product's rounding, so it is not whole and the test need
  // not run.
  const bool zeroDecimals = decimals == 2 ? digits % 100 == 0 : digits % 10 == 0;
  if (decimals == 0 || (zeroDecimals && (x + 0x1p63L) - 0x1p63L == x)) {
    *type = ShortType::kInteger;
  } else {
    *type = digits < kSingleDigits ? ShortType::kSingle : ShortType::kDouble;
  }
  return true;
}

// The exact way for the commonest text of all, [-]d...d.dd: the digits as
// one whole number D below 2^24, and the cell D / 100 rounded once to a
// single. It is taken as D times 0.01 in double precision, then rounded
// to single: a quotient D / 100 that is not itself a single lies at least
// 2^-31 of its size from every point halfway between two singles, and the
// product errs by less than 2^-52 of it, so the one rounding is the
// quotient's; the multiplication is a third of a division's wait. That
// this is the bits the general reader's products and roundings leave is
// not argued here but checked on every D and both signs by the tests.
constexpr uint32_t kExactWholeDigits = 7;  // with the two decimals, nine: 32 bits hold them
constexpr uint32_t kExactLimit = uint32_t{1} << 24;

// The same with the whole digits read eight bytes at once, where eight bytes
// can be loaded from the first digit: they are moved to the top of a word,
// so the bytes past them fall out and zeros, leading, come in; each byte is
// checked to be a digit, and the eight become one number in three
// multiplications. A text of whole digits alone, as a tile writes its
// no-data value, is read the same way: an integer of up to seven digits is
// a single exactly, and has no negative zero.
constexpr uint64_t kZeros = 0x3030303030303030;  // '0' in every byte
constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
constexpr uint64_t kPastNine = 0x0606060606060606;  // a digit plus 6 stays below 16
constexpr uint32_t kWideBytes = 8;

// The whole digits p[0..count) (1 to 7 of them) as a number; false if one
// is not a digit.
[[gnu::always_inline]] inline bool WholeDigits(const uint8_t* p, uint32_t count, uint32_t* whole) {
  const uint32_t shift = 8 * (kWideBytes - count);
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const uint64_t d = (word << shift) ^ (kZeros << shift);
  if ((d | (d + kPastNine)) & kHighNibbles) return false;
  uint64_t v = d * 10 + (d >> 8);  // pairs of digits
  v = ((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
       ((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
      32;
  *whole = static_cast<uint32_t>(v);
  return true;
}

// The whole digits p[0..count) (1 to 7 of them) one byte at a time, for a
// text with no bytes to spare after it.
[[gnu::always_inline]] inline bool WholeDigitsByBytes(const uint8_t* p, uint32_t count, uint32_t* whole) {
  uint32_t digits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t d = Digit(p[i]);
    if (d > 9) return false;
    digits = digits * 10 + d;
  }
  *whole = digits;
  return true;
}

// The exact way, its whole digits read a word at a time (kWide) or byte by
// byte; a word at a time it also takes whole numbers alone.
template <bool kWide>
[[gnu::always_inline]] inline bool ReadExactForm(const uint8_t* p, uint32_t n, float* out) {
  if (n == 0) return false;
  const bool negative = p[0] == '-';
  const uint32_t i = negative ? 1 : 0;
  const auto whole = [p, i](uint32_t count, uint32_t* w) {
    return kWide ? WholeDigits(p + i, count, w) : WholeDigitsByBytes(p + i, count, w);
  };
  uint32_t w;
  if (n < 4 || p[n - 3] != '.') {
    // A point with no decimals after it ends a whole number too, as the
    // published tiles write their no-data value, -9999.
    const uint32_t digits = n - i - (n > i && p[n - 1] == '.' ? 1 : 0);
    if (!kWide || digits == 0 || digits > kExactWholeDigits || !whole(digits, &w)) return false;
    *out = negative && w != 0 ? -static_cast<float>(w) : static_cast<float>(w);
    return true;
  }
  const uint32_t tenths = Digit(p[n - 2]);
  const uint32_t hundredths = Digit(p[n - 1]);
  if (tenths > 9 || hundredths > 9) return false;
  const uint32_t point = n - 3;
  if (i == point || point - i > kExactWholeDigits || !whole(point - i, &w)) return false;
  const uint32_t digits = w * 100 + tenths * 10 + hundredths;
  if (digits >= kExactLimit) return false;
  // "-0.00" is the whole number 0, and an integer has no negative zero.
  const float x = static_cast<float>(static_cast<double>(digits) * 0.01);
  *out = negative && digits != 0 ? -x : x;
  return true;
}

[[gnu::always_inline]] inline bool ReadExact(const uint8_t* p, uint32_t n, float* out) {
  return ReadExactForm<false>(p, n, out);
}

}  // namespace

bool ValExactTileSingle(const uint8_t* p, uint32_t n, float* out) { return ReadExact(p, n, out); }

bool ValExactTileSingleAhead(const uint8_t* p, uint32_t n, uint32_t readable, float* out) {
  return readable > kWideBytes && ReadExactForm<true>(p, n, out);
}

bool ValShortTile(const uint8_t* p, uint32_t n, long double* out) {
  long double v;
  ShortType type;
  if (!ReadShort(p, n, &v, &type)) return false;
  switch (type) {
    case ShortType::kInteger:
      *out = v == 0 ? 0 : v;
      break;  // an integer: no negative zero
    case ShortType::kSingle:
      *out = static_cast<float>(v);
      break;
    case ShortType::kDouble:
      *out = static_cast<double>(v);
      break;
  }
  return true;
}

bool ValShortTileSingle(const uint8_t* p, uint32_t n, float* out) {
  if (ReadExact(p, n, out)) return true;
  long double v;
  ShortType type;
  if (!ReadShort(p, n, &v, &type)) return false;
  switch (type) {
    case ShortType::kInteger:
      *out = v == 0 ? 0.0f : static_cast<float>(v);
      break;
    case ShortType::kSingle:
      *out = static_cast<float>(v);
      break;
    case ShortType::kDouble:
      *out = static_cast<float>(static_cast<double>(v));
      break;
  }
  return true;
}
