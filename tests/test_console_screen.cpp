// The text screen's write rule, the key buffer, and the messages a pump
// makes of signals.
#include <signal.h>

#include <deque>
#include <vector>

#include "tests/console_support.h"

namespace {

// One code page 932 character: lead byte 0x82, trail byte 0xA0, two columns on the screen.
const std::string kA = "\x82\xA0";  // あ

struct WriteCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> rows;  // the first rows, trailing blanks cut
  int column;
  int row;
};

TEST(TextScreen, WriteRule) {
  // A double-byte character is never split over two rows. With 77 single bytes and two pairs, the
  // first pair takes columns 77 and 78; the second would need 79 and 80, so it moves whole to the
  // next row and the cursor ends at column 2. Bytes such as 0xE0 can be lead or trail, so only
  // their position after a lead decides which they are.
  const WriteCase cases[] = {
      {"plain bytes", "abc", {"abc"}, 3, 0},
      {"CR goes to column 0 of the same row", "ab\rc", {"cb"}, 1, 0},
      {"LF keeps the column", "ab\ncd", {"ab", "  cd"}, 4, 1},
      {"CR LF", "ab\r\ncd", {"ab", "cd"}, 2, 1},
      {"80 bytes end at the next row", Repeat('x', 80), {Repeat('x', 80), ""}, 0, 1},
      {"an 81-byte line wraps", Repeat('x', 81), {Repeat('x', 80), "x"}, 1, 1},
      {"a double-byte character at column 79 starts the next row", Repeat('a', 79) + kA, {Repeat('a', 79), kA}, 2, 1},
      {"one at column 78 fits", Repeat('a', 78) + kA, {Repeat('a', 78) + kA, ""}, 0, 1},
      {"a trail byte in the lead range is a trail",
       Repeat('a', 78) + "\x88\xE0",
       {Repeat('a', 78) + "\x88\xE0", ""},
       0,
       1},
      {"two pairs of lead-range bytes",
       Repeat('a', 77) + "\x81\x81\x81\x81",
       {Repeat('a', 77) + "\x81\x81", "\x81\x81"},
       2,
       1},
      {"half-width katakana take one column", Repeat('a', 79) + "\xB1", {Repeat('a', 79) + "\xB1", ""}, 0, 1},
  };
  for (const WriteCase& c : cases) {
    HeadlessConsole console;
    WriteText(c.bytes);
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(ScreenRow(static_cast<int>(r)), c.rows[r]) << c.name << ", row " << r;
    EXPECT_EQ(Runtime.console.screen.column, c.column) << c.name;
    EXPECT_EQ(Runtime.console.screen.row, c.row) << c.name;
  }
}

TEST(TextScreen, DoubleByteCharacterSplitBetweenWrites) {
  HeadlessConsole console;
  // The lead byte arrives alone at column 79. It has to be remembered until the next write brings
  // its trail, and then both go to row 1, leaving column 79 of row 0 blank.
  WriteText(Repeat('a', 79) + "\x82");
  WriteText("\xA0");
  EXPECT_EQ(ScreenRow(0), Repeat('a', 79));
  EXPECT_EQ(ScreenRow(1), kA);
  // The second split falls at column 78, where the pair still fits. Its trail 0xE0 is also in the
  // lead range, so losing the remembered lead would turn it into the start of a new character. The
  // pair fills row 2 and the cursor moves on to row 3.
  WriteText("\r\n" + Repeat('b', 78) + "\x88");
  WriteText("\xE0");
  EXPECT_EQ(ScreenRow(2), Repeat('b', 78) + "\x88\xE0");
  EXPECT_EQ(Runtime.console.screen.row, 3);
}

TEST(TextScreen, TwentyFiveLinesScrollTheTopRowAway) {
  HeadlessConsole console;
  // The screen has rows 0 to 23, so 24 lines with their line ends need one row more than there is.
  // "row 0" is pushed out, and row r then shows line r + 1.
  for (int i = 0; i < 24; ++i) WriteText("row " + std::to_string(i) + "\r\n");
  // The line end after the 24th row scrolled once.
  for (int r = 0; r < 23; ++r) EXPECT_EQ(ScreenRow(r), "row " + std::to_string(r + 1));
  EXPECT_EQ(ScreenRow(23), "");
  EXPECT_EQ(Runtime.console.screen.column, 0);
  EXPECT_EQ(Runtime.console.screen.row, 23);
  // This line has no line end, so it fills the free bottom row without a second scroll.
  WriteText("row 24");
  EXPECT_EQ(ScreenRow(22), "row 23");
  EXPECT_EQ(ScreenRow(23), "row 24");
  EXPECT_EQ(Runtime.console.screen.scrolled, 1u);
}

