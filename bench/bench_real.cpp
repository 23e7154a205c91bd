// The real check and conversions, run after every real operation.
#include <benchmark/benchmark.h>

#include "runtime/real.h"
#include "runtime/rt_inline.h"

namespace {

void BM_CheckReal(benchmark::State& state) {
  RealEnvSet();
  long double x = 1.5L;
  for (auto _ : state) {
    x = RealSeal(x * 1.0L);
    RtCheckReal();
  }
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_CheckReal);

// The same step, the check handed its result: the conversion's form.
void BM_CheckRealHanded(benchmark::State& state) {
  RealEnvSet();
  long double x = 1.5L;
  for (auto _ : state) {
    x = RealSeal(RtCheckReal(RealSeal(x * 1.0L)));
  }
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_CheckRealHanded);

// A value stored into a single, then checked by its bits, as the tile
// reader stores each elevation.
void BM_CheckRealStored(benchmark::State& state) {
  RealEnvSet();
  long double x = RealSeal(123.45L);
  float cell = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cell = static_cast<float>(RealSeal(x)));
    RtCheckReal(cell);
  }
}
BENCHMARK(BM_CheckRealStored);

void BM_ToInt16(benchmark::State& state) {
  RealEnvSet();
  long double x = RealSeal(1234.0L);
  for (auto _ : state) benchmark::DoNotOptimize(RtToInt16(x));
}
BENCHMARK(BM_ToInt16);

void BM_ToInt32(benchmark::State& state) {
  RealEnvSet();
  long double x = RealSeal(1234.0L);
  for (auto _ : state) benchmark::DoNotOptimize(RtToInt32(x));
}
BENCHMARK(BM_ToInt32);

void BM_Int(benchmark::State& state) {
  RealEnvSet();
  long double x = RealSeal(1234.999969482421875L);
  for (auto _ : state) benchmark::DoNotOptimize(RtInt(x));
}
BENCHMARK(BM_Int);

// Scaled cells whose floor lies on either side of the nearest integer at
// random, as in the raster writer.
void BM_IntCells(benchmark::State& state) {
  RealEnvSet();
  long double cells[1024];
  uint32_t seed = 12345;
  for (auto& c : cells) {
    seed = seed * 1103515245u + 12345u;
    c = RealSeal(static_cast<long double>(static_cast<float>(seed >> 8) / 4096.0f) * 10 + 0.5L);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RtInt(cells[i]));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_IntCells);

}  // namespace
