// Console input: the field reader, the prompt, and whole input statements
// over the stream face.
#include <cmath>

#include "runtime/rt.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"
#include "tests/console_support.h"

namespace {

const std::string kAgain =
    "\xE3\x82\x82\xE3\x81\x86\xE4\xB8\x80\xE5\xBA\xA6\xE5\x85\xA5\xE5\x8A\x9B\xE3\x81\x97\xE3\x81\xA6\xE3\x81\x8F"
    "\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84";  // もう一度入力してください, as the stream shows it
const std::string kPrompt = " 1 or 2 or 3 ";

// RtInputPrompt takes its text from the text stack, so a prompt has to be pushed before that call.
void PushText(const std::string& s) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

struct FieldCase {
  std::string line;
  FieldResult result;
  int value;  // when stored
  bool more;  // a further field follows
};

// Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, .5 gives 0. The range is checked
// after rounding, so -32768.5 becomes -32768 and is stored, while 32767.5 becomes 32768 and is
// asked for again.
TEST(InputField, SixteenBitVariable) {
  // A number ends at the first character that can't belong to it, so "3abc" is 3, but text after a
  // blank spoils the field, as in "1 2". One quote at the very end is let through. The & forms
  // differ: no valid digits give 0 and not a retry, and a value above 32767 is an overflow, so
  // &HFFFF does not become -1.
  const FieldCase cases[] = {
      {"2", FrStored, 2, false},
      {"  3  ", FrStored, 3, false},
      {"2.5", FrStored, 2, false},
      {"3.5", FrStored, 4, false},
      {"-2.5", FrStored, -2, false},
      {".5", FrStored, 0, false},
      {"1.5", FrStored, 2, false},
      {"0.6", FrStored, 1, false},
      {"3abc", FrStored, 3, false},
      {"+4", FrStored, 4, false},
      {"1e3", FrStored, 1000, false},
      {"-1", FrStored, -1, false},
      {"-32768", FrStored, -32768, false},
      {"-32768.5", FrStored, -32768, false},
      {"32767", FrStored, 32767, false},
      {"32767.5", FrAskAgain, 0, false},
      {"-32769", FrAskAgain, 0, false},
      {"40000", FrAskAgain, 0, false},
      {"1e99999", FrAskAgain, 0, false},
      {"", FrAskAgain, 0, false},
      {"   ", FrAskAgain, 0, false},
      {"abc", FrAskAgain, 0, false},
      {"\"1\"", FrAskAgain, 0, false},
      {"  \"1\"", FrAskAgain, 0, false},
      {"1 2", FrAskAgain, 0, false},
      {"1  x", FrAskAgain, 0, false},
      {"1 \"", FrStored, 1, false},
      {"1 \"x", FrAskAgain, 0, false},
      {"1\"", FrStored, 1, false},
      {"1,2", FrStored, 1, true},
      {"1 ,2", FrStored, 1, true},
      {"1:", FrStored, 1, true},
      {",1", FrAskAgain, 0, true},
      {" : ", FrAskAgain, 0, true},
      {"&H3", FrStored, 3, false},
      {"&h1f", FrStored, 31, false},
      {"&H7FFF", FrStored, 32767, false},
      {"&HZZ", FrStored, 0, false},
      {"&H", FrStored, 0, false},
      {"&", FrStored, 0, false},
      {"&O17", FrStored, 15, false},
      {"&o77777", FrStored, 32767, false},
      {"&17", FrStored, 7, false},  // "&", any one character, then octal digits
      {"&O19", FrStored, 1, false},
      {"&H10000", FrOverflow, 0, false},
      {"&HFFFF", FrOverflow, 0, false},
      {"&O100000", FrOverflow, 0, false},
      {"&H" + std::string(40, 'F'), FrOverflow, 0, false},
  };
  for (const FieldCase& c : cases) {
    // A value no case expects, so the check below also shows that a refused field leaves the
    // variable alone.
    int16_t v = 12345;
    FieldCursor at{0, true};
    FieldResult r = InputReadField(reinterpret_cast<const uint8_t*>(c.line.data()),
                                   static_cast<uint32_t>(c.line.size()), &at, InputVar{&v, EtInt16});
    EXPECT_EQ(r, c.result) << "‹" << c.line << "›";
    EXPECT_EQ(v, r == FrStored ? c.value : 12345) << "‹" << c.line << "›";
    // Set when a comma or colon ended the field, even if the field itself was refused, as in ",1".
    EXPECT_EQ(at.more, c.more) << "‹" << c.line << "›";
  }
}

TEST(InputField, FieldAfterField) {
  const std::string line = "1, 2 :3";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(line.data());
  FieldCursor at{0, true};
  int16_t v = 0;
  for (int want : {1, 2, 3}) {
    // The cursor is carried from call to call, so each call starts behind the delimiter that ended
    // the last field. Comma and colon both separate, and blanks around a number are skipped.
    ASSERT_EQ(InputReadField(p, static_cast<uint32_t>(line.size()), &at, InputVar{&v, EtInt16}), FrStored);
    EXPECT_EQ(v, want);
  }
  // No delimiter ended the last field: there is no next one.
  EXPECT_FALSE(at.more);
  EXPECT_EQ(InputReadField(p, static_cast<uint32_t>(line.size()), &at, InputVar{&v, EtInt16}), FrAskAgain);
  // A delimiter at the end leaves an empty field.
  const std::string open = "1,";
  FieldCursor at2{0, true};
  const uint8_t* q = reinterpret_cast<const uint8_t*>(open.data());
  EXPECT_EQ(InputReadField(q, 2, &at2, InputVar{&v, EtInt16}), FrStored);
  // The comma ended the first field, so a second one exists but is empty, and an empty field is
  // asked for again, not read as 0.
  EXPECT_EQ(InputReadField(q, 2, &at2, InputVar{&v, EtInt16}), FrAskAgain);
}

TEST(InputField, OtherVariableTypes) {
  int32_t i32 = 0;
  float f = 0;
  double d = 0;
  TextValue t{};
  // Starts a new cursor on each call, so every string is read from its first field.
  auto read = [](const std::string& s, InputVar var) {
    FieldCursor at{0, true};
    return InputReadField(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), &at, var);
  };
  EXPECT_EQ(read("40000.5", InputVar{&i32, EtInt32}), FrStored);
  // 40000.5 rounds to the even 40000, which would be too large for the 16-bit type.
  EXPECT_EQ(i32, 40000);
  // 2147483648, one above the largest 32-bit signed value: it overflows and does not turn
  // negative.
  EXPECT_EQ(read("&H80000000", InputVar{&i32, EtInt32}), FrOverflow);
  EXPECT_EQ(read("2.5", InputVar{&d, EtDouble}), FrStored);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(read("0.25", InputVar{&f, EtSingle}), FrStored);
  EXPECT_EQ(f, 0.25f);
  // Too large for a float. It is refused and not stored as infinity, although a double could hold
  // it.
  EXPECT_EQ(read("1e300", InputVar{&f, EtSingle}), FrAskAgain);
  EXPECT_EQ(read("1", InputVar{&t, EtText}), FrWrongType);
}

