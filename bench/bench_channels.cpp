// Channel reading and writing at the conversion's sizes: every line of a
// tile-like file through RtEof and RtLineInput, and the raster body's
// 3,375,000 puts of 4 bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void AbortingTrap(uint16_t number, uint32_t location) {
  std::fprintf(stderr, "runtime error %u at 0x%X\n", number, location);
  std::abort();
}

struct BenchFolder {
  fs::path path = fs::temp_directory_path() / ("velmora-bench-chan-" + std::to_string(getpid()));
  BenchFolder() {
    fs::create_directories(path);
    Runtime.errors.trap = AbortingTrap;
  }
  ~BenchFolder() {
    Runtime.errors.trap = nullptr;
    fs::remove_all(path);
  }
};

void Open(const std::string& name, uint16_t mode, int32_t channel) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  RtOpen(mode, 3, channel, 0, 0);
}

void Close(int32_t channel) {
  int32_t list[2] = {1, channel};
  RtClose(list);
}

// A tile as the generator makes them: XML head lines, then four short lines
// per value (point, kind, alti, end of point), CR LF, about 2.3 MB and
// 135,000 lines.
std::string TileLike() {
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Dataset>\r\n";
  char line[128];
  for (int i = 0; i < 33750; ++i) {
    int n = std::snprintf(line, sizeof line,
                          "<point>\r\n<kind>ground surface</kind>\r\n<alti>%d.%02d</alti>\r\n</point>\r\n",
                          100 + i % 900, i % 100);
    t.append(line, static_cast<size_t>(n));
  }
  return t + "</Dataset>\r\n";
}

void BM_LineInputTile(benchmark::State& state) {
  BenchFolder folder;
  std::string tile = (folder.path / "tile.xml").string();
  std::string bytes = TileLike();
  std::ofstream(tile, std::ios::binary) << bytes;
  TextValue line{};
  int64_t lines = 0;
  for (auto _ : state) {
    Open(tile, 1, 1);
    while (!RtEof(1)) {
      RtLineInput(1, &line);
      ++lines;
    }
    Close(1);
  }
  benchmark::DoNotOptimize(line.length);
  TextReleaseOwned(&line);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
  state.counters["ns/line"] =
      benchmark::Counter(static_cast<double>(lines) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LineInputTile)->Unit(benchmark::kMillisecond);

void BM_RasterBodyPuts(benchmark::State& state) {
  BenchFolder folder;
  std::string body = (folder.path / "533945_H.bil").string();
  float cell = -9999.0f;
  for (auto _ : state) {
    fs::remove(body);
    Open(body, 9, 2);
    for (int i = 0; i < 3375000; ++i) RtPut(2, 4, &cell);
    Close(2);
  }
  if (fs::file_size(body) != 3375000u * 4) state.SkipWithError("body has the wrong size");
  state.SetBytesProcessed(state.iterations() * 3375000 * 4);
  state.counters["ns/put"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3375000 * 1e-9,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RasterBodyPuts)->Unit(benchmark::kMillisecond);

// The same puts onto /dev/null (an update channel): the runtime's own share,
// without the file system's. Four bytes a cell as in encoding 1, two as in
// encodings 2 and 3.
void BM_PutsWithoutDisk(benchmark::State& state) {
  BenchFolder folder;
  float cell = -9999.0f;
  int16_t code = -9999;
  const bool four = state.range(0) == 4;
  for (auto _ : state) {
    Open("/dev/null", 10, 2);
    if (four) {
      for (int i = 0; i < 3375000; ++i) RtPut(2, 4, &cell);
    } else {
      for (int i = 0; i < 3375000; ++i) RtPut(2, 2, &code);
    }
    Close(2);
  }
  state.counters["ns/put"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3375000 * 1e-9,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PutsWithoutDisk)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
