// Picture formatting: a real as text through a picture of digit positions,
// and the free number form used for an empty picture and for a number that
// does not fit its field.
#pragma once

#include <cstdint>

#include "runtime/rt_types.h"

// Significant digits a DigitString holds at most. A field that asks for more
// gets these, rounded at the last one, and zeros after them: a double carries
// no more than 17 significant digits, so nothing real is lost.
constexpr int kMaxDigits = 18;

// Bytes FreeForm writes at most: sign, 15 digits, point, "D", sign, 3 digits.
constexpr uint32_t kFreeFormMax = 24;

// The result of a picture of n bytes is at most n + kPictureSlack bytes: a
// field's text is at most its own bytes plus a few sign, point and exponent
// bytes, or "%" and a FreeForm.
constexpr uint32_t kPictureSlack = 64;

// |v| brought to one digit before the point with the powers-of-ten table,
// every step rounded to a 64-bit significand: 1 <= x < 10, |v| ~ x * 10^e.
struct ScaledReal {
  long double x;
  int e;
};

// The digits of a value prepared for a field: no trailing zeros, empty when
// the field shows no significant digit; |v| ~ 0.d1d2... * 10^(exponent + 1).
struct DigitString {
  char digits[kMaxDigits];  // '0' to '9'
  int length;
  int exponent;
};

// v finite and not zero.
ScaledReal ScaleToOneDigit(double v);
// n significant digits of the scaled value, rounded half up on the magnitude
// from the exact digits of s.x; n above kMaxDigits counts as kMaxDigits.
DigitString MakeDigitString(ScaledReal s, int n);
// The same from the value; zero gives "0" with exponent 0.
DigitString DigitStringOf(double v, int n);

// The free number form of a double with a leading blank for a value that is
// not negative; returns the length written (at most kFreeFormMax). Not
// finite: "inf", "-inf" and "nan", with the same sign position.
uint32_t FreeForm(double v, uint8_t* out);

enum SignMode : uint8_t {
  SignDefault,        // "-" for a negative value, in one of the positions
  SignLeading,        // "+" or "-" always, in the "+" position
  SignTrailingPlus,   // "+" or "-" after the number
  SignTrailingMinus,  // "-" or a blank after the number
};

struct PictureField {
  int64_t integerPositions;
  int64_t decimalPlaces;
  bool point;
  uint8_t fill;  // ' ' or '*'
  bool currency;
  bool separators;
  SignMode sign;
  uint8_t exponentCarets;  // 0, or 4 or 5 for the exponent form
};

// Reads the field that starts at picture[start] (a byte that may start a
// numeric field); returns the index after it, trailing sign included.
uint32_t ReadPictureField(const uint8_t* picture, uint32_t n, uint32_t start, PictureField* field);

// The field's text for v; out needs room for the field's bytes plus
// kPictureSlack. Returns the length written.
uint32_t FormatField(const PictureField& field, double v, uint8_t* out);

// A whole picture: the FreeForm when it is empty, else prefix, field and
// suffix, up to its first zero byte. error is 0, or ErInvalidArgument (no
// field) or ErWrongType (a field that is not numeric); out needs n + kPictureSlack bytes.
struct PictureResult {
  uint16_t error;
  uint32_t length;
};
PictureResult FormatPicture(const uint8_t* picture, uint32_t n, double v, uint8_t* out);
