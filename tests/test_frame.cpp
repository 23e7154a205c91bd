// The frame's arrays, loop counters, statement state, statement poll and
// program name.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime_support.h"
#include "platform/memory.h"
#include "runtime/frame.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "tests/console_support.h"
#include "tests/registry_support.h"

namespace {

// One array variable of the conversion: its descriptor and shape, released
// again when the test ends (EndRun would do it in a run).
struct TestArray {
  ArrayDescriptor descriptor{};
  ArrayShape shape{};

  explicit TestArray(uint8_t dims) { shape.dimCount = dims; }
  ~TestArray() {
    auto& arrays = Runtime.frame.arrays;
    for (size_t i = 0; i < arrays.size(); ++i) {
      if (arrays[i].descriptor != &descriptor) continue;
      MemoryFreeBlock(descriptor.storage, arrays[i].bytes);
      arrays.erase(arrays.begin() + static_cast<long>(i--));
    }
  }
  void Dim(uint8_t type, uint32_t size, const std::vector<uint32_t>& bounds) {
    DimRequest r{type, static_cast<uint8_t>(bounds.size()), size, &descriptor, &shape, {}};
    std::copy(bounds.begin(), bounds.end(), r.upperBounds);
    RtDim(&r);
  }
  void* Elem(uint8_t type, uint32_t size, std::initializer_list<int32_t> subscripts) {
    ElementRequest r{type, static_cast<uint8_t>(subscripts.size()), size, &descriptor, &shape, {}};
    std::copy(subscripts.begin(), subscripts.end(), r.subscripts);
    return RtElem(&r);
  }
};

// ElevationGrid as the conversion declares it: singles, bounds 2000 and 3000.
struct Grid : TestArray {
  Grid() : TestArray(2) {}
  void Dim() { TestArray::Dim(EtSingle, 4, {2000, 3000}); }
  float* At(int32_t i, int32_t j) { return static_cast<float*>(Elem(EtSingle, 4, {i, j})); }
};

TEST(FrameArrays, ElevationGridIsMadeZeroedWithItsCounts) {
  ErrorTrapScope trap;
  size_t before = Runtime.frame.arrays.size();
  Grid g;
  g.Dim();
  ASSERT_NE(g.descriptor.storage, nullptr);
  EXPECT_EQ(g.descriptor.kind, 0);
  EXPECT_EQ(g.descriptor.elementType, EtSingle);
  EXPECT_EQ(g.descriptor.shape, &g.shape);
  EXPECT_EQ(g.shape.dimCount, 2);
  EXPECT_EQ(g.shape.counts[0], 2001u);
  EXPECT_EQ(g.shape.counts[1], 3001u);
  ASSERT_EQ(Runtime.frame.arrays.size(), before + 1);
  EXPECT_EQ(Runtime.frame.arrays.back().descriptor, &g.descriptor);
  EXPECT_EQ(Runtime.frame.arrays.back().frame, 0u);
  const float* cells = static_cast<const float*>(g.descriptor.storage);
  size_t nonzero = 0;
  for (size_t k = 0; k < 2001u * 3001u; ++k) nonzero += cells[k] != 0.0f;
  EXPECT_EQ(nonzero, 0u);
}

TEST(FrameArrays, ElementsLieColumnAfterColumn) {
  ErrorTrapScope trap;
  Grid g;
  g.Dim();
  char* base = static_cast<char*>(g.descriptor.storage);
  EXPECT_EQ(reinterpret_cast<char*>(g.At(0, 0)), base);
  EXPECT_EQ(reinterpret_cast<char*>(g.At(2000, 3000)), base + 4 * (3000 * 2001 + 2000));
  EXPECT_EQ(reinterpret_cast<char*>(g.At(1500, 2250)), base + 4 * (2250 * 2001 + 1500));
  for (auto [i, j] : {std::pair{1, 1}, {7, 300}, {1499, 2249}}) {
    EXPECT_EQ(g.At(i + 1, j) - g.At(i, j), 1) << i << "," << j;
    EXPECT_EQ(g.At(i, j + 1) - g.At(i, j), 2001) << i << "," << j;
  }
  *g.At(17, 23) = -9999.0f;
  EXPECT_EQ(static_cast<float*>(g.descriptor.storage)[23 * 2001 + 17], -9999.0f);
}

TEST(FrameArrays, SubscriptsOutsideTheBoundsRaiseNine) {
  ErrorTrapScope trap;
  Grid g;
  g.Dim();
  // The last subscript is checked first (0xBF02), the others after it.
  struct Case {
    int32_t i, j;
    uint32_t location;
  } cases[] = {
      {2001, 0, 0xBF03},    {0, 3001, 0xBF02},      {-1, 0, 0xBF03},        {0, -1, 0xBF02},
      {2001, 3001, 0xBF02}, {INT32_MIN, 0, 0xBF03}, {0, INT32_MAX, 0xBF02},
  };
  for (const Case& c : cases) EXPECT_RAISES(g.At(c.i, c.j), 9, c.location);
}

TEST(FrameArrays, DimErrors) {
  ErrorTrapScope trap;
  {
    Grid g;
    g.Dim();
    void* storage = g.descriptor.storage;
    EXPECT_RAISES(g.Dim(), 10, 0x1002);
    EXPECT_EQ(g.descriptor.storage, storage);
  }
  struct Case {
    uint8_t type;
    uint32_t size;
    std::vector<uint32_t> bounds;
    uint16_t number;
    uint32_t location;
  } cases[] = {
      {EtSingle, 4, {0xFFFFFFFFu}, 5, 0x1003},      // a bound of -1
      {EtSingle, 4, {10, 2147483647u}, 5, 0x1003},  // one above the largest
      {EtInt16, 2, {65535, 65536}, 9, 0xC701},      // 65536 x 65537 elements
      {EtSingle, 4, {2147483646u}, 9, 0xC702},      // 2^31 - 1 elements of 4 bytes
      {EtInt16, 2, {2147483646u}, 9, 0xC703},       // of 2 bytes: within 32 bits
      {EtSingle, 4, {2000, 3000, 100}, 9, 0xC703},  // 2,426,048,404 bytes
      {EtDouble, 8, {16383, 16383}, 9, 0xC703},     // 2^31 bytes exactly
  };
  for (const Case& c : cases) {
    TestArray a(static_cast<uint8_t>(c.bounds.size()));
    size_t before = Runtime.frame.arrays.size();
    EXPECT_RAISES(a.Dim(c.type, c.size, c.bounds), c.number, c.location);
    EXPECT_EQ(a.descriptor.storage, nullptr);
    EXPECT_EQ(Runtime.frame.arrays.size(), before) << "the registry keeps no failed array";
  }
}

TEST(FrameArrays, LargestAllowedBoundIsTaken) {
  ErrorTrapScope trap;
  TestArray a(1);
  DimRequest r{EtInt16, 1, 0, &a.descriptor, &a.shape, {2147483646u}};
  RtDim(&r);  // zero-sized elements: the bound itself is what is checked
  EXPECT_EQ(a.shape.counts[0], 2147483647u);
  EXPECT_NE(a.descriptor.storage, nullptr);
}

TEST(FrameArrays, TextElementsStartAsEmptyVariables) {
  ErrorTrapScope trap;
  TestArray names(1);
  names.Dim(EtText, sizeof(TextValue), {100});
  ASSERT_NE(names.descriptor.storage, nullptr);
  const TextValue* t = static_cast<const TextValue*>(names.descriptor.storage);
  for (int k = 0; k <= 100; ++k) {
    EXPECT_EQ(t[k].kind, TkVariable) << k;
    EXPECT_EQ(t[k].length, 0u) << k;
    EXPECT_EQ(t[k].bytes, nullptr) << k;
  }
  EXPECT_EQ(names.Elem(EtText, sizeof(TextValue), {100}), &t[100]);
  EXPECT_RAISES(names.Elem(EtText, sizeof(TextValue), {101}), 9, 0xBF02);
}

TEST(FrameArrays, UndeclaredArrayIsMadeWithTenAsEveryBound) {
  ErrorTrapScope trap;
  TestArray a(2);
  int32_t* first = static_cast<int32_t*>(a.Elem(EtInt32, 4, {3, 4}));
  ASSERT_NE(a.descriptor.storage, nullptr);
  EXPECT_EQ(a.descriptor.elementType, EtInt32);
  EXPECT_EQ(a.shape.counts[0], 11u);
  EXPECT_EQ(a.shape.counts[1], 11u);
  EXPECT_EQ(first, static_cast<int32_t*>(a.descriptor.storage) + 4 * 11 + 3);
  EXPECT_NE(a.Elem(EtInt32, 4, {10, 10}), nullptr);
  EXPECT_RAISES(a.Elem(EtInt32, 4, {11, 0}), 9, 0xBF03);
}

// The request as the conversion makes it: type, dimensions and size known
// where it is made, only the subscripts vary, so RtElem is compiled for it.
template <uint8_t Dims>
[[gnu::always_inline]] inline void* KnownElem(TestArray& a, const std::vector<int32_t>& s) {
  ElementRequest r{EtInt32, Dims, 4, &a.descriptor, &a.shape, {}};
  for (uint8_t i = 0; i < Dims; ++i) r.subscripts[i] = s[i];
  return RtElem(&r);
}

// Through a request made at run time, or one known where it is made.
void* ElemOf(TestArray& a, const std::vector<int32_t>& s, bool known) {
  if (known) {
    switch (s.size()) {
      case 1:
        return KnownElem<1>(a, s);
      case 2:
        return KnownElem<2>(a, s);
      default:
        return KnownElem<3>(a, s);
    }
  }
  ElementRequest r{EtInt32, static_cast<uint8_t>(s.size()), 4, &a.descriptor, &a.shape, {}};
  std::copy(s.begin(), s.end(), r.subscripts);
  return RtElem(&r);
}

TEST(FrameArrays, ElementsAtTheLimitsOfOneTwoAndThreeDimensions) {
  struct Case {
    std::vector<uint32_t> bounds;  // empty: not declared, every bound 10
    std::vector<int32_t> subscripts;
    int64_t index;  // -1: error 9 at location
    uint32_t location;
  } cases[] = {
      {{100}, {0}, 0, 0},
      {{100}, {100}, 100, 0},
      {{100}, {101}, -1, 0xBF02},
      {{100}, {-1}, -1, 0xBF02},
      {{2000, 3000}, {0, 0}, 0, 0},
      {{2000, 3000}, {2000, 3000}, 3000 * 2001 + 2000, 0},
      {{2000, 3000}, {2001, 0}, -1, 0xBF03},
      {{2000, 3000}, {0, 3001}, -1, 0xBF02},
      {{2000, 3000}, {-1, -1}, -1, 0xBF02},  // the last subscript first
      {{2000, 3000}, {INT32_MIN, 3000}, -1, 0xBF03},
      {{2, 3, 4}, {2, 3, 4}, (4 * 4 + 3) * 3 + 2, 0},
      {{2, 3, 4}, {3, 0, 0}, -1, 0xBF03},
      {{2, 3, 4}, {0, 4, 0}, -1, 0xBF03},
      {{2, 3, 4}, {0, 0, 5}, -1, 0xBF02},
      {{}, {10}, 10, 0},
      {{}, {11}, -1, 0xBF02},
      {{}, {10, 10}, 10 * 11 + 10, 0},
      {{}, {0, 11}, -1, 0xBF02},
      {{}, {10, 10, 10}, (10 * 11 + 10) * 11 + 10, 0},
      {{}, {11, 0, 0}, -1, 0xBF03},
  };
  ErrorTrapScope trap;
  for (const Case& c : cases) {
    for (bool known : {false, true}) {
      std::string what;
      for (int32_t v : c.subscripts) what += std::to_string(v) + " ";
      SCOPED_TRACE(what + (c.bounds.empty() ? "undeclared, " : "") + (known ? "request known" : "request in memory"));
      TestArray a(static_cast<uint8_t>(c.subscripts.size()));
      if (!c.bounds.empty()) a.Dim(EtInt32, 4, c.bounds);
      if (c.index < 0) {
        EXPECT_RAISES(ElemOf(a, c.subscripts, known), 9, c.location);
        continue;
      }
      void* at = ElemOf(a, c.subscripts, known);
      ASSERT_NE(a.descriptor.storage, nullptr);
      EXPECT_EQ(a.shape.counts[0], c.bounds.empty() ? 11u : c.bounds[0] + 1);
      EXPECT_EQ(static_cast<int32_t*>(at) - static_cast<int32_t*>(a.descriptor.storage), c.index);
    }
  }
}

TEST(FrameLoops, ForStepAddsOrRaisesSix) {
  ErrorTrapScope trap;
  struct Case {
    int16_t counter, step, result;
  } steps[] = {
      {0, 1, 1},          {32766, 1, 32767},   {-1, 1, 0},          {-32767, -1, -32768},
      {5, 0, 5},          {32767, 0, 32767},   {-32768, 0, -32768}, {100, -32768, -32668},
      {-1, 32767, 32766}, {0, -32768, -32768},
  };
  for (const Case& c : steps) {
    int16_t counter = c.counter;
    RtForStep(&counter, &c.step);
    EXPECT_EQ(counter, c.result) << c.counter << " + " << c.step;
  }
  struct Overflow {
    int16_t counter, step;
  } overflows[] = {{32767, 1}, {-32768, -1}, {1, 32767}, {-2, -32767}, {-1, -32768}};
  for (const Overflow& c : overflows) {
    int16_t counter = c.counter;
    EXPECT_RAISES(RtForStep(&counter, &c.step), 6, 0xE701);
    EXPECT_EQ(counter, c.counter) << "the counter keeps its value";
  }
}

// The steps the conversion's loops use, known where they are used, so
// RtForStep is compiled for each.
constexpr int16_t kStepUp = 1;
constexpr int16_t kStepDown = -1;
constexpr int16_t kStepNone = 0;

TEST(FrameLoops, KnownStepsAtTheCounterLimits) {
  ErrorTrapScope trap;
  struct Case {
    const int16_t* step;
    int16_t counter;
    int32_t result;  // -1 for step 1 / 1 for step -1 past the range: error 6
  } cases[] = {
      {&kStepUp, 32766, 32767},     {&kStepUp, -32768, -32767},      {&kStepUp, -1, 0},
      {&kStepUp, 32767, INT32_MIN}, {&kStepDown, -32767, -32768},    {&kStepDown, 0, -1},
      {&kStepDown, 32767, 32766},   {&kStepDown, -32768, INT32_MIN}, {&kStepNone, 32767, 32767},
      {&kStepNone, -32768, -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.counter << " + " << *c.step);
    int16_t counter = c.counter;
    if (c.result == INT32_MIN) {
      if (c.step == &kStepUp) {
        EXPECT_RAISES(RtForStep(&counter, &kStepUp), 6, 0xE701);
      } else {
        EXPECT_RAISES(RtForStep(&counter, &kStepDown), 6, 0xE701);
      }
      EXPECT_EQ(counter, c.counter);
      continue;
    }
    if (c.step == &kStepUp) RtForStep(&counter, &kStepUp);
    if (c.step == &kStepDown) RtForStep(&counter, &kStepDown);
    if (c.step == &kStepNone) RtForStep(&counter, &kStepNone);
    EXPECT_EQ(counter, c.result);
  }
  // The loop form with a bound of 32767: the body runs for 32767 and the
  // step after it raises.
  int16_t i = 32760;
  int bodies = 0;
  EXPECT_RAISES(
      do {
        ++bodies;
        RtForStep(&i, &kStepUp);
      } while (i <= 32767),
      6, 0xE701);
  EXPECT_EQ(bodies, 8);
  EXPECT_EQ(i, 32767);
}

TEST(FrameStatements, ModuleAndLineAreWhatReportsCite) {
  ErrorTrapScope trap;
  static const ModuleRecord module{nullptr, 7, "Velmora"};
  RtSetModule(&module);
  RtSetLine(17);
  EXPECT_EQ(Runtime.frame.currentModule, &module);
  EXPECT_EQ(Runtime.frame.mainModule, &module);
  EXPECT_EQ(Runtime.frame.currentLine, 17);
  Grid g;
  g.Dim();
  EXPECT_RAISES(g.At(0, 3001), 9, 0xBF02);
  EXPECT_EQ(Runtime.errors.number, 9);
  EXPECT_EQ(Runtime.errors.line, 17);
  EXPECT_EQ(Runtime.errors.module, &module);
  EXPECT_EQ(Runtime.errors.location, 0xBF02u);
  RtSetLine(0);
  Runtime.frame.currentModule = Runtime.frame.mainModule = nullptr;
}

// ---------------------------------------------------------------- the statement poll

// A run of the frame, through RtMain, on a standard input and output of the
// test's own and the face's own signal handlers. Statement k is line 100 + k;
// what a case does before poll k happens after line 100 + k - 1 was set. Each
// poll that returns leaves its countdown, gate and pending flag noted, and
// whether it pumped: a resize raised before every poll is taken only by a
// pump.
enum PollAction : uint8_t {
  PaInterruptSignal,  // SIGINT: Ctrl+C as the stream face gets it
  PaCloseSignal,      // SIGTERM: the window closed
  PaDisable,          // the interruption not enabled from here
  PaEnable,
  PaInput,  // an input statement: the line editor reads a line
  PaError,  // an error the test's trap takes, then the run goes on
};

struct PollStep {
  int poll;
  PollAction action;
};

struct PollCase {
  const char* what;
  std::string input;
  std::vector<PollStep> steps;
  bool resizes;  // a resize before every poll
  int polls;     // statements before RtEnd(0)
  int reached;   // polls begun when the run ended
  int status;
  int cited;  // the line the interruption report cites; 0: no report
};

struct PollNote {
  uint32_t countdown;
  uint32_t gate;
  bool pending;
  bool pumped;
};

const PollCase* pollCase;
std::vector<PollNote> pollNotes;
int pollsBegun;
const ModuleRecord pollModule{nullptr, 7, "Velmora"};

void PollRoutine() {
  RtSetModule(&pollModule);
  for (int k = 1; k <= pollCase->polls; ++k) {
    for (const PollStep& step : pollCase->steps) {
      if (step.poll != k) continue;
      switch (step.action) {
        case PaInterruptSignal:
          raise(SIGINT);
          break;
        case PaCloseSignal:
          raise(SIGTERM);
          break;
        case PaDisable:
          Runtime.frame.interruptionEnabled = false;
          break;
        case PaEnable:
          Runtime.frame.interruptionEnabled = true;
          break;
        case PaInput: {
          static const TextValue prompt = TextConst("n");
          static int16_t answer;
          RtStrPushConst(&prompt);
          RtInputPrompt(0, 2);
          const InputVar vars[1] = {{&answer, EtInt16}};
          RtInput(1, vars);
          break;
        }
        case PaError: {
          Runtime.errors.trap = ThrowingTrap;
          int16_t counter = 32767;
          const int16_t one = 1;
          try {
            RtForStep(&counter, &one);
          } catch (const RaisedError& e) {
            EXPECT_EQ(e.number, 6);
          }
          Runtime.errors.trap = nullptr;
          break;
        }
      }
    }
    if (pollCase->resizes) raise(SIGWINCH);
    pollsBegun = k;
    RtPoll();
    const FrameState& f = Runtime.frame;
    pollNotes.push_back({f.pollCountdown, f.pollGate, f.interruptionPending, ConsoleIo.resized == 0});
    RtSetLine(static_cast<uint16_t>(100 + k));
  }
  RtEnd(0);
}

TEST(FramePoll, PumpsAtTheFirstAndEveryEleventhStatement) {
  const std::string report = "\n中断しました Velmora[%d行] \n任意のキーを押してください\n";
  const PollCase cases[] = {
      {"no event", "", {}, true, 40, 40, 0, 0},
      {"no event, no resize: every pump idle", "", {}, false, 40, 40, 0, 0},
      {"Ctrl+C before the first poll", "x", {{1, PaInterruptSignal}}, false, 40, 1, 130, 0},
      {"Ctrl+C between pumps waits for the next", "x", {{5, PaInterruptSignal}}, true, 40, 12, 130, 111},
      {"Ctrl+C just before a pump", "x", {{12, PaInterruptSignal}}, false, 40, 12, 130, 111},
      {"Ctrl+C just after a pump", "x", {{13, PaInterruptSignal}}, false, 40, 23, 130, 122},
      {"closed between pumps", "", {{2, PaCloseSignal}}, false, 40, 12, 0, 0},
      {"closed just after a pump", "", {{24, PaCloseSignal}}, true, 40, 34, 0, 0},
      // Not enabled, the flag stays and every poll takes the long way on
      // the same schedule; enabled again, the very next poll acts on it.
      {"Ctrl+C not enabled", "", {{1, PaDisable}, {3, PaInterruptSignal}}, true, 40, 40, 0, 0},
      {"Ctrl+C not enabled, then enabled",
       "x",
       {{1, PaDisable}, {3, PaInterruptSignal}, {17, PaEnable}},
       false,
       40,
       17,
       130,
       116},
      // The editor acts on a Ctrl+C itself, at once, citing the input's line.
      {"Ctrl+C in the line editor",
       "\x03"
       "x",
       {{5, PaInput}},
       true,
       40,
       4,
       130,
       104},
      // Not enabled it is ignored there, but the flag stands for the polls.
      {"Ctrl+C in the line editor, not enabled",
       "\x03"
       "2\n",
       {{1, PaDisable}, {5, PaInput}},
       true,
       40,
       40,
       0,
       0},
      {"Ctrl+C in the line editor, not enabled, then enabled",
       "\x03"
       "2\nx",
       {{1, PaDisable}, {5, PaInput}, {8, PaEnable}},
       true,
       40,
       8,
       130,
       107},
      {"two inputs between pumps", "2\n3\n", {{5, PaInput}, {30, PaInput}}, true, 40, 40, 0, 0},
      {"an error taken between pumps", "", {{5, PaError}, {12, PaError}, {13, PaError}}, true, 40, 40, 0, 0},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.what);
    HiveScope hives;
    FakeStdio io(c.input, true, false);
    pollCase = &c;
    pollNotes.clear();
    pollsBegun = 0;
    const int status = RtMain("/proc/self/exe", PollRoutine);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pollsBegun, c.reached);
    if (c.cited != 0) {
      char text[160];
      std::snprintf(text, sizeof text, report.c_str(), c.cited);
      const std::string& out = FakeStdio::output;
      EXPECT_TRUE(out.size() >= std::strlen(text) &&
                  out.compare(out.size() - std::strlen(text), std::string::npos, text) == 0)
          << out;
    } else if (c.input.empty()) {
      EXPECT_EQ(FakeStdio::output, "");
    }
    // Every poll that returned: pumped at 1, 12, 23, ..., the countdown
    // reloaded there and taken down by one at each poll between, the gate
    // the countdown while nothing is pending and 0 while something is.
    EXPECT_LE(pollNotes.size(), static_cast<size_t>(c.reached));
    for (size_t i = 0; i < pollNotes.size(); ++i) {
      const PollNote& n = pollNotes[i];
      SCOPED_TRACE("poll " + std::to_string(i + 1));
      EXPECT_EQ(n.countdown, 10 - i % 11);
      EXPECT_EQ(n.gate, n.pending ? 0 : n.countdown);
      if (c.resizes) {
        EXPECT_EQ(n.pumped, i % 11 == 0);
      }
    }
    Runtime.frame.interruptionEnabled = true;
  }
}

