// Print statements on the console: the width rule and the separators.
#include "runtime/rt.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"
#include "tests/console_support.h"

namespace {

// Runs one whole print statement on channel 0: begin, one text operand, one item, end. RtPrintItem
// takes its text from the operand stack, so the push must come between the begin and the item.
// Separator 0 ends the line, 1 moves on to the next zone and 2 leaves the column where it is.
void Print(const std::string& item, int16_t separator) {
  RtPrintBegin(0);
  TextPushTemp(reinterpret_cast<const uint8_t*>(item.data()), static_cast<uint32_t>(item.size()));
  RtPrintItem(separator);
  RtPrintEnd();
}

struct Item {
  std::string text;
  int16_t separator;
};

struct PrintCase {
  const char* name;
  int startColumn;
  // Each item becomes a print statement of its own, so the column must carry over from one
  // statement to the next.
  std::vector<Item> items;
  std::vector<std::string> rows;
  int column;
  int row;
};

TEST(Print, WidthAndSeparators) {
  // Zones start at multiples of 14. From column 56, "ij" ends at 58; the next zone, 70, would
  // leave only 10 columns, so the line ends instead. From 42, "gh" ends at 44 and zone 56 still
  // has 24 columns.
  const PrintCase cases[] = {
      {"one item ends the line", 0, {{"abc", 0}}, {"abc", ""}, 0, 1},
      {"four lines", 0, {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, {"a", "b", "c", "d", ""}, 0, 4},
      {"an item that does not fit starts a new row",
       70,
       {{Repeat('b', 20), 2}},
       {Repeat(' ', 70), Repeat('b', 20)},
       20,
       1},
      {"an item that just fits stays", 70, {{Repeat('b', 10), 2}}, {Repeat(' ', 70) + Repeat('b', 10), ""}, 0, 1},
      {"a long item at column 0 wraps", 0, {{Repeat('c', 100), 0}}, {Repeat('c', 80), Repeat('c', 20), ""}, 0, 2},
      {"zones of 14",
       0,
       {{"ab", 1}, {"cd", 1}, {"ef", 1}},
       {"ab" + Repeat(' ', 12) + "cd" + Repeat(' ', 12) + "ef"},
       42,
       0},
      {"a full zone moves to the next", 0, {{Repeat('z', 14), 1}}, {Repeat('z', 14)}, 28, 0},
      {"no zone with fewer than 14 columns after it", 56, {{"ij", 1}}, {Repeat(' ', 56) + "ij", ""}, 0, 1},
      {"the last zone", 42, {{"gh", 1}}, {Repeat(' ', 42) + "gh"}, 56, 0},
      {"separator 2 adds nothing", 0, {{"ab", 2}, {"cd", 0}}, {"abcd", ""}, 0, 1},
      {"an empty item", 5, {{"", 0}}, {"", ""}, 0, 1},
  };
  for (const PrintCase& c : cases) {
    HeadlessConsole console;
    ScreenAt(c.startColumn, 0);
    for (const Item& i : c.items) Print(i.text, i.separator);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      std::string want = c.rows[r];
      // For an all-blank row the search gives npos, and npos + 1 is 0, so the whole text is
      // erased.
      want.erase(want.find_last_not_of(' ') + 1);
      EXPECT_EQ(ScreenRow(static_cast<int>(r)), want) << c.name << ", row " << r;
    }
    EXPECT_EQ(Runtime.console.screen.column, c.column) << c.name;
    EXPECT_EQ(Runtime.console.screen.row, c.row) << c.name;
    EXPECT_EQ(TextStackDepth(), 0) << c.name;
  }
}

TEST(Print, StreamShowsEachLine) {
  FakeStdio io("");
  ASSERT_TRUE(io.created);
  // 出力形式
  Print("\x8F\x6F\x97\xCD\x8C\x60\x8E\xAE", 0);
  Print("ab", 1);
  Print("cd", 0);
  // The stream receives UTF-8, though the item was pushed as code page 932 bytes.
  EXPECT_EQ(FakeStdio::output, "出力形式\nab" + Repeat(' ', 12) + "cd\n");
}

TEST(Print, Errors) {
  ErrorTrapScope trap;
  {
    HeadlessConsole console;
    Runtime.console.window = false;
    Runtime.console.alive = false;
    EXPECT_RAISES(RtPrintBegin(0), 1000, 0x5201);
  }
  {
    HeadlessConsole console;
    // Only alive is cleared here, and the location changes from 0x5201 to 0x5202.
    Runtime.console.alive = false;
    EXPECT_RAISES(RtPrintBegin(0), 1000, 0x5202);
  }
  {
    HeadlessConsole console;
    RtPrintBegin(0);
    // The console goes away after a begin that succeeded, so the item must raise the error and
    // still drop its pushed operand.
    Runtime.console.alive = false;
    TextPushTemp(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_RAISES(RtPrintItem(0), 27, 0x5702);
    EXPECT_EQ(TextStackDepth(), 0);
  }
}

TEST(Print, OtherChannelsGoToTheChannelModule) {
  ErrorTrapScope trap;
  HeadlessConsole console;
  // A channel never opened: the channel module's own check.
  EXPECT_RAISES(RtPrintBegin(9), 57, 0x5302);
  // The failed begin must not leave the print state pointing at channel 9.
  EXPECT_EQ(Runtime.console.print.kind, PkConsole);
}

}  // namespace
