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

}  // namespace

bool ValShortTile(const uint8_t* p, uint32_t n, long double* out) {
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
  const long double v = negative ? -x : x;
  // Nine digits stay below 2^31 and so within 32 bits; with decimals the
  // value is whole when adding 2^63 leaves it where it was.
  const bool whole = decimals == 0 || (x + 0x1p63L) - 0x1p63L == x;
  if (whole) {
    *out = v == 0 ? 0 : v;  // an integer: no negative zero
  } else if (digits < kSingleDigits) {
    *out = static_cast<float>(v);
  } else {
    *out = static_cast<double>(v);
  }
  return true;
}