// Closing the window ends the run at the pump; the polls before it noted
// that the flag the console set was there at once.
TEST(FramePoll, TheConsolesRequestClosesTheGate) {
  HeadlessConsole console;
  Runtime.frame.pollWord = (uint64_t{7} << 32) | 7;
  FrameNoteInterruption();
  EXPECT_TRUE(Runtime.frame.interruptionPending);
  EXPECT_EQ(Runtime.frame.pollGate, 0u);
  EXPECT_EQ(Runtime.frame.pollCountdown, 7u) << "the countdown is not the gate";
  // Not enabled: the poll takes the long way, counts down and keeps the gate shut.
  Runtime.frame.interruptionEnabled = false;
  RtPoll();
  EXPECT_EQ(Runtime.frame.pollCountdown, 6u);
  EXPECT_EQ(Runtime.frame.pollGate, 0u);
  EXPECT_TRUE(Runtime.frame.interruptionPending);
  // The flag taken away (as a report's end does not, but a test may): the
  // next poll opens the gate again at the countdown.
  Runtime.frame.interruptionPending = false;
  RtPoll();
  EXPECT_EQ(Runtime.frame.pollCountdown, 5u);
  EXPECT_EQ(Runtime.frame.pollGate, 5u);
  RtPoll();
  EXPECT_EQ(Runtime.frame.pollCountdown, 4u);
  EXPECT_EQ(Runtime.frame.pollGate, 4u);
  Runtime.frame.interruptionEnabled = true;
  Runtime.frame.pollWord = 0;
}