TEST(TextScreen, WrappingOffTheBottomRowScrolls) {
  HeadlessConsole console;
  // The CR returns to column 0 and 23 LFs lead down to row 23. Eighty bytes fill that row, and the
  // wrap scrolls it up to row 22 and "top" off the screen. The 81st byte lands at row 23, column
  // 0, and leaves the cursor at column 1.
  WriteText("top\r" + Repeat('\n', 23) + Repeat('x', 81));
  EXPECT_EQ(ScreenRow(0), "");
  EXPECT_EQ(ScreenRow(22), Repeat('x', 80));
  EXPECT_EQ(ScreenRow(23), "x");
  EXPECT_EQ(Runtime.console.screen.row, 23);
  EXPECT_EQ(Runtime.console.screen.column, 1);
}

TEST(KeyBuffer, HoldsTwoHundredFiftyFive) {
  // A zero-filled KeyBuffer is a valid empty one.
  KeyBuffer k{};
  for (int i = 0; i < 255; ++i) EXPECT_TRUE(KeyBufferPut(&k, static_cast<uint8_t>(i))) << i;
  // The refused code must not overwrite anything: the loop below still reads 0 to 254 in the order
  // they were put.
  EXPECT_FALSE(KeyBufferPut(&k, 0xEE));
  EXPECT_EQ(KeyBufferCount(&k), 255);
  for (int i = 0; i < 255; ++i) {
    uint8_t code = 0;
    ASSERT_TRUE(KeyBufferGet(&k, &code));
    EXPECT_EQ(code, i);
  }
  uint8_t code;
  EXPECT_FALSE(KeyBufferGet(&k, &code));
}

TEST(KeyBuffer, RingWrapsAround) {
  KeyBuffer k{};
  std::deque<uint8_t> want;
  // Two codes go in each round, and the buffer is drained once more than 200 wait, which happens
  // at 202. That stays under the limit of 255, so no put may fail, while 1400 codes in all force
  // the positions to wrap. Six drains use up 606 rounds; the other 94 leave 188 codes for the
  // final count.
  for (int i = 0; i < 700; ++i) {
    for (int j = 0; j < 2; ++j) {
      uint8_t code = static_cast<uint8_t>(i * 7 + j);
      ASSERT_TRUE(KeyBufferPut(&k, code));
      want.push_back(code);
    }
    if (want.size() > 200) {
      while (!want.empty()) {
        uint8_t code = 0;
        ASSERT_TRUE(KeyBufferGet(&k, &code));
        EXPECT_EQ(code, want.front());
        want.pop_front();
      }
    }
  }
  EXPECT_EQ(KeyBufferCount(&k), static_cast<int>(want.size()));
  KeyBufferClear(&k);
  EXPECT_EQ(KeyBufferCount(&k), 0);
}

TEST(KeyBuffer, FullBufferBeepsAndDrops) {
  HeadlessConsole console;
  // Of 300 keys 255 are held, and each of the other 45 is dropped with one beep.
  for (int i = 0; i < 300; ++i) ConsolePutKey(static_cast<uint8_t>('0' + i % 10));
  EXPECT_EQ(Runtime.console.beeps, 45u);
  EXPECT_EQ(KeyBufferCount(&Runtime.console.keys), 255);
  uint8_t code;
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(KeyBufferGet(&Runtime.console.keys, &code));
    // The oldest keys survive; a full buffer drops the new ones.
    EXPECT_EQ(code, '0' + i % 10);
  }
  EXPECT_FALSE(ConsoleKeyWaiting());
}

TEST(ConsolePump, InterruptSignalIsCharacterThreeAndNeverReadsInput) {
  // The stream holds input from the start, so a pump that read it would leave a key waiting or
  // raise the read count.
  FakeStdio io("123\n");
  ASSERT_TRUE(io.created);
  EXPECT_TRUE(ConsolePump());
  EXPECT_FALSE(ConsoleKeyWaiting());
  ConsoleIoRaise(&ConsoleIo.interrupted);  // as the handler does
  EXPECT_TRUE(ConsolePump());
  // The signal has two effects: the pending mark for the running program and the key 0x03 in the
  // buffer.
  EXPECT_TRUE(Runtime.frame.interruptionPending);
  uint8_t code = 0;
  ASSERT_TRUE(KeyBufferGet(&Runtime.console.keys, &code));
  EXPECT_EQ(code, 0x03);
  EXPECT_FALSE(ConsoleKeyWaiting());
  // Type-ahead stays in the stream until a key is awaited.
  EXPECT_EQ(FakeStdio::reads, 0);
}

