// RtVal's short way for the texts a tile writes most: a sign or none, one to
// nine digits, and a point with one or two decimals or none. The digits fit
// 32 bits, so their count decides the type and no digit loop beyond the
// text's few bytes runs; every step on the value is the short way's own
// (the same product of the same power of ten, the same whole-number test,
// the same rounding to the type), so the result is the same to the bit.
#include "runtime/real.h"
#include "runtime/text.h"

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

}  // namespace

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