// A walk's polls taken at its end leave the word that as many polls one by
// one leave, from every place of the countdown and across several pumps;
// and a walk is refused while a poll could have work: an interruption
// pending, or a flag raised for the pump to look at.
TEST(FramePoll, AWalksPollsAtOnceAreThePollsOneByOne) {
  HeadlessConsole console;
  Runtime.frame.pollInterval = 10;  // as start-up sets it
  for (uint32_t countdown = 0; countdown <= 10; ++countdown) {
    for (uint64_t count = 0; count <= 60; ++count) {
      Runtime.frame.pollWord = (uint64_t{countdown} << 32) | countdown;
      ASSERT_TRUE(RtPollWalkOpen());
      for (uint64_t k = 0; k < count; ++k) RtPoll();
      const uint64_t oneByOne = Runtime.frame.pollWord;
      Runtime.frame.pollWord = (uint64_t{countdown} << 32) | countdown;
      RtPollWalkTake(count);
      EXPECT_EQ(Runtime.frame.pollWord, oneByOne) << "countdown " << countdown << ", " << count << " polls";
    }
  }
  Runtime.frame.pollWord = (uint64_t{4} << 32) | 4;
  // The largest walk a read-ahead can hold, and more: the cycle, not a count.
  RtPollWalkTake(uint64_t{1} << 40);
  const uint64_t far = (uint64_t{1} << 40) - 5;  // after the first pump
  const uint64_t left = 10 - far % 11;
  EXPECT_EQ(Runtime.frame.pollWord, (left << 32) | left);

  Runtime.frame.pollWord = (uint64_t{7} << 32) | 7;
  FrameNoteInterruption();
  EXPECT_FALSE(RtPollWalkOpen()) << "an interruption pending";
  Runtime.frame.interruptionPending = false;
  EXPECT_FALSE(RtPollWalkOpen()) << "a gate shut below the countdown";
  Runtime.frame.pollWord = (uint64_t{7} << 32) | 7;
  EXPECT_TRUE(RtPollWalkOpen());
  ConsoleIo.raised = 1;
  EXPECT_FALSE(RtPollWalkOpen()) << "a flag raised for the pump";
  ConsoleIo.raised = 0;
  Runtime.frame.pollWord = 0;
}

