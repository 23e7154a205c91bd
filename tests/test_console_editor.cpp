// The line editor, driven by key codes in the key buffer.
#include "tests/console_support.h"

namespace {

const std::string kA = "\x82\xA0";  // あ
const std::string kI = "\x82\xA2";  // い

// Takes the length from the editor and not from a terminating zero.
std::string Line(const LineEditor& ed) { return std::string(reinterpret_cast<const char*>(ed.line), ed.length); }

struct EditCase {
  const char* name;
  std::string codes;
  std::string line;
  // Decides what Ctrl+X and Ctrl+C do. When false, Ctrl+X ends the input with what was typed and
  // Ctrl+C is ignored.
  bool interruptible;
};

TEST(LineEditor, EveryCode) {
  // Some literals are split because a hex escape takes every hex digit after it: "\x1Db" would be
  // the one character 0xDB and not Left followed by "b". Overwriting replaces characters, not
  // bytes: with Home and Insert, "x" typed over あ removes both of its bytes, and あ typed over "a"
  // makes the line one byte longer.
  const EditCase cases[] = {
      {"typed characters", "abc\r", "abc", true},
      {"insert in the middle",
       "ac\x1D"
       "b\r",
       "abc", true},
      {"overwrite replaces", "abc\x0B\x12X\r", "Xbc", true},
      {"overwrite at the end appends",
       "ab\x12"
       "c\r",
       "abc", true},
      {"overwrite a double-byte character with one byte", kA + "b\x0B\x12x\r", "xb", true},
      {"overwrite one byte with a double-byte character", "ab\x0B\x12" + kA + "\r", kA + "b", true},
      {"insert twice switched is insert", "ab\x1D\x12\x12X\r", "aXb", true},
      {"Backspace", "abc\x08\r", "ab", true},
      {"Backspace at the start",
       "\x08"
       "a\r",
       "a", true},
      {"Backspace takes a double-byte character whole", "a" + kA + "\x08\r", "a", true},
      {"Delete", "abc\x0B\x04\r", "bc", true},
      {"Delete at the end", "abc\x04\r", "abc", true},
      {"Delete takes a double-byte character whole", kA + kI + "\x1D\x04\r", kA, true},
      {"Left stops at the start", "ab\x1D\x1D\x1Dx\r", "xab", true},
      {"Right stops at the end", "ab\x1Cx\r", "abx", true},
      {"Left steps over double-byte characters", kA + kI + "\x1D\x1Dx\r", "x" + kA + kI, true},
      {"Right steps over double-byte characters", kA + kI + "\x0B\x1Cx\r", kA + "x" + kI, true},
      {"Home and End", "abc\x0Bx\x15y\r", "xabcy", true},
      {"erase the input", "abc\x1D\x0Cz\r", "z", true},
      {"erase to the end", "abcd\x1D\x1D\x05\r", "ab", true},
      {"ignored codes",
       "1\x1E\x1F\x13\x14\x01\x02\x1B\x09\x0E\x1A"
       "2\r",
       "12", true},
      {"Ctrl+C not enabled is ignored",
       "1\x03"
       "2\r",
       "12", false},
      {"Ctrl+X not enabled ends the input",
       "ab\x18"
       "cd\r",
       "ab", false},
      {"a lead byte without its trail is dropped", "a\x82\rb", "a", true},
      {"keys after Enter are dropped", "ab\rcd\r", "ab", true},
      {"an empty line", "\r", "", true},
  };
  for (const EditCase& c : cases) {
    // A new console for each case, so the row and column checks below can count from the top left
    // corner.
    HeadlessConsole console;
    Runtime.frame.interruptionEnabled = c.interruptible;
    // All keys are queued before the read. Each case ends in Enter or Ctrl+X, so the editor never
    // has to wait for more.
    PutKeys(c.codes);
    LineEditor ed;
    ASSERT_EQ(LineEditorRead(&ed), EdLine) << c.name;
    EXPECT_EQ(Line(ed), c.line) << c.name;
    // The line is closed by a zero byte that length does not count.
    EXPECT_EQ(ed.line[ed.length], 0) << c.name;
    EXPECT_FALSE(ConsoleKeyWaiting()) << c.name << ": the buffer is emptied";
    // The finished line stays on the screen; the cursor goes to the next row.
    EXPECT_EQ(ScreenRow(0), c.line) << c.name;
    EXPECT_EQ(Runtime.console.screen.column, 0) << c.name;
    EXPECT_EQ(Runtime.console.screen.row, 1) << c.name;
  }
}

TEST(LineEditor, KeepsTwoHundredFiftyFiveBytes) {
  // More keys than the buffer holds: they come one by one from the stream.
  FakeStdio io(Repeat('a', 260) + "\n");
  ASSERT_TRUE(io.created);
  LineEditor ed;
  ASSERT_EQ(LineEditorRead(&ed), EdLine);
  EXPECT_EQ(Line(ed), Repeat('a', 255));
  // 260 keys less the 255 that fit leave five, and each refused key beeps once.
  EXPECT_EQ(Runtime.console.beeps, 5u);
  // The line is shown once, when it is finished.
  EXPECT_EQ(FakeStdio::output, Repeat('a', 255) + "\n");
}

TEST(LineEditor, DoubleByteCharacterThatWouldPassTheLimit) {
  FakeStdio io(Repeat('a', 254) + "あ\n" + Repeat('a', 253) + "あ\n");
  ASSERT_TRUE(io.created);
  LineEditor ed;
  ASSERT_EQ(LineEditorRead(&ed), EdLine);
  // 254 bytes plus two would make 256, so the character is refused whole, with one beep, and no
  // lone lead byte is left behind.
  EXPECT_EQ(Line(ed), Repeat('a', 254));
  EXPECT_EQ(Runtime.console.beeps, 1u);
  ASSERT_EQ(LineEditorRead(&ed), EdLine);
  // 253 plus two is exactly 255 and fits. The beep count runs on from the first line, so 1 means
  // no new beep.
  EXPECT_EQ(Line(ed), Repeat('a', 253) + kA);
  EXPECT_EQ(Runtime.console.beeps, 1u);
}

TEST(LineEditor, OverwriteAtTheLimitBeeps) {
  // Ctrl+K is Home and Ctrl+R Insert, from the stream as from a keyboard.
  FakeStdio io(Repeat('a', 255) + "\x0B\x12あb\n");
  ASSERT_TRUE(io.created);
  LineEditor ed;
  ASSERT_EQ(LineEditorRead(&ed), EdLine);
  // The line is full at 255. Putting あ over one "a" would make 256 bytes, so it beeps and changes
  // nothing; "b" over one "a" keeps the length and is taken.
  EXPECT_EQ(Line(ed), "b" + Repeat('a', 254));
  EXPECT_EQ(Runtime.console.beeps, 1u);
}

TEST(LineEditor, CtrlXRaisesTheInterruption) {
  HeadlessConsole console;
  ErrorTrapScope trap;
  PutKeys("ab\x18");
  LineEditor ed;
  // With the interruption enabled, Ctrl+X raises error 98 and does not return the typed line.
  EXPECT_RAISES(LineEditorRead(&ed), 98, 0x4E03);
  // Its own line end first.
  EXPECT_EQ(ScreenRow(0), "ab");
  EXPECT_EQ(Runtime.console.screen.row, 1);
  EXPECT_EQ(Runtime.console.screen.column, 0);
}

TEST(LineEditor, WindowGoneWhileWaiting) {
  HeadlessConsole console;
  PutKeys("abc");
  LineEditor ed;
  // No Enter is queued, so after "abc" the editor waits and finds the window gone. The layout
  // tests below end the same way on purpose: the screen and the editor's position then stand as
  // the last key left them, with no line end written.
  EXPECT_EQ(LineEditorRead(&ed), EdGone);
  EXPECT_FALSE(ConsoleExists());
}

TEST(LineEditor, LongInputContinuesOnTheNextRow) {
  HeadlessConsole console;
  ScreenAt(70, 5);
  PutKeys(Repeat('x', 20));
  LineEditor ed;
  EXPECT_EQ(LineEditorRead(&ed), EdGone);
  // The row has 80 cells: 70 + 10 fills it, and the other ten characters go to row 6.
  EXPECT_EQ(ScreenRow(5), Repeat(' ', 70) + Repeat('x', 10));
  EXPECT_EQ(ScreenRow(6), Repeat('x', 10));
  EXPECT_EQ(ed.column, 10);
  EXPECT_EQ(ed.row, 6);
}

TEST(LineEditor, InputPastTheBottomRowScrolls) {
  HeadlessConsole console;
  ScreenAt(64, 23);
  WriteText(" prompt ");
  PutKeys(Repeat('x', 15));
  LineEditor ed;
  EXPECT_EQ(LineEditorRead(&ed), EdGone);
  // The prompt ends at column 72, so eight characters fill the row and seven go on below it. Row
  // 23 is the last one, so the screen moves up by one.
  EXPECT_EQ(ScreenRow(22), Repeat(' ', 64) + " prompt " + Repeat('x', 8));
  EXPECT_EQ(ScreenRow(23), Repeat('x', 7));
  // The editor's start row has to move up with the scrolled text; left at 23, it would redraw the
  // line one row too low.
  EXPECT_EQ(ed.startRow, 22);
  EXPECT_EQ(ed.row, 23);
  EXPECT_EQ(ed.column, 7);
}

TEST(LineEditor, ShrinkingInputBlanksItsOldCells) {
  HeadlessConsole console;
  ScreenAt(76, 22);
  WriteText("? ");
  // Over two rows, then back to less than one; the screen stays scrolled.
  PutKeys(Repeat('x', 10) + Repeat('\x08', 8) + "\x0B\x04");
  LineEditor ed;
  EXPECT_EQ(LineEditorRead(&ed), EdGone);
  // Input starts at column 78, so two of the ten characters stand on row 22 and eight on row 23.
  // Eight Backspaces leave two, Home and Delete leave one. Row 23 must be blanked, as nothing of
  // the line reaches it any more.
  EXPECT_EQ(ScreenRow(22), Repeat(' ', 76) + "? x");
  EXPECT_EQ(ScreenRow(23), "");
  EXPECT_EQ(ed.column, 78);
  EXPECT_EQ(ed.row, 22);
}

TEST(LineEditor, DoubleByteCharacterAtColumn79StartsTheNextRow) {
  HeadlessConsole console;
  ScreenAt(78, 0);
  PutKeys("a" + kA);
  LineEditor first;
  EXPECT_EQ(LineEditorRead(&first), EdGone);
  EXPECT_EQ(ScreenRow(0), Repeat(' ', 78) + "a");
  // After "a" at 78 only column 79 is free, and a double-byte character is not split over two
  // rows. Column 79 stays blank and the cursor ends at column 2 of the next row.
  EXPECT_EQ(ScreenRow(1), kA);
  EXPECT_EQ(first.column, 2);
  EXPECT_EQ(first.row, 1);

  // Without the "a" it fits at 78 and the next row is blanked.
  HeadlessConsole again;
  ScreenAt(78, 0);
  PutKeys("a" + kA + "\x0B\x04");
  LineEditor second;
  EXPECT_EQ(LineEditorRead(&second), EdGone);
  EXPECT_EQ(ScreenRow(0), Repeat(' ', 78) + kA);
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(second.column, 78);
  EXPECT_EQ(second.row, 0);
}

TEST(LineEditor, ChangesAreDrawnAtOnce) {
  HeadlessConsole console;
  PutKeys("abcdef\x0B\x04\x04");
  LineEditor ed;
  EXPECT_EQ(LineEditorRead(&ed), EdGone);
  // Nothing finishes this line, so the shortened text is on the screen only because each key
  // redraws it. With piped input, the line is shown just once, at its end.
  EXPECT_EQ(ScreenRow(0), "cdef");
  EXPECT_EQ(ed.column, 0);
}

}  // namespace