TEST(InputPrompt, Errors) {
  ErrorTrapScope trap;
  {
    HeadlessConsole console;
    PushText(kPrompt);
    // The cases below pass 0 as the first argument; the 3 here is what raises 1002.
    EXPECT_RAISES(RtInputPrompt(3, 2), 1002, 0x4C02);
  }
  {
    HeadlessConsole console;
    // Each block has its own console, so flags cleared here do not reach the next one. With window
    // and alive both false the error comes from 0x4C01; with only alive false it is the same
    // number from 0x4C03.
    Runtime.console.window = false;
    Runtime.console.alive = false;
    EXPECT_RAISES(RtInputPrompt(0, 0), 1000, 0x4C01);
  }
  {
    HeadlessConsole console;
    Runtime.console.alive = false;
    EXPECT_RAISES(RtInputPrompt(0, 0), 1000, 0x4C03);
  }
  {
    HeadlessConsole console;
    Runtime.console.alive = false;
    EXPECT_RAISES(RtInput(0, nullptr), 27, 0x4E02);
  }
}

TEST(InputPrompt, KeepsAtMost255BytesOfWholeCharacters) {
  HeadlessConsole console;
  PushText(Repeat('p', 300));
  RtInputPrompt(0, 1);
  EXPECT_EQ(Runtime.console.input.promptLength, 255);
  PushText(Repeat('p', 254) + "\x82\xA0");
  RtInputPrompt(0, 1);
  // 254 bytes plus a double-byte character make 256. A cut at 255 would keep a lead byte without
  // its trail, so the whole character goes and 254 bytes are left.
  EXPECT_EQ(Runtime.console.input.promptLength, 254);
  EXPECT_EQ(Runtime.console.input.prompt[254], 0);
  EXPECT_EQ(TextStackDepth(), 0);
}

struct InputRun {
  std::string typed;
  // 0 shows only "? ", 1 shows only the pushed text, and 2 shows the text followed by "? ".
  int16_t kind;
  std::string transcript;
  int value;
};

