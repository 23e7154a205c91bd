// The one iconv conversion, strict for the tools' texts and lenient for the
// runtime's: whole texts that outgrow the first guess at their size, the
// offset of what does not convert, and '?' for it where asked.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace {

// 標高 in code page 932, and in UTF-8 (three bytes for each two).
const std::string kCp932 = "\x95\x57\x8d\x82";
const std::string kUtf8 = "標高";

std::string Times(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Codepage, ConvertTextIsWholeOrNothing) {
  struct Case {
    const char* name;
    const char* to;
    const char* from;
    std::string in;
    Converted want;
    std::string out;
    size_t at;
  } cases[] = {
      {"empty", "UTF-8", "CP932", "", Converted::kDone, "", 0},
      {"ascii", "UTF-8", "CP932", "a.xml", Converted::kDone, "a.xml", 0},
      // Half again as long as its input, past the first size the output is given.
      {"grows", "UTF-8", "CP932", Times(kCp932, 5000), Converted::kDone, Times(kUtf8, 5000), 0},
      {"back", "CP932", "UTF-8", Times(kUtf8, 5000), Converted::kDone, Times(kCp932, 5000), 0},
      {"bad pair", "UTF-8", "CP932", Times(kCp932, 300) + "\x81\x20" + kCp932, Converted::kInvalid, "", 1200},
      {"cut pair", "UTF-8", "CP932", kCp932 + "\x95", Converted::kInvalid, "", 4},
      {"not in 932", "CP932", "UTF-8", "a\xF0\x9F\x98\x80", Converted::kInvalid, "", 1},
      {"no such set", "UTF-8", "X-NONE", "a", Converted::kUnknown, "", 0},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    size_t at = 0;
    EXPECT_EQ(ConvertText(c.to, c.from, c.in, &out, &at), c.want) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(at, c.at) << c.name;
  }
}

TEST(Codepage, LenientFormsPutAQuestionMarkForEachBadCharacter) {
  // A bad pair is skipped whole; a lone byte at the end alone.
  EXPECT_EQ(Cp932ToUtf8(kCp932 + "\x85\x40" + "a" + kCp932 + "\x95"), kUtf8 + "?a" + kUtf8 + "?");
  EXPECT_EQ(Cp932ToUtf8(Times(kCp932 + "\x85\x40", 100)), Times(kUtf8 + "?", 100));
  std::string out = "left over";
  EXPECT_FALSE(Utf8ToCp932("a\xF0\x9F\x98\x80", &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Utf8ToCp932(kUtf8, &out));
  EXPECT_EQ(out, kCp932);
}

}  // namespace
