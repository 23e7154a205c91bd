// The text operations: cuts, search, length, joining, assignment, the stack.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/rt_inline.h"
#include "tests/text_support.h"

namespace {

using TextOps = TextFixture;

// Positions count from 1, and an expected value of 0 means that no match was found at or after
// start.
struct InstrCase {
  const char* text;
  const char* pattern;
  int32_t start;
  int32_t expected;
};

TEST_F(TextOps, InstrFindsFirstMatchFromStart) {
  // An empty pattern matches at start itself as long as start lies within the text: in "abc" start
  // 3 gives 3, but start 4 gives 0, and so does an empty text.
  const InstrCase cases[] = {
      {"", ">", 1, 0},
      {"abc", "", 1, 1},
      {"abc", "", 3, 3},
      {"abc", "", 4, 0},
      {"", "", 1, 0},
      {">12", ">", 2, 0},
      {">12", ">", 1, 1},
      {"ab", "abc", 1, 0},
      {"abc", "bc", 2, 2},
      {"abc", "bc", 3, 0},
      {"xyz>", ">", 1, 4},
      {"aaab", "ab", 1, 3},
      {"<alti>123.45</alti>", "<alti>", 1, 1},
      {"<alti>123.45</alti>", "<", 7, 13},
      {"<alti></alti>", "<", 7, 7},
      {"  <alti>12.5</alti>", "<alti>", 1, 3},
      {"<gml:tupleList>", "<alti>", 1, 0},
      {"<jps:startSequence>0 0</jps:startSequence>", "<jps:startSequence>", 1, 1},
      // A match may start on the trail byte of a double-byte character.
      {"\x82\xa0\x82\xa0", "\xa0\x82", 1, 2},
      // More near misses than the first-byte scan takes before memmem.
      {"abababababababababababababababac", "abac", 1, 29},
      {"abababababababababababababababab", "abac", 1, 0},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aab", 3, 30},
  };
  for (const auto& c : cases) {
    // The pattern goes down first and the text on top of it; RtInstr takes both off, so each case
    // must end with an empty stack.
    PushText(c.pattern);
    PushText(c.text);
    EXPECT_EQ(RtInstr(c.start), c.expected) << "\"" << c.pattern << "\" in \"" << c.text << "\" from " << c.start;
    EXPECT_EQ(TextStackDepth(), 0);
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, InstrAgreesWithPlainScanOnRandomTexts) {
  // The fixed seed makes a failing round repeatable. Three letters and patterns of at most four
  // bytes make matches frequent, and starts up to 45 run past the longest text of 39 bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 40, 'a'), pattern(rng() % 5, 'a');
    for (auto& ch : text) ch = static_cast<char>('a' + rng() % 3);
    for (auto& ch : pattern) ch = static_cast<char>('a' + rng() % 3);
    int32_t start = 1 + static_cast<int32_t>(rng() % 45);
    int32_t expected = 0;
    // The bounds are tested before find because it accepts a position equal to the size: an empty
    // pattern in "abc" from 4 would come back as 4, where RtInstr gives 0.
    if (!text.empty() && static_cast<size_t>(start) <= text.size() && text.size() >= pattern.size()) {
      size_t at = text.find(pattern, start - 1);
      expected = at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
    }
    PushText(pattern);
    PushText(text);
    ASSERT_EQ(RtInstr(start), expected) << "\"" << pattern << "\" in \"" << text << "\" from " << start;
  }
}

// The start is checked even when the text is empty, so 0 raises there instead of returning "not
// found", and both operands must still leave the stack.
TEST_F(TextOps, InstrStartBelowOneRaisesAndReleases) {
  for (const char* text : {"", "abc"}) {
    PushText(">");
    PushText(text);
    EXPECT_RAISES(RtInstr(0), 5, 0x9801);
    EXPECT_EQ(TextStackDepth(), 0);
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

struct CutCase {
  const char* name;
  void (*cut)();
  const char* expected;
};

TEST_F(TextOps, CutsShortenToTheText) {
  // Every case cuts "abc". Counts beyond the end are limited to what is there, and the 2147483647
  // cases catch a start and count added in 32 signed bits, since 2 + 2147483647 does not fit.
  const CutCase cases[] = {
      {"Mid 4,2", [] { RtMid(4, 2); }, ""},
      {"Mid 2,99", [] { RtMid(2, 99); }, "bc"},
      {"Mid 1,0", [] { RtMid(1, 0); }, ""},
      {"Mid 3,1", [] { RtMid(3, 1); }, "c"},
      {"Mid 1,3", [] { RtMid(1, 3); }, "abc"},
      {"Mid 2,2147483647", [] { RtMid(2, 2147483647); }, "bc"},
      {"Mid 2147483647,1", [] { RtMid(2147483647, 1); }, ""},
      {"Left 5", [] { RtLeft(5); }, "abc"},
      {"Left 0", [] { RtLeft(0); }, ""},
      {"Left 2", [] { RtLeft(2); }, "ab"},
      {"Right 2", [] { RtRight(2); }, "bc"},
      {"Right 9", [] { RtRight(9); }, "abc"},
      {"Right 0", [] { RtRight(0); }, ""},
  };
  for (const auto& c : cases) {
    PushText("abc");
    c.cut();
    EXPECT_EQ(PopText(), c.expected) << c.name;
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

// Unlike a count that is too large, a negative count or a Mid start of 0 is not adjusted: it
// raises 5, and the operand must not stay owned.
TEST_F(TextOps, CutArgumentsOutOfRangeRaiseAndRelease) {
  const struct {
    const char* name;
    void (*cut)();
    uint32_t location;
  } cases[] = {
      {"Mid from 0", [] { RtMid(0, 1); }, 0x9A01},
      {"Mid of -1", [] { RtMid(1, -1); }, 0x9A01},
      {"Left -1", [] { RtLeft(-1); }, 0x9901},
      {"Right -1", [] { RtRight(-1); }, 0x9B01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushText("abc");
    EXPECT_RAISES(c.cut(), 5, c.location);
    EXPECT_EQ(TextStackDepth(), 0);
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, LeftCutsDoubleByteCharacterInHalf) {
  // Two characters of two bytes each; cutting three bytes keeps the first character and the lead
  // byte of the second, because cuts count bytes.
  PushText("\x82\xa0\x82\xa2");
  RtLeft(3);
  EXPECT_EQ(PopText(), "\x82\xa0\x82");
}

TEST_F(TextOps, UnsetVariableReadsAsEmpty) {
  TextValue unset{};
  RtStrPushVar(&unset);
  EXPECT_EQ(RtLen(), 0);
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list
  // the single element type it needs.
  for (void (*cut)() : {+[] { RtMid(1, 5); }, +[] { RtLeft(3); }, +[] { RtRight(3); }}) {
    RtStrPushVar(&unset);
    cut();
    TextValue t;
    TextPop(&t);
    // An empty result is a temporary with length 0 and a null pointer, so code that reads bytes
    // must look at the length first.
    EXPECT_EQ(t.kind, TkTemporary);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.bytes, nullptr);
  }
  EXPECT_EQ(unset.kind, TkUnset);
}

TEST_F(TextOps, LenMeasuresBytes) {
  PushText("\x82\xa0xyz");
  EXPECT_EQ(RtLen(), 5);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, VariableOperandIsNeitherCopiedNorReleased) {
  TextValue v{};
  PushText("<alti>12.5</alti>");
  RtStrAssign(&v);
  // The address is kept to show later that neither the cut nor the length call moved or replaced
  // the variable's block.
  uint8_t* bytes = v.bytes;
  RtStrPushVar(&v);
  // The opening tag fills bytes 1 to 6, so the number starts at 7 and is four bytes long.
  RtMid(7, 4);
  EXPECT_EQ(PopText(), "12.5");
  RtStrPushVar(&v);
  EXPECT_EQ(RtLen(), 17);
  EXPECT_EQ(v.bytes, bytes);
  EXPECT_EQ(TextOf(v), "<alti>12.5</alti>");
  StoreCensus c = TakeCensus();
  EXPECT_EQ(c.owned, 1u);
  EXPECT_TRUE(c.consistent);
}

TEST_F(TextOps, ConstantIsCopiedOnPush) {
  char source[] = "abc";
  TextValue c = TextConst(source, 3);
  RtStrPushConst(&c);
  // The source changes while the text is on the stack; popping "abc" shows that the entry no
  // longer depends on these bytes.
  source[0] = 'x';
  EXPECT_EQ(PopText(), "abc");
}

TEST_F(TextOps, ConcatJoinsLeftThenRight) {
  PushText("53");
  PushText("39");
  RtStrConcat();
  PushText("_H.bil");
  RtStrConcat();
  EXPECT_EQ(PopText(), "5339_H.bil");
  PushText("");
  PushText("");
  RtStrConcat();
  TextValue t;
  TextPop(&t);
  EXPECT_EQ(t.length, 0u);
  EXPECT_EQ(t.bytes, nullptr);
  std::string big(700, 'x'), other(600, 'y');
  PushText(big);
  PushText(other);
  RtStrConcat();
  EXPECT_EQ(PopText(), big + other);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, ConcatBeyondTwoGigabytesRaises) {
  // Variables pushed by reference are never read before the length check,
  // so these descriptors need no bytes of their size.
  static uint8_t dummy[1];
  // Each length is 0x40000000, and their sum 0x80000000 is one more than a signed 32-bit length
  // can hold.
  TextValue left{TkVariable, {0, 0, 0}, 0x40000000u, dummy};
  TextValue right{TkVariable, {0, 0, 0}, 0x40000000u, dummy};
  RtStrPushVar(&left);
  RtStrPushVar(&right);
  EXPECT_RAISES(RtStrConcat(), 15, 0xC401);
  // The same sum is reached as 1 + 0x7FFFFFFF, now with a temporary on the left whose block has to
  // be released when the join raises.
  TextValue most{TkVariable, {0, 0, 0}, 0x7FFFFFFFu, dummy};
  PushText("a");
  RtStrPushVar(&most);
  EXPECT_RAISES(RtStrConcat(), 15, 0xC401);
  EXPECT_EQ(TextStackDepth(), 0);
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, AssigningTemporaryHandsOverItsBlock) {
  TextValue v{};
  PushText("first");
  RtStrAssign(&v);
  PushText("second line");
  // The first assignment emptied the stack, so the new temporary is entry 0; its address is read
  // before the assignment takes the entry away.
  uint8_t* block = Runtime.text.stack[0].room.bytes;
  RtStrAssign(&v);
  EXPECT_EQ(v.kind, TkVariable);
  EXPECT_EQ(v.bytes, block);
  EXPECT_EQ(TextOf(v), "second line");
  StoreCensus c = TakeCensus();
  // The block of "first" is still counted although nobody owns it any more: replacing a text frees
  // its block without removing it from the store.
  EXPECT_EQ(c.blocks, 2u);
  EXPECT_EQ(c.owned, 1u);
  EXPECT_TRUE(c.consistent);
}

TEST_F(TextOps, AssigningVariableCopiesIt) {
  TextValue a{}, b{};
  PushText("shared");
  RtStrAssign(&a);
  RtStrPushVar(&a);
  RtStrAssign(&b);
  EXPECT_EQ(TextOf(b), "shared");
  EXPECT_NE(a.bytes, b.bytes);
  PushText("changed");
  RtStrAssign(&a);
  EXPECT_EQ(TextOf(b), "shared");
  // Assigning an unset variable makes the target an empty variable, not an unset one, and gives up
  // its block, so only the block of b stays owned.
  TextValue empty{};
  RtStrPushVar(&empty);
  RtStrAssign(&a);
  EXPECT_EQ(a.kind, TkVariable);
  EXPECT_EQ(a.length, 0u);
  EXPECT_EQ(a.bytes, nullptr);
  StoreCensus c = TakeCensus();
  EXPECT_EQ(c.owned, 1u);
  EXPECT_TRUE(c.consistent);
}

TEST_F(TextOps, AssigningVariableToItselfKeepsIt) {
  TextValue v{};
  PushText("same text");
  RtStrAssign(&v);
  RtStrPushVar(&v);
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), "same text");
  // Again when the copy forces a compaction that frees the old block.
  std::string big(kTextUnit - 3 * kBlockHeader - 20, 'q');
  // This length leaves one unit room for three headers and 20 more bytes: enough for two nine-byte
  // texts beside it, but not for a second copy of itself. The copy's source is also the target, so
  // its bytes must survive until they are copied.
  PushText(big);
  RtStrAssign(&v);
  RtStrPushVar(&v);
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), big);
  EXPECT_GE(Runtime.text.compactions, 1u);
  StoreCensus c = TakeCensus();
  EXPECT_EQ(c.owned, 1u);
  EXPECT_TRUE(c.consistent);
}

// The refusal must leave the target's kind as it was and still release the temporary that was to
// be assigned.
TEST_F(TextOps, AssigningToFixedLengthKindsIsRefused) {
  for (uint8_t kind : {uint8_t{TkFixed2}, uint8_t{TkFixed3}}) {
    TextValue fixed{kind, {0, 0, 0}, 0, nullptr};
    PushText("abc");
    EXPECT_RAISES(RtStrAssign(&fixed), 13, 0xC201);
    EXPECT_EQ(fixed.kind, kind);
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

TEST_F(TextOps, FixedLengthOneIsPushedAsCopy) {
  uint8_t bytes[] = {'f', 'i', 'x'};
  TextValue fixed{TkFixed1, {0, 0, 0}, 3, bytes};
  RtStrPushVar(&fixed);
  // A variable is pushed by reference, but this kind must not be: the entry may not point back at
  // the descriptor.
  EXPECT_NE(Runtime.text.stack[0].ref, &fixed);
  TextValue v{};
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), "fix");
  EXPECT_NE(v.bytes, bytes);
}

TEST_F(TextOps, StackHoldsEightyFiveEntries) {
  TextValue v{};
  // The raise itself may discard the stack, so each case fills it afresh.
  for (void (*push)(TextValue*) : {+[](TextValue* t) { RtStrPushVar(t); }, +[](TextValue*) { PushText("x"); }}) {
    TextStackDiscard();
    for (int i = 0; i < kTextStackEntries; ++i) PushText("e");
    EXPECT_EQ(TextStackDepth(), 85);
    EXPECT_RAISES(push(&v), 16, 0xC501);
    TextStackDiscard();
    EXPECT_EQ(TakeCensus().owned, 0u);
  }
}

TEST_F(TextOps, StackCutReleasesDownToDepth) {
  TextValue v{};
  PushText("kept");
  RtStrAssign(&v);
  for (int i = 0; i < 20; ++i) {
    if (i % 2)
      RtStrPushVar(&v);
    else
      PushText("t" + std::to_string(i));
  }
  TextStackCut(10);
  EXPECT_EQ(TextStackDepth(), 10);
  // Entries 0 to 9 remain. The even ones are the temporaries t0, t2, t4, t6 and t8, which own five
  // blocks; the odd ones only refer to v, which owns the sixth.
  EXPECT_EQ(TakeCensus().owned, 1u + 5u);
  EXPECT_EQ(PopText(), "kept");
  EXPECT_EQ(PopText(), "t8");
  // Two pops left eight entries, so a cut to a greater depth changes nothing.
  TextStackCut(30);
  EXPECT_EQ(TextStackDepth(), 8);
  EXPECT_EQ(TextOf(v), "kept");
}

TEST_F(TextOps, PoppingEmptyStackGivesEmptyText) {
  TextStackDiscard();
  // The descriptor starts with a false length and a pointer to itself, so the test fails if
  // popping an empty stack leaves its target untouched.
  TextValue t{TkTemporary, {0, 0, 0}, 5, reinterpret_cast<uint8_t*>(&t)};
  TextPop(&t);
  EXPECT_EQ(t.length, 0u);
  EXPECT_EQ(t.bytes, nullptr);
  PushText("ok");
  TextPop(&t);
  TextRelease(&t);
  TextPop(&t);
  EXPECT_EQ(t.length, 0u);
  EXPECT_EQ(TextStackDepth(), 0);
  // Taking an operand from an empty stack reads as an empty text and must not push the depth below
  // zero, or the next push would land in the wrong place.
  EXPECT_EQ(RtLen(), 0);
  PushText("after");
  EXPECT_EQ(PopText(), "after");
}

TEST_F(TextOps, DiscardReleasesTemporariesOnly) {
  TextValue v{};
  PushText("kept");
  RtStrAssign(&v);
  PushText("one");
  RtStrPushVar(&v);
  PushText("two");
  // The entry that refers to v is dropped without touching v's block, while the blocks of "one"
  // and "two" are released.
  TextStackDiscard();
  EXPECT_EQ(TextStackDepth(), 0);
  StoreCensus c = TakeCensus();
  EXPECT_EQ(c.owned, 1u);
  EXPECT_EQ(TextOf(v), "kept");
}

TEST_F(TextOps, StateIsReusableAfterFreeAll) {
  TextStackDiscard();
  TextFreeAll();
  // Discarding again right after everything was freed must work with no stack or store in place.
  TextStackDiscard();
  EXPECT_EQ(TextStackDepth(), 0);
  TextValue v{};
  PushText("again");
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), "again");
  TextFreeAll();
  // The descriptor still describes a text from before the store was freed, so it is reset first;
  // otherwise the assignment would treat that old block as one to release.
  v = TextValue{};
  PushText("fresh");
  RtStrAssign(&v);
  EXPECT_EQ(TextOf(v), "fresh");
}

}  // namespace