TEST(FrameStart, ProgramNameIsTheFileNameWithoutExtension) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/local/bin/velmora", "velmora"},
      {"/tmp/build/velmora.exe", "velmora"},
      {"/a/b/name.with.dots", "name.with"},
      {"/a/.hidden", ".hidden"},  // a dot that is the first character stays
      {"/a/.hidden.bak", ".hidden"},
      {"/a/trailing.", "trailing"},
      {"plain", "plain"},
      {"C:\\TOOLS\\VELMORA.EXE", "VELMORA"},
      {"C:VELMORA.EXE", "VELMORA"},
      {"/a.b/c", "c"},
      // 0x5C as the second byte of a double-byte character is no separator.
      {"/x/\x95\x5C\x8E\xA6.exe", "\x95\x5C\x8E\xA6"},
      {"/x/\x95\x5C.d\x95\x5C.e", "\x95\x5C.d\x95\x5C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char name[261];
    FrameProgramName(c.path, name);
    EXPECT_STREQ(name, c.name) << c.path;
  }
  std::string longName(300, 'a');
  char name[261];
  FrameProgramName("/x/" + longName + ".exe", name);
  EXPECT_EQ(std::strlen(name), 260u);
  // A double-byte character is never split by the 260-byte limit.
  std::string pairs;
  for (int k = 0; k < 150; ++k) pairs += "\x8A\xBF";
  FrameProgramName("/" + std::string("a") + pairs, name);
  EXPECT_EQ(std::strlen(name), 259u);
}

}  // namespace