// The signals themselves, through the handlers the face installs.
TEST(ConsolePump, SignalsThroughTheirHandlers) {
  struct Case {
    int sig;
    bool closes;
  };
  for (Case c : {Case{SIGHUP, true}, Case{SIGTERM, true}, Case{SIGINT, false}}) {
    FakeStdio io("", true);
    ASSERT_TRUE(io.created);
    // raise returns only after the handler has run, so the flag already stands when the pump is
    // called.
    raise(c.sig);
    EXPECT_EQ(ConsolePump(), !c.closes) << c.sig;
    EXPECT_EQ(ConsoleExists(), !c.closes) << c.sig;
    EXPECT_EQ(ConsoleKeyWaiting(), !c.closes) << c.sig;
    if (c.closes) {
      // The quit request is taken once; without a window nothing waits.
      EXPECT_TRUE(ConsolePump());
      EXPECT_FALSE(ConsoleWaitMessage());
    }
  }
}

// Flags that stand together when a pump comes: each is taken by that pump,
// in the face's order, and a pump with none raised does nothing.
TEST(ConsolePump, SignalsStandingTogether) {
  struct Case {
    const char* what;
    std::vector<int> signals;
    bool pumped;  // what the pump returns
    std::string keys;
    bool exists;
    // True when the close was taken first, which ends the pump and leaves the interrupt flag
    // raised.
    bool interruptLeft;
  };
  const Case cases[] = {
      {"none", {}, true, "", true, false},
      {"a resize alone", {SIGWINCH}, true, "", true, false},
      {"Ctrl+C and a resize", {SIGINT, SIGWINCH}, true, "\x03", true, false},
      {"a resize and Ctrl+C", {SIGWINCH, SIGINT}, true, "\x03", true, false},
      {"Ctrl+C twice is one flag", {SIGINT, SIGINT}, true, "\x03", true, false},
      {"closed first, Ctrl+C never taken", {SIGINT, SIGHUP}, false, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStdio io("", true);
    ASSERT_TRUE(io.created);
    // The check below compares this mark with the keys of the same case, so one left by an earlier
    // case would spoil it.
    Runtime.frame.interruptionPending = false;
    for (int sig : c.signals) raise(sig);
    EXPECT_EQ(ConsolePump(), c.pumped);
    EXPECT_EQ(ConsoleExists(), c.exists);
    std::string keys;
    uint8_t code = 0;
    while (KeyBufferGet(&Runtime.console.keys, &code)) keys.push_back(static_cast<char>(code));
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(Runtime.frame.interruptionPending, !c.keys.empty());
    EXPECT_EQ(ConsoleIo.resized, 0);
    EXPECT_EQ(ConsoleIo.interrupted != 0, c.interruptLeft);
    // Nothing is left for the next pump to find.
    if (c.exists) {
      // Only for a console that still exists; after a close the interrupt flag may still stand.
      EXPECT_TRUE(ConsolePump());
      EXPECT_FALSE(ConsoleKeyWaiting());
    }
    ConsoleIo.resized = 0;
  }
  // Runtime is shared by the tests in the process, so the mark must not reach the next one.
  Runtime.frame.interruptionPending = false;
}

TEST(ConsolePump, RefusedOutputClosesTheWindow) {
  FakeStdio io("");
  ASSERT_TRUE(io.created);
  // The write itself reports nothing here; the refusal shows at the next pump, which closes the
  // console.
  FakeStdio::writeError = EPIPE;
  ConsoleWrite(reinterpret_cast<const uint8_t*>("x\r\n"), 3);
  EXPECT_FALSE(ConsolePump());
  EXPECT_FALSE(ConsoleExists());
}

TEST(ConsoleWaitMessage, OneKeyAtATimeAndEndOfInputIsTheQuitRequest) {
  // CR LF counts as one Enter, while the lone LF and the lone CR after the 0x7F give one each. The
  // eight bytes therefore make only six keys.
  FakeStdio io("ab\r\n\x7f\n\r");
  ASSERT_TRUE(io.created);
  const uint8_t want[] = {'a', 'b', KcEnter, KcBackspace, KcEnter, KcEnter};
  for (uint8_t w : want) {
    ASSERT_TRUE(ConsoleWaitMessage());
    uint8_t code = 0;
    ASSERT_TRUE(KeyBufferGet(&Runtime.console.keys, &code));
    EXPECT_EQ(code, w);
    // A wait takes one key from the stream and no more, so the buffer is empty again after each
    // get.
    EXPECT_FALSE(ConsoleKeyWaiting());
  }
  EXPECT_FALSE(ConsoleWaitMessage());
  EXPECT_FALSE(ConsoleExists());
}

}  // namespace
