// The tuple list's runs found 64 bytes at a time against the byte-at-a-time
// form: the same runs, and the same place to go on from when the count of
// runs asked for is reached, for lists of every shape around the blocks'
// edges and for random ones.
#include "tools/prepare/tuple_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using published::TupleRuns;
using published::TupleRunsPlain;

// Both forms taken through the whole list, `most` runs a call, as the tile
// reader takes them; a difference described, or "".
std::string Difference(const std::string& list, size_t most) {
  std::string_view a = list, b = list;
  for (int call = 0; !a.empty() || !b.empty(); ++call) {
    std::vector<std::string_view> fast, plain;
    const size_t fastTo = TupleRuns(a, most, fast);
    const size_t plainTo = TupleRunsPlain(b, most, plain);
    if (fast.size() != plain.size()) return "call " + std::to_string(call) + ": another count of runs";
    for (size_t k = 0; k < fast.size(); ++k)
      if (fast[k].data() != plain[k].data() || fast[k].size() != plain[k].size())
        return "call " + std::to_string(call) + ": run " + std::to_string(k) + " differs";
    if (fastTo != plainTo) return "call " + std::to_string(call) + ": goes on from another place";
    if (fast.size() > most) return "call " + std::to_string(call) + ": more runs than asked";
    a.remove_prefix(fastTo);
    b.remove_prefix(plainTo);
    if (call > 1000) return "no end";
  }
  return "";
}

TEST(TupleRuns, ListsAroundTheBlocksEdges) {
  struct Shape {
    const char* what;
    std::string text;
  };
  const Shape shapes[] = {
      {"nothing", ""},
      {"blanks alone", std::string(130, ' ')},
      {"one run of all the bytes", std::string(130, 'x')},
      {"published lines", "\xe5\x9c\xb0\xe8\xa1\xa8\xe9\x9d\xa2,114.11\r\n"},
      {"a line of each blank", "a,1 b,2\tc,3\rd,4\ne,5"},
      {"blank runs", "  a,1 \t\r\n b,2\r\n\r\n"},
      {"bytes that are no blank", std::string("a\0b\x0b" "c\x0c" "d\x85", 8)},
  };
  for (const Shape& shape : shapes) {
    for (size_t shift = 0; shift < 70; ++shift) {
      // The shape placed at every offset across a block's edge, repeated.
      std::string list = std::string(shift, shift % 3 ? 'y' : ' ');
      while (list.size() < 200 && !shape.text.empty()) list += shape.text;
      for (const size_t most : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}}) {
        EXPECT_EQ(Difference(list, most), "") << shape.what << ", shifted by " << shift << ", " << most << " at once";
        EXPECT_EQ(Difference(list.substr(0, 64 + shift % 3), most), "") << shape.what << ", cut after a block";
      }
    }
  }
}

TEST(TupleRuns, RandomListsOfBlanksAndOthers) {
  std::mt19937 random(2718);
  const char alphabet[] = {' ', '\t', '\r', '\n', 'a', ',', '1', '\0', '\x0b', '\xe5'};
  for (int round = 0; round < 4000; ++round) {
    std::string list(random() % 300, 'x');
    const uint32_t blankShare = 1 + random() % 60;
    for (char& c : list) c = random() % 100 < blankShare ? alphabet[random() % 4] : alphabet[4 + random() % 6];
    const size_t most = 1 + random() % 8;
    EXPECT_EQ(Difference(list, most), "") << "round " << round;
    EXPECT_EQ(Difference(list, 4096), "") << "round " << round << ", all at once";
  }
}

// The comma found a word at a time is the first one, in tuples of every
// length with it at every place, with bytes next to a comma's value in
// the word (+ and -, 0xAC) and several commas.
TEST(TupleComma, TheFirstCommaOfEveryPlace) {
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (const char fill : {'x', '+', '-', '\xac', '\x2d', '\x2b'}) {
        std::string t(size, fill);
        if (at < size) t[at] = ',';
        if (at + 3 < size) t[at + 3] = ',';
        EXPECT_EQ(published::TupleComma(t), t.find(',')) << size << " bytes, comma at " << at << ", " << int{fill};
      }
    }
  }
}

// The value read in one word against the byte-at-a-time reading, on every
// text of up to six bytes drawn from digits, the sign, the point and the
// bytes on either side of the digits (also with the high bit set), behind
// types of several lengths, so that the word holds type bytes or not.
TEST(TupleValue, EveryShortTextAsTheByteAtATimeReading) {
  const char alphabet[] = {'0', '9', '-', '.', '/', ':', 'x', '\xb0', '\0'};
  constexpr size_t kLongest = 12;
  std::string first;
  for (size_t length = 0; length <= 6; ++length) {
    std::vector<size_t> digit(length, 0);
    for (bool more = true; more;) {
      std::string value;
      for (const size_t d : digit) value += alphabet[d];
      for (const char* type : {"", "a", "abc", "\xe5\x9c\xb0\xe8\xa1\xa8\xe9\x9d\xa2"}) {
        const std::string tuple = std::string(type) + "," + value;
        const size_t comma = tuple.find(',');
        if (published::TupleValueIsPlain(tuple, comma, kLongest) != published::IsPlainDecimal(value, kLongest) &&
            first.empty())
          first = "\"" + tuple + "\"";
      }
      size_t k = 0;
      while (k < length && ++digit[k] == sizeof alphabet) digit[k++] = 0;
      more = k < length;
    }
  }
  EXPECT_EQ(first, "");
  // Longer values go the byte way, and the limit holds for both.
  for (const char* value : {"1234567.8", "-1234567", "123456789012", "1234567890123", "-.5", "5.", ".", "-"})
    for (const size_t longest : {size_t{5}, kLongest})
      EXPECT_EQ(published::TupleValueIsPlain(std::string("abcdefgh,") + value, 8, longest),
                published::IsPlainDecimal(value, longest))
          << value << " within " << longest;
}

}  // namespace
