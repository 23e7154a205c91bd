// The real check and conversions, run after every real operation.
#include <benchmark/benchmark.h>

#include "runtime/real.h"
#include "runtime/rt.h"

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

}  // namespace
