// Picture formatting without the text stack: the field reader, the fixed and
// exponent forms, the free form and the DigitString, from known values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/picture.h"

namespace {

// What one formatting call gives: the error number, 0 for success, and the bytes written. A value
// too wide for its field is not an error; it shows as a "%" in the text.
struct Formatted {
  uint16_t error;
  std::string text;
};

Formatted Format(const std::string& picture, double v) {
  // The result can be longer than its picture: the empty picture turns 139.625 into eight
  // characters, and "#.##" turns -1.125 into "%-1.125". The slack pays for that, and it also keeps
  // the buffer from being empty when the picture is.
  std::vector<uint8_t> out(picture.size() + kPictureSlack);
  PictureResult r = FormatPicture(reinterpret_cast<const uint8_t*>(picture.data()),
                                  static_cast<uint32_t>(picture.size()), v, out.data());
  // The text is cut at the reported length; no terminating zero is looked for.
  return {r.error, std::string(reinterpret_cast<char*>(out.data()), r.length)};
}

std::string Free(double v) {
  uint8_t out[kFreeFormMax];
  uint32_t n = FreeForm(v, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Digits(const DigitString& d) { return std::string(d.digits, d.length); }

struct Case {
  const char* picture;
  double value;
  const char* expected;
};

// Requires error 0 in each case, overflowing values included. The picture and value go into the
// message because a failing table row has no line of its own.
void ExpectFormats(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Formatted f = Format(c.picture, c.value);
    EXPECT_EQ(f.error, 0) << "picture \"" << c.picture << "\" value " << c.value;
    EXPECT_EQ(f.text, c.expected) << "picture \"" << c.picture << "\" value " << c.value;
  }
}

const double kHalfCell = 2.777777778e-05;
// The sum is formed in long double and rounded to double once, at the end. Adding in double could
// round to a different neighbour where long double is wider.
double Plus(double a, double b) { return static_cast<double>(static_cast<long double>(a) + b); }
double Minus(double a, double b) { return static_cast<double>(static_cast<long double>(a) - b); }

// Four coordinates moved by half a cell. 139.625 + 0.00002777777778 is 139.62502777777778, which
// eight decimals round up to 139.62502778; the unused fourth integer position becomes the leading
// blank.
TEST(Picture, HeaderValues) {
  ExpectFormats({
      {"####.########", Plus(139.625, kHalfCell), " 139.62502778"},
      {"###.########", Minus(35.75000001241764, kHalfCell), " 35.74997223"},
      {"####.########", Plus(141, kHalfCell), " 141.00002778"},
      {"###.########", Minus(42.750000002483524, kHalfCell), " 42.74997222"},
  });
}

// A value that does not fit gives "%" followed by its free form, unrounded. Fit is judged after
// rounding: 99.996 in "##.##" becomes 100.00, three digits for two positions, so "% 99.996" comes
// out. A minus sign also needs a position, so -1.125 does not fit "#.##" while 1.125 does. In
// "##.## ##" the output ends where the second field would begin, keeping the blank between.
TEST(Picture, EdgeCases) {
  ExpectFormats({
      {"####.########", 0.0, "   0.00000000"},
      {"####.########", -0.0, "   0.00000000"},
      {"####.########", 0.5, "   0.50000000"},
      {"####.########", -0.5, "  -0.50000000"},
      {"####.########", -139.5, "-139.50000000"},
      {"####.########", 0.000000005, "   0.00000001"},
      {"####.########", 9999.999999995, "9999.99999999"},
      {"####.########", 12345.6, "% 12345.6"},
      {"###.########", -139.5, "%-139.5"},
      {"###.########", 999.999999995, "% 999.999999995"},
      {"#.##", 1.125, "1.13"},
      {"#.##", -1.125, "%-1.125"},
      {"#.##", 2.675, "2.67"},
      {"#.##", 0.125, "0.13"},
      {"#.##", 0.004, "0.00"},
      {"#.##", 0.005, "0.01"},
      {"##.##", 99.996, "% 99.996"},
      {"", 139.625, " 139.625"},
      {"", 0.1, " .1"},
      {"", 1.0 / 3, " .333333333333333"},
      {"", -2.0 / 3, "-.666666666666667"},
      {"", 1e15, " 1D+015"},
      {"", 1e14, " 100000000000000"},
      {"", 1.5e-15, " 1.5D-015"},
      {"", 0.0, " 0"},
      {"##.## ##", 1.5, " 1.50 "},
  });
}

// Error 5 means the picture ended without a numeric field; 13 means "!", "&" or "@" was met first.
// The scan goes left to right, so "ab!##" gives 13 although a numeric field follows. The value
// plays no part here.
TEST(Picture, PicturesWithoutNumericField) {
  struct Bad {
    const char* picture;
    uint16_t error;
  };
  for (const Bad& b : std::vector<Bad>{
           {"abc", 5},
           {"x_#", 5},      // the escaped "#" is a literal
           {"*x\\y+.", 5},  // single "*", "\" and "+" start nothing
           {"-", 5},
           {"!", 13},
           {"&", 13},
           {"@", 13},
           {"ab!##", 13},
           {"\x81", 5},  // a lead byte alone at the end
       }) {
    Formatted f = Format(b.picture, 1.5);
    EXPECT_EQ(f.error, b.error) << "picture \"" << b.picture << "\"";
  }
}

// The expected end is the offset just past the field. Every character that can hold a digit, sign,
// fill or currency mark counts as a position: "+##.##" has three before the point, "**##.##" four,
// and the comma makes "#,###.##" five. After the point, a comma or a second point counts as a
// decimal place, so "#.#,#" has three. Four or five carets belong to the field; three do not, and
// a sixth is left over. A leading plus rules out a trailing sign, so "+##-" ends at 3.
TEST(Picture, FieldReader) {
  struct FieldCase {
    const char* picture;
    uint32_t start;
    uint32_t end;
    PictureField field;
  };
  for (const FieldCase& c : std::vector<FieldCase>{
           {"####.########", 0, 13, {4, 8, true, ' ', false, false, SignDefault, 0}},
           {"###.########", 0, 12, {3, 8, true, ' ', false, false, SignDefault, 0}},
           {"+##.##", 0, 6, {3, 2, true, ' ', false, false, SignLeading, 0}},
           {"**##.##", 0, 7, {4, 2, true, '*', false, false, SignDefault, 0}},
           {"\\\\##", 0, 4, {4, 0, false, ' ', true, false, SignDefault, 0}},
           {"#,###.##", 0, 8, {5, 2, true, ' ', false, true, SignDefault, 0}},
           {"#.#,#", 0, 5, {1, 3, true, ' ', false, true, SignDefault, 0}},
           {"#.#.#", 0, 5, {1, 3, true, ' ', false, false, SignDefault, 0}},
           {".##", 0, 3, {0, 2, true, ' ', false, false, SignDefault, 0}},
           {"##.##+", 0, 6, {2, 2, true, ' ', false, false, SignTrailingPlus, 0}},
           {"##.##-x", 0, 6, {2, 2, true, ' ', false, false, SignTrailingMinus, 0}},
           {"+##-", 0, 3, {3, 0, false, ' ', false, false, SignLeading, 0}},
           {"##.##^^^^", 0, 9, {2, 2, true, ' ', false, false, SignDefault, 4}},
           {"##.##^^^^^", 0, 10, {2, 2, true, ' ', false, false, SignDefault, 5}},
           {"##.##^^^^^^", 0, 10, {2, 2, true, ' ', false, false, SignDefault, 5}},
           {"##.##^^^", 0, 5, {2, 2, true, ' ', false, false, SignDefault, 0}},
           {"##^^^^-", 0, 7, {2, 0, false, ' ', false, false, SignTrailingMinus, 4}},
           {"ab###", 2, 5, {3, 0, false, ' ', false, false, SignDefault, 0}},
           {"#x#", 0, 1, {1, 0, false, ' ', false, false, SignDefault, 0}},
       }) {
    std::string p = c.picture;
    PictureField f;
    uint32_t end =
        ReadPictureField(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()), c.start, &f);
    // Names the picture in failures of the checks below, which compare one member at a time to
    // show which part was misread.
    SCOPED_TRACE(p);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(f.integerPositions, c.field.integerPositions);
    EXPECT_EQ(f.decimalPlaces, c.field.decimalPlaces);
    EXPECT_EQ(f.point, c.field.point);
    EXPECT_EQ(f.fill, c.field.fill);
    EXPECT_EQ(f.currency, c.field.currency);
    EXPECT_EQ(f.separators, c.field.separators);
    EXPECT_EQ(f.sign, c.field.sign);
    EXPECT_EQ(f.exponentCarets, c.field.exponentCarets);
  }
}

// The sign and the currency mark sit directly before the first digit and use up integer positions.
// "\\##.##" has four, one of them for the mark, so 123 fits and 1234 does not. A trailing sign
// lies outside the count, which lets -99.5 fill "##.##-". Separators need room too: 12345 has five
// digits for the five positions of "#,###", but "12,345" takes six, so it overflows and is shown
// without a comma. Negative zero counts as positive.
TEST(Picture, SignModesFillCurrencySeparators) {
  ExpectFormats({
      {"+##.##", 1.5, " +1.50"},
      {"+##.##", -1.5, " -1.50"},
      {"+##.##", 0.0, " +0.00"},
      {"+##.##", -0.0, " +0.00"},
      {"+#.##", -12.5, "%-12.5"},
      {"##.##+", 1.5, " 1.50+"},
      {"##.##+", -1.5, " 1.50-"},
      {"##.##-", 1.5, " 1.50 "},
      {"##.##-", -1.5, " 1.50-"},
      {"##.##-", -99.5, "99.50-"},  // no position is kept for the sign
      {"#.##", -0.004, "%-.004"},   // still negative, and no room for its sign
      {"**##.##", 1.5, "***1.50"},
      {"**##.##", -1.5, "**-1.50"},
      {"**##.##", 1234.5, "1234.50"},
      {"\\\\##.##", 1.5, "  \\1.50"},
      {"\\\\##.##", -1.5, " -\\1.50"},
      {"\\\\##.##", 123.0, "\\123.00"},
      {"\\\\##.##", 1234.0, "% 1234"},
      {"**\\##", 5.0, "***\\5"},
      {"#,###,###", 1234567.0, "1,234,567"},
      {"#,###,###", 12345.0, "   12,345"},
      {"#,###,###", 123.0, "      123"},
      {"#,###,###", -123456.0, " -123,456"},
      {"#,###", 12345.0, "% 12345"},
      {"#,###.##", 1234.567, "1,234.57"},
      {"###", 0.4, "  0"},
      {"###", 0.5, "  1"},  // half up in magnitude
      {"###", -0.5, " -1"},
      // 999.5 / 100 rounds below 9.995, so the tie is lost in the scaling
      {"###", 999.5, "999"},
      {"###", 9.5, " 10"},
      {"#", 9.5, "% 9.5"},
      {"##", 9.5, "10"},
      {"#.###", 0.0005, "0.001"},
      {"#.####", 0.05, "0.0500"},
      {"#.#####", 0.000123456, "0.00012"},
  });
}

// No digit position before the point: a value below one shows only its
// decimals, and so do zero and values that round to zero.
TEST(Picture, FieldsWithoutIntegerDigits) {
  // With ".##" there is no room for a sign or for a carry: 0.996 rounds to 1.00 and overflows. The
  // plus in "+.##" adds one integer position, but the sign takes it, so -0.25 fits and 1.0 still
  // does not.
  ExpectFormats({
      {".##", 0.5, ".50"},
      {".##", 0.0, ".00"},
      {".##", 0.004, ".00"},
      {".##", 0.0001, ".00"},
      {".##", 0.996, "% .996"},
      {".##", 1.5, "% 1.5"},
      {".##", -0.5, "%-.5"},
      {".##", -0.004, "%-.004"},
      {"+.##", 0.5, "+.50"},
      {"+.##", -0.25, "-.25"},
      {"+.##", 0.0, "+.00"},
      {"+.##", 1.0, "% 1"},
      {".##-", -0.25, ".25-"},
  });
}

// "_" makes the next character literal and is dropped itself; at the very end of a picture it
// stands for itself. The "%" in "% 1" from "%##" is such a copied literal, not the overflow mark.
// In the double-byte cases a second byte of 0x5C read alone would pair with the backslash after it
// and start a currency field, and 0x40 would raise error 13.
TEST(Picture, LiteralsAroundTheField) {
  // The split literals are needed: a hex escape takes in every hex digit that follows, so "\x5C"
  // and "12" written together would be one escape.
  ExpectFormats({
      {"Lat ###.## deg", 35.5, "Lat  35.50 deg"},
      {"_#_##.#", 5.25, "##5.3"},
      {"##_", 12.0, "12_"},
      {"##__", 12.0, "12_"},
      {"##.## ##", -1.5, "-1.50 "},
      {"#x#", 1.0, "1x"},
      {"# a \\\\# b", 1.0, "1 a "},
      {"#+#", 1.0, "1+"},  // trailing plus; the second "#" is dropped
      {"(#.##)", 2.5, "(2.50)"},
      {"a+b.##", 0.25, "a+b.25"},  // "+" not before a digit position is literal
      {"+.5 +.#", 0.25, "+.5 +.3"},
      {"%##", 1.0, "% 1"},
      {"-##", 1.0, "- 1"},
      // double-byte characters are copied whole: their second byte is no
      // "\" or "@" of the picture
      {"\x95\x5C\x5C##", 12.0,
       "\x95\x5C\x5C"
       "12"},
      {"\x81\x40##", 12.0,
       "\x81\x40"
       "12"},
      {"##\x81\x40##", 12.0, "12\x81\x40"},
      {"_\x81\x40##", 12.0,
       "\x81\x40"
       "12"},
      {"\x82\xA0#", 7.0,
       "\x82\xA0"
       "7"},
      {"\xE0\x5C\x5C#", 7.0,
       "\xE0\x5C\x5C"
       "7"},
  });
}

// Infinity and NaN overflow a numeric field whatever its size, with or without carets, and the
// error stays 0. The sign of an infinity is shown, that of a NaN is not.
TEST(Picture, NotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectFormats({
      {"#.##", inf, "% inf"},
      {"#.##", -inf, "%-inf"},
      {"#.##", nan, "% nan"},
      {"#.##", -nan, "% nan"},
      {"#.##^^^^", inf, "% inf"},
      {"", inf, " inf"},
      {"", -inf, "-inf"},
      {"", nan, " nan"},
  });
}

// Digits fill the integer positions left after one is set aside for the sign, and the exponent
// makes up for it: 123456 in "###.#^^^^" has two left, giving 12.3 and E+04. A trailing sign frees
// that position, so 12345 in "###^^^^-" shows 123E+02. A carry moves into the exponent instead of
// overflowing: 9.996 becomes 1.00E+01. Four carets give two exponent digits, yet 1e300 still
// prints three, one character more than the picture. A comma adds a position here but no separator
// is printed.
TEST(Picture, ExponentForm) {
  ExpectFormats({
      {"##.##^^^^", 123.456, " 1.23E+02"},
      {"##.##^^^^", -123.456, "-1.23E+02"},
      {"##.##^^^^", 0.0, " 0.00E+00"},
      {"##.##^^^^", 9.996, " 1.00E+01"},
      {"##.##^^^^", 1.0, " 1.00E+00"},
      {"##.##^^^^^", 123.456, " 1.23E+002"},
      {"##.##^^^^^", 0.000123456, " 1.23E-004"},
      {"###.#^^^^", 123456.0, " 12.3E+04"},
      {"+#.###^^^^", 0.000123456, "+1.235E-04"},
      {"+#.###^^^^", -0.000123456, "-1.235E-04"},
      {"###^^^^-", 12345.0, "123E+02 "},
      {"###^^^^-", -12345.0, "123E+02-"},
      {"###^^^^+", 12345.0, "123E+02+"},
      {"##.#^^^^", 1e300, " 1.0E+300"},
      {"##.#^^^^", 1e-300, " 1.0E-300"},
      {"#.#^^^^", 1e300, " .1E+301"},  // the one integer position keeps the sign
      {".##^^^^", 0.5, ".50E+00"},
      {".##^^^^", 123.0, ".12E+03"},
      {".##^^^^", 0.0, ".00E+00"},
      {".##^^^^", -0.5, "%-.5"},
      {"+.##^^^^", -0.5, "-.50E+00"},
      {"**#.##^^^^", 5.0, "*50.00E-01"},
      {"**#.##^^^^", 0.0, "**0.00E+00"},
      {"\\\\#.#^^^^", 2.5, " \\2.5E+00"},
      {"#^^^^", 7.0, "% 7"},  // only the sign position
      {"#,###^^^^", 1234.0, " 1234E+00"},
      {"##.##^^^^ x #", 123.456, " 1.23E+02 x "},
  });
}

// More digits than a DigitString holds: 18 significant digits, then zeros.
TEST(Picture, MoreThanEighteenDigits) {
  ExpectFormats({
      {"#.####################", 1.0 / 3, "0.33333333333333331500"},
      {"####################", 1e19, "10000000000000000000"},
      {"#.#########################", 1.0, "1.0000000000000000000000000"},
  });
  // Checked in pieces: 17 leading digits, then three zeros standing for the places beyond the
  // eighteenth digit. The eighteenth itself, at index 17, is not compared.
  Formatted f = Format("#####################", 123456789012345678901.0);
  EXPECT_EQ(f.text.size(), 21u);
  EXPECT_EQ(f.text.substr(0, 17), "12345678901234568");
  EXPECT_EQ(f.text.substr(18), "000");
}

// Width comes from the picture alone, far beyond the digits a value can supply: the integer side
// is padded with blanks, the decimal side with zeros.
TEST(Picture, LongFields) {
  std::string picture(3000, '#');
  Formatted f = Format(picture, 42.0);
  // Blanks, then the digits; built in place, since gcc 12 at -O3 takes the
  // sum of a long string and a literal for an overflow.
  std::string expected(3000, ' ');
  // 2998 is 3000 less the two digits of 42, so the number ends at the right edge.
  expected.replace(2998, 2, "42");
  EXPECT_EQ(f.text, expected);
  picture = "#." + std::string(3000, '#');
  f = Format(picture, 0.5);
  EXPECT_EQ(f.text, "0.5" + std::string(2999, '0'));
}

// Free form keeps 15 significant digits, puts a blank where a plus would be, and writes no zero
// before the point. The layout is chosen after rounding: 999999999999999.9 becomes 1e15, which
// needs 16 digits and turns to the D form, while 1e14 stays plain. Among small values 1e-14 fits
// in 14 decimals, but 1.234e-14 would need 17 and goes to D.
TEST(FreeForm, Layouts) {
  struct FreeCase {
    double value;
    const char* expected;
  };
  for (const FreeCase& c : std::vector<FreeCase>{
           {139.625, " 139.625"},
           {-139.625, "-139.625"},
           {0.0, " 0"},
           {-0.0, " 0"},
           {1.0, " 1"},
           {-1.0, "-1"},
           {0.1, " .1"},
           {1.0 / 3, " .333333333333333"},
           {-2.0 / 3, "-.666666666666667"},
           {2.0 / 3 * 10, " 6.66666666666667"},
           {1e15, " 1D+015"},
           {1e14, " 100000000000000"},
           {999999999999999.0, " 999999999999999"},
           {999999999999999.9, " 1D+015"},
           {123456789012345678.0, " 1.23456789012346D+017"},
           {1.5e-15, " 1.5D-015"},
           {1e-14, " .00000000000001"},
           {1.234e-14, " 1.234D-014"},
           {1e-5, " .00001"},
           {12345.6, " 12345.6"},
           {1e300, " 1D+300"},
           {-1e-300, "-1D-300"},
           {1.7976931348623157e308, " 1.79769313486232D+308"},
           {4.9406564584124654e-324, " 4.94065645841247D-324"},
       }) {
    EXPECT_EQ(Free(c.value), c.expected) << c.value;
  }
}

// The digits read as d.ddd times ten to the exponent, without trailing zeros: 100 is "1" with
// exponent 2. A carry out of the first digit raises the exponent, so 9.5 to one digit is "1" and
// 1. With n = 0 the first digit decides: 5.0 rounds up to ten, 4.9 leaves nothing. This is how
// 0.000000005 prints as 0.00000001 with eight decimals. A negative n gives no digits, except that
// zero is "0" for any n here, and 25 gives the same 18 digits as 18.
TEST(DigitString, Rules) {
  struct DigitCase {
    double value;
    int n;
    const char* digits;
    int exponent;
  };
  for (const DigitCase& c : std::vector<DigitCase>{
           {1.0, 5, "1", 0},
           {1.5, 5, "15", 0},
           {100.0, 3, "1", 2},
           {9.5, 1, "1", 1},
           {9.4, 1, "9", 0},
           {0.125, 2, "13", -1},
           {-2.5, 1, "3", 0},     // half up on the magnitude
           {1.995, 3, "2", 0},    // the double is above 1.995
           {2.675, 3, "267", 0},  // the double is below 2.675
           {0.15, 1, "1", -1},    // 1.4999... : digit n + 1 is a 4
           {0.15, 2, "15", -1},
           {123.0, -1, "", 0},
           {123.0, -40, "", 0},
           {5.0, 0, "1", 1},
           {0.5, 0, "1", 0},
           {4.9, 0, "", 0},
           {0.0, 5, "0", 0},
           {0.0, -3, "0", 0},
           {1e-300, 3, "1", -300},
           {1e300, 1, "1", 300},
           {1.7976931348623157e308, 17, "17976931348623157", 308},
           {4.9406564584124654e-324, 2, "49", -324},
           {1.0 / 3, 18, "333333333333333315", -1},
           {1.0 / 3, 25, "333333333333333315", -1},
           {99999.5, 5, "1", 5},
           {0.000000005, 0, "1", -8},
           {9999.999999995, 12, "999999999999", 3},
           {999.999999995, 11, "1", 3},
       }) {
    DigitString d = DigitStringOf(c.value, c.n);
    EXPECT_EQ(Digits(d), c.digits) << c.value << " with " << c.n << " digits";
    EXPECT_EQ(d.exponent, c.exponent) << c.value << " with " << c.n << " digits";
  }
}

// The sign is dropped and the value equals x times ten to the e: -250 gives 2.5 and 2. These
// values scale without a rounding error, so x can be compared exactly.
TEST(DigitString, ScalingReachesOneDigit) {
  struct ScaleCase {
    double value;
    long double x;
    int e;
  };
  for (const ScaleCase& c : std::vector<ScaleCase>{
           {1.0, 1.0L, 0},
           {1.5, 1.5L, 0},
           {2.0, 2.0L, 0},
           {9.75, 9.75L, 0},
           {10.0, 1.0L, 1},
           {1e16, 1.0L, 16},
           {-250.0, 2.5L, 2},
           {0.5, 5.0L, -1},
           {0.25, 2.5L, -1},
       }) {
    ScaledReal s = ScaleToOneDigit(c.value);
    EXPECT_EQ(s.x, c.x) << c.value;
    EXPECT_EQ(s.e, c.e) << c.value;
  }
  // 0.1 lies above the table's 10^-1, so it is multiplied by ten rather than
  // divided by the table's value.
  ScaledReal tenth = ScaleToOneDigit(0.1);
  EXPECT_EQ(tenth.e, -1);
  // Multiplied as long double on purpose. In double 0.1 * 10 rounds to exactly 1, while the wider
  // type keeps the small excess of the double 0.1.
  EXPECT_EQ(tenth.x, static_cast<long double>(0.1) * 10);
}

}  // namespace
