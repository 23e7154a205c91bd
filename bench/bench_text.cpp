// The text operations on the conversion's hot path: every tile line is read
// into one variable, searched for "<alti>", cut and read as a number.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

const char kLine[] = "<alti>123.45</alti>";
// Leaves out the terminating NUL: 19 bytes, 6 for the opening tag, 6 for the number and 7 for the
// closing tag.
constexpr uint32_t kLineLength = sizeof kLine - 1;

// Gives a benchmark a variable that already holds the line, filled by the push and assign that
// BM_AssignLine times. The destructor empties the text stack and frees the texts, so that one
// benchmark's texts are not carried into the next.
struct Fresh {
  TextValue line{};
  Fresh() {
    TextPushTemp(reinterpret_cast<const uint8_t*>(kLine), kLineLength);
    RtStrAssign(&line);
  }
  ~Fresh() {
    TextStackDiscard();
    TextFreeAll();
  }
};

void BM_PushVar(benchmark::State& state) {
  Fresh f;
  for (auto _ : state) {
    RtStrPushVar(&f.line);
    TextValue t;
    // Takes the pushed text off again and releases it, so that the stack is as deep after a round
    // as before it.
    TextPop(&t);
    TextRelease(&t);
    benchmark::DoNotOptimize(t.bytes);
  }
}
BENCHMARK(BM_PushVar);

void BM_AssignLine(benchmark::State& state) {
  Fresh f;
  for (auto _ : state) {
    TextPushTemp(reinterpret_cast<const uint8_t*>(kLine), kLineLength);
    RtStrAssign(&f.line);
  }
}
BENCHMARK(BM_AssignLine);

void BM_InstrAlti(benchmark::State& state) {
  Fresh f;
  const TextValue alti = TextConst("<alti>");
  for (auto _ : state) {
    // The text sought goes on the stack first, the text searched second; the argument of RtInstr
    // is the position where the search starts, counted from 1.
    RtStrPushConst(&alti);
    RtStrPushVar(&f.line);
    benchmark::DoNotOptimize(RtInstr(1));
  }
}
BENCHMARK(BM_InstrAlti);

void BM_InstrMissInLongLine(benchmark::State& state) {
  TextValue line{};
  static char text[] =
      "<gml:coverageFunction><gml:GridFunction><gml:sequenceRule order=\"+x-y\">Linear</gml:sequenceRule>";
  TextPushTemp(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
  RtStrAssign(&line);
  // This marker does not occur in the line above, so a search has to go through the whole line
  // before it can fail.
  const TextValue marker = TextConst("<jps:startSequence>");
  for (auto _ : state) {
    RtStrPushConst(&marker);
    RtStrPushVar(&line);
    benchmark::DoNotOptimize(RtInstr(1));
  }
  TextFreeAll();
}
BENCHMARK(BM_InstrMissInLongLine);

void BM_Mid(benchmark::State& state) {
  Fresh f;
  for (auto _ : state) {
    RtStrPushVar(&f.line);
    // Six characters from the seventh: "123.45", just behind the six of "<alti>".
    RtMid(7, 6);
    TextValue t;
    TextPop(&t);
    TextRelease(&t);
    benchmark::DoNotOptimize(t.length);
  }
}
BENCHMARK(BM_Mid);

void BM_Val(benchmark::State& state) {
  Fresh f;
  const TextValue number = TextConst("123.45");
  for (auto _ : state) {
    RtStrPushConst(&number);
    benchmark::DoNotOptimize(RtVal());
  }
}
BENCHMARK(BM_Val);

// A cell's value from its text as the tile passes take it, over texts of
// the usual forms and lengths.
void BM_TileValueSingle(benchmark::State& state) {
  static const char* const kTexts[] = {"123.45", "-9999.", "3776.24", "0.07", "-12.50", "45.6", "1234.00", "99.99"};
  constexpr size_t kCount = sizeof kTexts / sizeof kTexts[0];
  uint32_t lengths[kCount];
  for (size_t i = 0; i < kCount; ++i) lengths[i] = static_cast<uint32_t>(std::strlen(kTexts[i]));
  size_t i = 0;
  for (auto _ : state) {
    float cell;
    benchmark::DoNotOptimize(ValShortTileSingle(reinterpret_cast<const uint8_t*>(kTexts[i]), lengths[i], &cell));
    benchmark::DoNotOptimize(cell);
    i = i + 1 == kCount ? 0 : i + 1;
  }
}
BENCHMARK(BM_TileValueSingle);

// One elevation line as the tile reader treats it.
void BM_ElevationLine(benchmark::State& state) {
  Fresh f;
  const TextValue alti = TextConst("<alti>");
  const TextValue open = TextConst("<");
  for (auto _ : state) {
    TextPushTemp(reinterpret_cast<const uint8_t*>(kLine), kLineLength);
    RtStrAssign(&f.line);
    RtStrPushConst(&alti);
    RtStrPushVar(&f.line);
    int32_t found = RtInstr(1);
    RtStrPushConst(&open);
    RtStrPushVar(&f.line);
    // Starts at 7 to pass over the "<" of the opening tag, at 1. The next one is at 13, so the cut
    // below takes 13 - 7 = 6 characters.
    int32_t close = RtInstr(7);
    RtStrPushVar(&f.line);
    RtMid(7, close - 7);
    // volatile forces the narrowed value into memory, so the conversion to single is done before
    // RtCheckReal looks.
    volatile float cell = static_cast<float>(RtVal());
    RtCheckReal();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(cell);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ElevationLine);

}  // namespace
