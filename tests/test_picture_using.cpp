// RtFormatUsing on the text stack: the picture is popped, the result pushed
// as a temporary, errors raised with the picture already gone.
#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "runtime/picture.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

namespace {

// The length is passed explicitly, so a picture with a zero byte inside reaches the stack whole.
void PushText(const std::string& s) {
  TextValue c = TextConst(s.data(), static_cast<uint32_t>(s.size()));
  RtStrPushConst(&c);
}

// Takes the top entry off the stack. The bytes are copied into the string before TextRelease,
// since they may not be read after it.
std::string PopText() {
  TextValue t;
  TextPop(&t);
  std::string s(reinterpret_cast<const char*>(t.bytes), t.length);
  TextRelease(&t);
  return s;
}

// One push, one replacement of the picture by its result, one pop: the stack ends at the depth it
// began with.
std::string FormatUsing(const std::string& picture, long double value) {
  PushText(picture);
  RtFormatUsing(value);
  return PopText();
}

// Without the L suffix the constant is rounded to double first and then widened, unlike the long
// double literals it is added to.
const long double kHalfCell = 2.777777778e-05;

// Repeats the main picture cases through the stack and adds long ones: 1000 literal characters
// before a field, and a field of 600 positions.
TEST(FormatUsing, ResultsOnTheStack) {
  struct Case {
    std::string picture;
    long double value;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"####.########", 139.625L + kHalfCell, " 139.62502778"},
           {"###.########", 35.75000001241764L - kHalfCell, " 35.74997223"},
           {"####.########", 141.0L + kHalfCell, " 141.00002778"},
           {"###.########", 42.750000002483524L - kHalfCell, " 42.74997222"},
           {"####.########", 0.0L, "   0.00000000"},
           {"####.########", 0.5L, "   0.50000000"},
           {"####.########", -0.5L, "  -0.50000000"},
           {"####.########", -139.5L, "-139.50000000"},
           {"####.########", 0.000000005L, "   0.00000001"},
           {"####.########", 9999.999999995L, "9999.99999999"},
           {"####.########", 12345.6L, "% 12345.6"},
           {"###.########", -139.5L, "%-139.5"},
           {"###.########", 999.999999995L, "% 999.999999995"},
           {"#.##", 1.125L, "1.13"},
           {"#.##", -1.125L, "%-1.125"},
           {"#.##", 2.675L, "2.67"},
           {"#.##", 0.125L, "0.13"},
           {"#.##", 0.004L, "0.00"},
           {"#.##", 0.005L, "0.01"},
           {"##.##", 99.996L, "% 99.996"},
           {"", 139.625L, " 139.625"},
           {"", 0.1L, " .1"},
           {"", 1.0L / 3, " .333333333333333"},
           {"", -2.0L / 3, "-.666666666666667"},
           {"", 1e15L, " 1D+015"},
           {"", 1e14L, " 100000000000000"},
           {"", 1.5e-15L, " 1.5D-015"},
           {"", 0.0L, " 0"},
           {"##.## ##", 1.5L, " 1.50 "},
           {std::string("#\0#", 3), 12.0L, "% 12"},  // the picture ends at a zero byte
           {std::string(1000, 'a') + "#.##", 1.5L, std::string(1000, 'a') + "1.50"},
           {std::string(600, '#'), -7.0L, std::string(598, ' ') + "-7"},
       }) {
    // Taken before the push, so a picture left behind or a result popped twice would show as a
    // changed depth.
    const uint16_t depth = TextStackDepth();
    EXPECT_EQ(FormatUsing(c.picture, c.value), c.expected) << "picture \"" << c.picture << "\"";
    EXPECT_EQ(TextStackDepth(), depth);
  }
}

// The real is taken as a double, nearest, ties to even; the digits are the
// double's, not the extended value's.
TEST(FormatUsing, TakesTheRealAsADouble) {
  // Above 2.675 by less than half a double's step from the double below it.
  const long double aboveTie = static_cast<long double>(2.675) + 7 * 0x1p-55L;
  // Doubles near 2.675 are 2^-51 apart, and 7 * 2^-55 is 7/16 of that, so the sum rounds back to
  // the same double. The extended value itself lies just above 2.675 and would give 2.68.
  EXPECT_EQ(FormatUsing("#.##", aboveTie), "2.67");
  const std::string picture = "#." + std::string(17, '#');
  // Above 1 doubles are 2^-52 apart, about 2.2e-16, so 17 decimals tell neighbours apart. The
  // three sums lie half, three quarters and one and a half steps above 1.
  EXPECT_EQ(FormatUsing(picture, 1.0L + 0x1p-53L), "1.00000000000000000");      // tie: to 1
  EXPECT_EQ(FormatUsing(picture, 1.0L + 3 * 0x1p-54L), "1.00000000000000022");  // up to 1 + 2^-52
  EXPECT_EQ(FormatUsing(picture, 1.0L + 3 * 0x1p-53L), "1.00000000000000044");  // tie: to 1 + 2^-51
}

// Flags are sticky, so they are cleared before the first call. Narrowing 1e400 to a double
// overflows and the second value is inexact, yet neither may leave a flag for the caller.
TEST(FormatUsing, LeavesNoRealFlags) {
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(FormatUsing("#.##", 1e400L), "% inf");  // beyond double range
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
  EXPECT_EQ(FormatUsing("####.########", 139.625L + kHalfCell), " 139.62502778");
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

// Formatting uses up the stack entry, not the variable it was pushed from. Pushing the variable a
// second time shows that its text is unchanged.
TEST(FormatUsing, VariablePictureStaysIntact) {
  TextValue picture{};
  PushText("##.##");
  RtStrAssign(&picture);
  RtStrPushVar(&picture);
  RtFormatUsing(3.25L);
  EXPECT_EQ(PopText(), " 3.25");
  RtStrPushVar(&picture);
  EXPECT_EQ(PopText(), "##.##");
}

// The header writer's statement: label, real, picture, format, join.
TEST(FormatUsing, JoinedWithItsLabel) {
  // The label stays below the picture during the formatting, which may touch only the top entry.
  // The join then puts the lower text first, and the blank between them comes from the unused
  // fourth position.
  PushText("ulxmap");
  const long double longitude = 139.625L + kHalfCell;
  PushText("####.########");
  RtFormatUsing(longitude);
  RtStrConcat();
  EXPECT_EQ(PopText(), "ulxmap 139.62502778");
}

TEST(FormatUsing, PicturesWithoutNumericField) {
  // The trap has to be in place before the first statement that raises. The picture "\0##" ends at
  // its zero byte, before the field, and so counts as having none; "ab&##" stops at "&" with 13
  // although digits follow.
  ErrorTrapScope trap;
  EXPECT_RAISES(FormatUsing("abc", 1.5L), 5, 0x9704);
  EXPECT_RAISES(FormatUsing("x_#", 1.5L), 5, 0x9704);
  EXPECT_RAISES(FormatUsing(std::string("\0##", 3), 1.5L), 5, 0x9704);
  EXPECT_RAISES(FormatUsing("!", 1.5L), 13, 0x9704);
  EXPECT_RAISES(FormatUsing("ab&##", 1.5L), 13, 0x9704);
  EXPECT_RAISES(FormatUsing("@", 1.5L), 13, 0x9704);
  EXPECT_RAISES(FormatUsing(std::string(2000, 'z'), 1.5L), 5, 0x9704);
}

}  // namespace