TEST(Input, AsksAgainUntilTheLineReads) {
  // A line is good only if its fields match the variables exactly. With one variable, an empty
  // line has too few, "1,2" has too many, and "1:" has a second, empty field. After each of them
  // the message and the full prompt are shown again.
  const InputRun runs[] = {
      {"2\n", 2, " 1 or 2 or 3 ? 2\n", 2},
      {"abc\n3\n", 2, " 1 or 2 or 3 ? abc\n" + kAgain + "\n 1 or 2 or 3 ? 3\n", 3},
      {"\n1,2\n1:\n-32768\n", 2,
       " 1 or 2 or 3 ? \n" + kAgain + "\n 1 or 2 or 3 ? 1,2\n" + kAgain + "\n 1 or 2 or 3 ? 1:\n" + kAgain +
           "\n 1 or 2 or 3 ? -32768\n",
       -32768},
      {"5\n", 0, "? 5\n", 5},
      {"5\n", 1, " 1 or 2 or 3 5\n", 5},
  };
  for (const InputRun& r : runs) {
    FakeStdio io(r.typed);
    ASSERT_TRUE(io.created);
    // Kind 0 takes no text, so a prompt pushed for it would stay on the stack.
    if (r.kind != 0) PushText(kPrompt);
    RtInputPrompt(0, r.kind);
    int16_t v = 0;
    const InputVar vars[1] = {{&v, EtInt16}};
    RtInput(1, vars);
    EXPECT_EQ(v, r.value) << r.typed;
    EXPECT_EQ(FakeStdio::output, r.transcript) << r.typed;
    EXPECT_EQ(TextStackDepth(), 0) << r.typed;
  }
}

TEST(Input, ScreenRowsOfARetry) {
  FakeStdio io("abc\n3\n");
  ASSERT_TRUE(io.created);
  PushText(kPrompt);
  RtInputPrompt(0, 2);
  int16_t v = 0;
  const InputVar vars[1] = {{&v, EtInt16}};
  RtInput(1, vars);
  EXPECT_EQ(ScreenRow(0), " 1 or 2 or 3 ? abc");
  // The screen holds the message in the double-byte code, two bytes for each of its twelve
  // characters, while kAgain is the same text in UTF-8 with three bytes each.
  EXPECT_EQ(ScreenRow(1),
            "\x82\xE0\x82\xA4\x88\xEA\x93\x78\x93\xFC\x97\xCD\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2");
  EXPECT_EQ(ScreenRow(2), " 1 or 2 or 3 ? 3");
  EXPECT_EQ(Runtime.console.screen.row, 3);
  EXPECT_EQ(Runtime.console.screen.column, 0);
}

TEST(Input, LastPairReadsTheFirstField) {
  FakeStdio io("1\n1,2\n");
  ASSERT_TRUE(io.created);
  RtInputPrompt(0, 0);
  int16_t a = 0;
  int16_t b = 0;
  // The pairs are filled from the last to the first: in "1,2" the first field goes to b and the
  // second to a. A caller has to list its variables in the reverse of the typed order. The line
  // "1" has no second field, so the whole line is asked for again.
  const InputVar vars[2] = {{&a, EtInt16}, {&b, EtInt16}};
  RtInput(2, vars);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(FakeStdio::output, "? 1\n" + kAgain + "\n? 1,2\n");
}

TEST(Input, AmpersandOutOfRangeIsError6) {
  ErrorTrapScope trap;
  FakeStdio io("&H10000\n");
  ASSERT_TRUE(io.created);
  PushText(kPrompt);
  RtInputPrompt(0, 2);
  int16_t v = 7;
  const InputVar vars[1] = {{&v, EtInt16}};
  // Unlike a plain number out of range, which is asked for again, an & value that is too large
  // ends the statement with error 6, and v keeps its 7.
  EXPECT_RAISES(RtInput(1, vars), 6, 0x6F01);
  EXPECT_EQ(v, 7);
}

TEST(Input, TextVariableIsError13) {
  ErrorTrapScope trap;
  FakeStdio io("x\n");
  ASSERT_TRUE(io.created);
  RtInputPrompt(0, 0);
  TextValue t{};
  const InputVar vars[1] = {{&t, EtText}};
  // The field reader's wrong-type result becomes error 13 here. Asking again would not help, as no
  // typed line could suit the variable.
  EXPECT_RAISES(RtInput(1, vars), 13, 0x4E04);
}

TEST(Input, TextStackBackToTheRecordedDepth) {
  FakeStdio io("4\n");
  ASSERT_TRUE(io.created);
  PushText("keep");
  PushText(kPrompt);
  RtInputPrompt(0, 2);
  // The prompt has been taken and "keep" remains, so 1 is the depth that RtInput returns to. Text
  // pushed after this point is dropped when the statement ends.
  EXPECT_EQ(TextStackDepth(), 1);
  PushText("left over");
  int16_t v = 0;
  const InputVar vars[1] = {{&v, EtInt16}};
  RtInput(1, vars);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(TextStackDepth(), 1);
  // Takes "keep" off, so that the next test starts with an empty text stack.
  TextStackCut(0);
}

}  // namespace
