// RtVal: the number at the start of a text. Digits are gathered exactly,
// cut to 64 bits without rounding, then scaled by the runtime's own powers of
// ten, each product rounded to the 80-bit format; the type the text asks for
// rounds the result once more. Range checks compare before converting, so no
// overflow flag is left behind for the next real check to find.
#include <bit>

#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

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
  for (int k = 0; left; ++k) {
    if (left & TenPowerExponents[k]) {
      x = x * table[k];
      left -= TenPowerExponents[k];
    }
  }
  return x;
}

// Whether x (not negative) is a whole number, for the sizes that matter to
// the integer types: adding 2^63 leaves steps of one, so the round trip
// rounds x to an integer without touching the control word.
bool Whole(long double x, int64_t power) {
  if (power >= 0) return true;
  if (x > 0x1p31L) return false;
  return (x + 0x1p63L) - 0x1p63L == x;
}

struct Reading {
  ValStatus status;
  ElementType type;
};

// The readers give the value itself, not through memory: an 80-bit store
// followed by its load stalls.
long double Radix(const uint8_t* p, uint32_t n, unsigned base, Reading* r) {
  // At or above this, one more digit overflows the double.
  const double limit = base == 16 ? 0x1p1020 : 0x1p1021;
  double v = 0;
  r->type = EtDouble;
  r->status = ValOk;
  for (uint32_t i = 0; i < n; ++i) {
    unsigned d;
    uint8_t c = p[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      break;
    if (d >= base) break;
    if (v >= limit) {
      r->status = ValOutOfRange;
      return 0;
    }
    v = v * base + d;
  }
  return v;
}

long double ReadDecimal(const uint8_t* p, uint32_t n, Reading* r) {
  r->type = EtInt16;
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
  // Without a digit the exponent is still read and its range still rules:
  // "+.E999" is out of range like ".0E999", while "+.E5" has no number.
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
  if (power >= 512 || power <= -512) {
    r->status = ValOutOfRange;
    return 0;
  }
  if (!any) {
    r->status = ValNoNumber;
    return 0;
  }

  long double x = Scale(digits, power);
  long double v = negative ? -x : x;
  ElementType t;
  if (letter == 'e') {
    t = EtSingle;
  } else if (letter == 'd') {
    t = EtDouble;
  } else {
    bool whole = Whole(x, power);
    bool int16 = whole && v >= -32768.0L && v <= 32767.0L;
    bool int32 = whole && v >= -2147483648.0L && v <= 2147483647.0L;
    for (;;) {
      uint8_t c = i < n ? p[i] : 0;
      if (c == '%' && !int16) {
        ++i;  // the byte after it decides
        continue;
      }
      if (c == '%')
        t = EtInt16;
      else if (c == '&')
        t = int32 ? EtInt32 : EtDouble;
      else if (c == '!')
        t = EtSingle;
      else if (c == '#')
        t = EtDouble;
      else if (int16)
        t = EtInt16;
      else if (int32)
        t = EtInt32;
      else
        t = significant < 8 ? EtSingle : EtDouble;
      break;
    }
  }

  r->type = t;
  r->status = ValOk;
  switch (t) {
    case EtInt16:
    case EtInt32:
      return v == 0 ? 0 : v;  // integers have no negative zero
    case EtSingle:
      if (x >= kSingleOverflow) break;
      return static_cast<float>(v);
    default:
      if (x >= kDoubleOverflow) break;
      return static_cast<double>(v);
  }
  r->type = EtInt16;
  r->status = ValOutOfRange;
  return 0;
}

long double ReadText(const uint8_t* p, uint32_t n, Reading* r) {
  r->status = ValOk;
  r->type = EtInt16;
  uint32_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  if (i == n) return 0;
  uint8_t c = p[i];
  bool hasNext = i + 1 < n;
  uint8_t next = hasNext ? p[i + 1] : 0;
  if (c == '&') {
    uint8_t form = next | 0x20;
    if ((form == 'h' || form == 'o') && i + 2 < n) return Radix(p + i + 2, n - i - 2, form == 'h' ? 16 : 8, r);
    return 0;
  }
  if (c == '+' || c == '-') {
    if (!hasNext || !(IsDigit(next) || next == '.')) return 0;
  } else if (c == '.') {
    if (!hasNext || !IsDigit(next)) return 0;
  } else if (!IsDigit(c)) {
    return 0;
  }
  // A blank ends the number: no part of the decimal form takes one, so the
  // reader stops there as it would at the end.
  long double v = ReadDecimal(p + i, n - i, r);
  if (r->status == ValNoNumber) {
    r->status = ValOk;
    r->type = EtInt16;
    return 0;
  }
  return v;
}

// The usual text of a tile: optional sign, digits, optionally a point and
// digits, and nothing after. Up to 18 significant digits are gathered in 64
// bits, exactly as the general reader gathers them, and go through the same
// products of the same table: the value is the same to the last bit. False,
// with *out untouched, for any other text.
bool ShortDecimal(const uint8_t* p, uint32_t n, long double* out) {
  constexpr int kShortDigits = 18;
  if (n == 0 || n > 24) return false;
  uint32_t i = 0;
  const bool negative = p[0] == '-';
  if (p[0] == '-' || p[0] == '+') ++i;
  if (i == n || !IsDigit(p[i])) return false;
  uint64_t digits = 0;
  int significant = 0;
  for (; i < n && IsDigit(p[i]); ++i) {
    unsigned d = p[i] - '0';
    if (significant == 0 && d == 0) continue;
    digits = digits * 10 + d;
    ++significant;
  }
  int power = 0;
  if (i < n && p[i] == '.') {
    for (++i; i < n && IsDigit(p[i]); ++i) {
      unsigned d = p[i] - '0';
      --power;
      if (significant == 0 && d == 0) continue;
      digits = digits * 10 + d;
      ++significant;
    }
  }
  if (i != n || significant > kShortDigits) return false;

  // At most 24 places: the factors 10^-16, 10^-8, 10^-4, 10^-2, 10^-1 of
  // the table, largest first, as the general reader takes them.
  auto x = static_cast<long double>(digits);
  const int left = -power;
  if (left & 16) x = x * TenNegPowers[4];
  if (left & 8) x = x * TenNegPowers[5];
  if (left & 4) x = x * TenNegPowers[6];
  if (left & 2) x = x * TenNegPowers[7];
  if (left & 1) x = x * TenNegPowers[8];
  const long double v = negative ? -x : x;
  const bool whole = Whole(x, power);
  if (whole && v >= -2147483648.0L && v <= 2147483647.0L) {
    *out = v == 0 ? 0 : v;  // a 16-bit or 32-bit integer: no negative zero
  } else if (significant < 8) {
    *out = static_cast<float>(v);
  } else {
    *out = static_cast<double>(v);
  }
  return true;
}

}  // namespace

bool ValShortDecimal(const uint8_t* p, uint32_t n, long double* out) { return ShortDecimal(p, n, out); }

ValStatus ValReadDecimalTyped(const uint8_t* p, uint32_t n, long double* out, ElementType* type) {
  Reading r;
  *out = ReadDecimal(p, n, &r);
  *type = r.type;
  return r.status;
}

ValStatus ValReadDecimal(const uint8_t* p, uint32_t n, long double* out) {
  ElementType type;
  return ValReadDecimalTyped(p, n, out, &type);
}

ValStatus ValReadText(const uint8_t* p, uint32_t n, long double* out, ElementType* type) {
  Reading r;
  *out = ReadText(p, n, &r);
  *type = r.type;
  return r.status;
}

long double RtVal() {
  TextValue t;
  TextPop(&t);
  long double quick;
  if (ShortDecimal(t.bytes, t.length, &quick)) {
    TextReleaseLast(&t);
    return quick;
  }
  Reading r;
  long double v = ReadText(t.bytes, t.length, &r);
  TextReleaseLast(&t);
  if (r.status == ValOutOfRange) {
    RtRaise(ErOverflow, 0x9F01);
    return 0;
  }
  return v;
}
