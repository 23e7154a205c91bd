// Picture formatting. The digits come from the powers-of-ten table, one
// rounded extended step at a time, and are then read exactly off the scaled
// value; no library conversion is involved, so the text is the same wherever
// the program runs.
#include "runtime/picture.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "platform/codepage.h"
#include "runtime/error_numbers.h"
#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

constexpr uint32_t kLocalResult = 512;

bool StartsField(const uint8_t* p, uint32_t n, uint32_t i) {
  uint8_t next = i + 1 < n ? p[i + 1] : 0;
  switch (p[i]) {
    case '#':
    case '&':
    case '!':
    case '@':
      return true;
    case '*':
      return next == '*';
    case '\\':
      return next == '\\';
    case '+':
      return next == '#' || (next == '.' && i + 2 < n && p[i + 2] == '#');
    case '.':
      return next == '#';
    default:
      return false;
  }
}

// Copies literal bytes from p[i] until a field starts; returns where it
// starts, or n.
uint32_t CopyLiteral(const uint8_t* p, uint32_t n, uint32_t i, uint8_t* out, uint32_t* len) {
  while (i < n) {
    uint8_t b = p[i];
    if (b == '_') {
      // A closing "_" has nothing to escape and stays as it is.
      if (i + 1 == n) {
        out[(*len)++] = b;
        return n;
      }
      b = p[++i];
    } else if (StartsField(p, n, i)) {
      return i;
    }
    out[(*len)++] = b;
    ++i;
    // A double-byte character goes whole, so its second byte is never read
    // as "\" or "@".
    if (IsCp932Lead(b) && i < n) out[(*len)++] = p[i++];
  }
  return n;
}

char Digit(const DigitString& d, int64_t j) { return j < d.length ? d.digits[j] : '0'; }

uint32_t Overflow(double v, uint8_t* out) {
  out[0] = '%';
  return 1 + FreeForm(v, out + 1);
}

int ClampDigits(int64_t n) { return n < 0 ? -1 : n > kMaxDigits ? kMaxDigits : static_cast<int>(n); }

uint32_t FixedField(const PictureField& f, double v, uint8_t* out) {
  if (!std::isfinite(v)) return Overflow(v, out);
  const bool zero = v == 0;
  const bool negative = !zero && std::signbit(v);
  const int64_t signPosition = f.sign == SignLeading || (f.sign == SignDefault && negative) ? 1 : 0;
  const int64_t available = f.integerPositions - (f.currency ? 1 : 0) - signPosition;
  // Whether a digit can stand before the point: a leading "+" and the "\"
  // take a position but hold no digit, so "+.##" gives one half as "+.50".
  const bool integerDigits = f.integerPositions - (f.currency ? 1 : 0) - (f.sign == SignLeading ? 1 : 0) > 0;

  DigitString d = {{'0'}, 1, 0};
  if (!zero) {
    ScaledReal s = ScaleToOneDigit(v);
    d = MakeDigitString(s, ClampDigits(f.decimalPlaces + s.e + 1));
  }
  int64_t e = d.exponent;
  // Nothing significant to show and no digit position before the point:
  // only decimals, as for any value below one, rather than an overflow.
  if ((zero || d.length == 0) && !integerDigits) {
    e = -1;
    d.length = 0;
  }

  const int64_t needed = e >= 0 ? e + 1 + (f.separators ? e / 3 : 0) : (integerDigits ? 1 : 0);
  if (needed > available) return Overflow(v, out);

  uint32_t len = 0;
  for (int64_t i = 0; i < available - needed; ++i) out[len++] = f.fill;
  if (f.sign == SignLeading) out[len++] = negative ? '-' : '+';
  if (f.sign == SignDefault && negative) out[len++] = '-';
  if (f.currency) out[len++] = '\\';
  int64_t j = 0;  // next digit of d
  if (e >= 0) {
    for (; j <= e; ++j) {
      if (f.separators && j > 0 && (e + 1 - j) % 3 == 0) out[len++] = ',';
      out[len++] = Digit(d, j);
    }
  } else if (integerDigits) {
    out[len++] = '0';
  }
  if (f.point) out[len++] = '.';
  int64_t places = f.decimalPlaces;
  if (e < 0) {
    for (int64_t z = 0; z < -e - 1 && places > 0; ++z, --places) out[len++] = '0';
  }
  for (; places > 0; --places) out[len++] = Digit(d, j++);
  if (f.sign == SignTrailingPlus) out[len++] = negative ? '-' : '+';
  if (f.sign == SignTrailingMinus) out[len++] = negative ? '-' : ' ';
  return len;
}

