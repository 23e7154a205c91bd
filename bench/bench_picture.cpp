// Cost of one picture: the header writer formats two numbers per run, so this
// only has to stay far below the cost of a single line of a tile.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/picture.h"

namespace {

void BM_HeaderPicture(benchmark::State& state) {
  const char* picture = "####.########";
  const uint32_t n = static_cast<uint32_t>(std::strlen(picture));
  uint8_t out[64 + kPictureSlack];
  double v = 139.625 + 2.777777778e-05;
  for (auto _ : state) {
    PictureResult r = FormatPicture(reinterpret_cast<const uint8_t*>(picture), n, v, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HeaderPicture);

void BM_FreeForm(benchmark::State& state) {
  uint8_t out[kFreeFormMax];
  double v = 1.0 / 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FreeForm(v, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FreeForm);

}  // namespace
