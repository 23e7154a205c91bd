// RtVal: the number at the start of a text. Digits are gathered exactly,
// cut to 64 bits without rounding, then scaled by the runtime's own powers of
// ten, each product rounded to the 80-bit format; the type the text asks for
// rounds the result once more. Range checks compare before converting, so no
// overflow flag is left behind for the next real check to find.
#include <bit>
#include <cstring>

#include "runtime/real.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// From here on the conversion rounds to infinity.
constexpr long double kSingleOverflow = 0x1.ffffffp127L;
constexpr long double kDoubleOverflow = 0x1.fffffffffffff8p1023L;
constexpr int kMaxDigits = 28;
// Exponent digits stop counting here; the power is out of range already.
constexpr int64_t kExponentCeiling = 1000000000000;

long double Scale(unsigned __int128 digits, int64_t power) {
  auto high = static_cast<uint64_t>(digits >> 64);
  int width = high ? 128 - std::countl_zero(high) : 64 - std::countl_zero(static_cast<uint64_t>(digits));
  int drop = width > 64 ? width - 64 : 0;
  auto x = static_cast<long double>(static_cast<uint64_t>(digits >> drop));
  if (drop) x *= static_cast<long double>(uint64_t{1} << drop);
  const long double* table = power < 0 ? TenNegPowers : TenPowers;
  auto left = static_cast<int>(power < 0 ? -power : power);
  for (int k = 0; k < 9; ++k) {
    if (left & TenPowerExponents[k]) x = x * table[k];
  }
  return x;
}

bool WholeWithin(long double v, long double low, long double high) {
  return v >= low && v <= high && v == static_cast<long double>(static_cast<int64_t>(v));
}
bool WholeInt16(long double v) { return WholeWithin(v, -32768.0L, 32767.0L); }
bool WholeInt32(long double v) { return WholeWithin(v, -2147483648.0L, 2147483647.0L); }

ValStatus Radix(const uint8_t* p, uint32_t n, unsigned base, long double* out, ElementType* type) {
  // At or above this, one more digit overflows the double.
  const double limit = base == 16 ? 0x1p1020 : 0x1p1021;
  double v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    unsigned d;
    uint8_t c = p[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else break;
    if (d >= base) break;
    if (v >= limit) return ValOutOfRange;
    v = v * base + d;
  }
  *out = v;
  *type = EtDouble;
  return ValOk;
}

}  // namespace

ValStatus ValReadDecimalTyped(const uint8_t* p, uint32_t n, long double* out, ElementType* type) {
  *out = 0;
  *type = EtInt16;
  uint32_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';

  unsigned __int128 digits = 0;
  int significant = 0;
  int64_t power = 0;
  bool any = false;
  for (; i < n && IsDigit(p[i]); ++i) {
    any = true;
    unsigned d = p[i] - '0';
    if (significant == 0 && d == 0) continue;
    if (significant < kMaxDigits) {
      digits = digits * 10 + d;
      ++significant;
    } else {
      ++power;
    }
  }
  if (i < n && p[i] == '.') {
    for (++i; i < n && IsDigit(p[i]); ++i) {
      any = true;
      unsigned d = p[i] - '0';
      if (significant == 0 && d == 0) {
        --power;
      } else if (significant < kMaxDigits) {
        digits = digits * 10 + d;
        ++significant;
        --power;
      }
    }
  }
  if (!any) return ValNoNumber;

  uint8_t letter = 0;
  if (i < n && ((p[i] | 0x20) == 'e' || (p[i] | 0x20) == 'd')) {
    letter = p[i++] | 0x20;
    bool down = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) down = p[i++] == '-';
    int64_t e = 0;
    for (; i < n && IsDigit(p[i]); ++i) {
      if (e < kExponentCeiling) e = e * 10 + (p[i] - '0');
    }
    power += down ? -e : e;
  }
  if (power >= 512 || power <= -512) return ValOutOfRange;

  long double x = Scale(digits, power);
  long double v = negative ? -x : x;
  ElementType t;
  if (letter == 'e') {
    t = EtSingle;
  } else if (letter == 'd') {
    t = EtDouble;
  } else {
    for (;;) {
      uint8_t c = i < n ? p[i] : 0;
      if (c == '%' && !WholeInt16(v)) {
        ++i;  // the byte after it decides
        continue;
      }
      if (c == '%') t = EtInt16;
      else if (c == '&') t = WholeInt32(v) ? EtInt32 : EtDouble;
      else if (c == '!') t = EtSingle;
      else if (c == '#') t = EtDouble;
      else if (WholeInt16(v)) t = EtInt16;
      else if (WholeInt32(v)) t = EtInt32;
      else t = significant < 8 ? EtSingle : EtDouble;
      break;
    }
  }

  switch (t) {
    case EtInt16:
    case EtInt32:
      *out = static_cast<long double>(static_cast<int64_t>(v));
      break;
    case EtSingle:
      if (x >= kSingleOverflow) return ValOutOfRange;
      *out = static_cast<float>(v);
      break;
    default:
      if (x >= kDoubleOverflow) return ValOutOfRange;
      *out = static_cast<double>(v);
      break;
  }
  *type = t;
  return ValOk;
}

ValStatus ValReadDecimal(const uint8_t* p, uint32_t n, long double* out) {
  ElementType type;
  return ValReadDecimalTyped(p, n, out, &type);
}

ValStatus ValReadText(const uint8_t* p, uint32_t n, long double* out, ElementType* type) {
  *out = 0;
  *type = EtInt16;
  uint32_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  if (i == n) return ValOk;
  uint8_t c = p[i];
  bool hasNext = i + 1 < n;
  uint8_t next = hasNext ? p[i + 1] : 0;
  if (c == '&') {
    uint8_t form = next | 0x20;
    if ((form == 'h' || form == 'o') && i + 2 < n) return Radix(p + i + 2, n - i - 2, form == 'h' ? 16 : 8, out, type);
    return ValOk;
  }
  if (c == '+' || c == '-') {
    if (!hasNext || !(IsDigit(next) || next == '.')) return ValOk;
  } else if (c == '.') {
    if (!hasNext || !IsDigit(next)) return ValOk;
  } else if (!IsDigit(c)) {
    return ValOk;
  }
  // A blank ends the number.
  const uint8_t* start = p + i;
  uint32_t length = n - i;
  if (const void* blank = std::memchr(start, ' ', length)) length = static_cast<uint32_t>(static_cast<const uint8_t*>(blank) - start);
  ValStatus status = ValReadDecimalTyped(start, length, out, type);
  if (status == ValNoNumber) {
    *out = 0;
    *type = EtInt16;
    return ValOk;
  }
  return status;
}

long double RtVal() {
  TextValue t;
  TextPop(&t);
  long double v;
  ElementType type;
  ValStatus status = ValReadText(t.bytes, t.length, &v, &type);
  TextRelease(&t);
  if (status == ValOutOfRange) {
    RtRaise(6, 0x9F01);
    return 0;
  }
  return v;
}