// The exponent form. The sign keeps its position in the default mode too
// (the fill for a value that is not negative), so the digits stand in the
// same places for either sign; only a field without integer positions has
// no room for a "-" there. The other integer positions hold the leading
// significant digits, the decimal places the next ones; then "E", the
// exponent's sign and its digits, at least two for "^^^^" and at least three
// for "^^^^^": "##.##^^^^" gives 123.456 as " 1.23E+02", ".##^^^^" gives
// 0.5 as ".50E+00". "," only counts as a position here. Zero has exponent 0
// and, when there are integer positions, one "0" before the point.
uint32_t ExponentField(const PictureField& f, double v, uint8_t* out) {
  const bool zero = v == 0;
  const bool negative = !zero && std::signbit(v);
  const int64_t positions = f.integerPositions - (f.currency ? 1 : 0);
  const bool reserved = f.sign == SignLeading || (f.sign == SignDefault && (positions > 0 || negative));
  const int64_t leading = positions - (reserved ? 1 : 0);
  if (!std::isfinite(v) || leading < 0 || (leading == 0 && f.decimalPlaces == 0)) return Overflow(v, out);

  DigitString d = {{'0'}, 1, 0};
  int64_t exponent = 0;
  if (!zero) {
    d = MakeDigitString(ScaleToOneDigit(v), ClampDigits(leading + f.decimalPlaces));
    exponent = d.exponent + 1 - leading;
  }

  uint32_t len = 0;
  if (f.sign == SignDefault && reserved) out[len++] = negative ? '-' : f.fill;
  if (f.sign == SignLeading) out[len++] = negative ? '-' : '+';
  if (f.currency) out[len++] = '\\';
  int64_t j = 0;
  if (zero) {
    for (int64_t i = 1; i < leading; ++i) out[len++] = f.fill;
    if (leading > 0) out[len++] = '0';
    j = 1;
  } else {
    for (; j < leading; ++j) out[len++] = Digit(d, j);
  }
  if (f.point) out[len++] = '.';
  for (int64_t i = 0; i < f.decimalPlaces; ++i) out[len++] = Digit(d, j++);

  out[len++] = 'E';
  out[len++] = exponent < 0 ? '-' : '+';
  uint64_t magnitude = exponent < 0 ? -static_cast<uint64_t>(exponent) : static_cast<uint64_t>(exponent);
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int width = f.exponentCarets == 5 ? 3 : 2; count < width;) reversed[count++] = '0';
  while (count > 0) out[len++] = reversed[--count];

  if (f.sign == SignTrailingPlus) out[len++] = negative ? '-' : '+';
  if (f.sign == SignTrailingMinus) out[len++] = negative ? '-' : ' ';
  return len;
}

}  // namespace

ScaledReal ScaleToOneDigit(double v) {
  long double x = std::fabs(static_cast<long double>(v));
  int e = 0;
  if (x >= 2) {
    for (int i = 0; i < 9; ++i) {
      if (x >= TenPowers[i]) {
        x = x / TenPowers[i];
        e += TenPowerExponents[i];
      }
    }
  } else if (x < 1) {
    for (int i = 0; i < 9; ++i) {
      if (x <= TenNegPowers[i]) {
        x = x / TenNegPowers[i];
        e += TenPowerExponents[i];
      }
    }
    e = -e;
    if (!(x >= 1 && x < 2)) {
      e -= 1;
      x = x * 10;
    }
  }
  return {x, e};
}

DigitString MakeDigitString(ScaledReal s, int n) {
  DigitString d{};
  if (n < 0) return d;
  // 1 <= x < 10: x = m / 2^shift exactly, with shift from 60 to 63; each
  // digit is the integer part of ten times the fraction left.
  int binary = 0;
  long double fraction = std::frexp(s.x, &binary);
  const uint64_t m = static_cast<uint64_t>(std::ldexp(fraction, 64));
  const int shift = 64 - binary;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  const int first = static_cast<int>(m >> shift);
  if (n == 0) {
    if (first >= 5) d = {{'1'}, 1, s.e + 1};
    return d;
  }
  if (n > kMaxDigits) n = kMaxDigits;

  int digits[kMaxDigits + 1];
  digits[0] = first;
  unsigned __int128 rest = m & mask;
  for (int j = 1; j <= n; ++j) {  // digit n + 1 is the last one read
    rest *= 10;
    digits[j] = static_cast<int>(rest >> shift);
    rest &= mask;
  }
  d.exponent = s.e;
  if (digits[n] >= 5) {
    int j = n - 1;
    while (j >= 0 && digits[j] == 9) digits[j--] = 0;
    if (j < 0) return {{'1'}, 1, s.e + 1};
    ++digits[j];
  }
  int length = n;
  while (length > 1 && digits[length - 1] == 0) --length;
  for (int j = 0; j < length; ++j) d.digits[j] = static_cast<char>('0' + digits[j]);
  d.length = length;
  return d;
}

DigitString DigitStringOf(double v, int n) {
  if (v == 0) return {{'0'}, 1, 0};
  return MakeDigitString(ScaleToOneDigit(v), n);
}

uint32_t FreeForm(double v, uint8_t* out) {
  uint32_t len = 0;
  out[len++] = std::signbit(v) && v != 0 && !std::isnan(v) ? '-' : ' ';
  if (std::isnan(v) || std::isinf(v)) {
    std::memcpy(out + len, std::isnan(v) ? "nan" : "inf", 3);
    return len + 3;
  }
  if (v == 0) {
    out[len++] = '0';
    return len;
  }
  const DigitString d = DigitStringOf(v, 15);
  const int e = d.exponent;
  if (e >= 0 && e < 15) {
    for (int j = 0; j <= e; ++j) out[len++] = Digit(d, j);
    if (d.length > e + 1) {
      out[len++] = '.';
      for (int j = e + 1; j < d.length; ++j) out[len++] = d.digits[j];
    }
  } else if (e < 0 && d.length - e - 2 < 15) {
    out[len++] = '.';
    for (int j = 0; j < -e - 1; ++j) out[len++] = '0';
    for (int j = 0; j < d.length; ++j) out[len++] = d.digits[j];
  } else {
    out[len++] = d.digits[0];
    if (d.length > 1) {
      out[len++] = '.';
      for (int j = 1; j < d.length; ++j) out[len++] = d.digits[j];
    }
    const int magnitude = e < 0 ? -e : e;
    out[len++] = 'D';
    out[len++] = e < 0 ? '-' : '+';
    out[len++] = static_cast<uint8_t>('0' + magnitude / 100);
    out[len++] = static_cast<uint8_t>('0' + magnitude / 10 % 10);
    out[len++] = static_cast<uint8_t>('0' + magnitude % 10);
  }
  return len;
}

uint32_t ReadPictureField(const uint8_t* p, uint32_t n, uint32_t i, PictureField* f) {
  *f = PictureField{0, 0, false, ' ', false, false, SignDefault, 0};
  if (i < n && p[i] == '+') {
    f->sign = SignLeading;
    f->integerPositions = 1;
    ++i;
  }
  if (i < n && p[i] == '*') f->fill = '*';
  for (; i < n; ++i) {
    const uint8_t b = p[i];
    if (b != '#' && b != '*' && b != '\\' && b != '.' && b != ',') break;
    if (b == '.' && !f->point) {
      f->point = true;
    } else if (f->point) {
      ++f->decimalPlaces;
    } else {
      ++f->integerPositions;
    }
    if (b == ',') f->separators = true;
    if (b == '\\') f->currency = true;
  }
  if (n - i >= 4 && std::memcmp(p + i, "^^^^", 4) == 0) {
    f->exponentCarets = 4;
    i += 4;
    if (i < n && p[i] == '^') {
      f->exponentCarets = 5;
      ++i;
    }
  }
  if (f->sign == SignDefault && i < n && (p[i] == '+' || p[i] == '-')) {
    f->sign = p[i] == '+' ? SignTrailingPlus : SignTrailingMinus;
    ++i;
  }
  return i;
}

uint32_t FormatField(const PictureField& f, double v, uint8_t* out) {
  return f.exponentCarets != 0 ? ExponentField(f, v, out) : FixedField(f, v, out);
}

PictureResult FormatPicture(const uint8_t* p, uint32_t n, double v, uint8_t* out) {
  if (n == 0) return {0, FreeForm(v, out)};
  if (const void* zero = std::memchr(p, 0, n)) n = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p);
  uint32_t len = 0;
  uint32_t i = CopyLiteral(p, n, 0, out, &len);
  if (i >= n) return {ErInvalidArgument, 0};
  const uint8_t b = p[i];
  if (b != '#' && b != '*' && b != '\\' && b != '.' && b != '+') return {ErWrongType, 0};
  PictureField field;
  i = ReadPictureField(p, n, i, &field);
  len += FormatField(field, v, out + len);
  // Anything from a second field on is dropped.
  CopyLiteral(p, n, i, out, &len);
  return {0, len};
}

void RtFormatUsing(long double value) {
  TextValue picture;
  TextPop(&picture);
  const double v = static_cast<double>(value);

  // The picture is read where it lies: nothing is allocated in the store
  // until it is released, so its bytes cannot move.
  uint8_t local[kLocalResult];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* out = local;
  const uint64_t room = uint64_t{picture.length} + kPictureSlack;
  if (room > kLocalResult) {
    large.reset(new (std::nothrow) uint8_t[room]);
    if (!large) {
      TextRelease(&picture);
      RtRaise(ErOutOfMemory, 0x9703);
      return;
    }
    out = large.get();
  }

  const PictureResult result = FormatPicture(picture.bytes, picture.length, v, out);
  // Taking the real as a double and scaling it leave inexact and perhaps
  // overflow flags that belong to no statement of the program.
  std::feclearexcept(FE_ALL_EXCEPT);
  TextRelease(&picture);
  if (result.error != 0) {
    RtRaise(result.error, 0x9704);
    return;
  }
  TextPushTemp(out, result.length);
}
