// The tile reader's fused loop turns against its plain statements, on any
// tile: both passes run twice from the same state, once in each form, and
// must leave the same error, cited statement, poll word, text store,
// variables, channel and grid (tests/steps_support.h). The first bytes of
// an input choose the tile's name, the poll countdown, how little room the
// text store has left and whether it may grow, whether the console's pump
// is busy (no walks), and the start point carried over from an earlier
// tile; the rest is the file.
#include <unistd.h>

#include "conversion/state.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/run_support.h"
#include "tests/steps_support.h"

namespace {

const char* const kNames[] = {
    "FG-GML-5339-45-23-DEM5A-20161001.xml",
    "FG-GML-5339-45-00-DEM5A-20161001.xml",
    "FG-GML-5339-45-91-DEM5A-20161001.xml",
    "FG-GML-5339-45.xml",
    "short.xml",
    "FG-GML-ab39-4x-2y-DEM5A-20161001.xml",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr size_t kHead = 6;  // the bytes before the file
constexpr uint32_t kFirstUnit = 262144;

// Rows as the run makes them; columns enough for the names' squares of
// columns 0 to 3 (the others run into error 9), so a run is quick.
constexpr uint32_t kColumnBound = 999;

bool Start() {
  FuzzStart();
  DimRunArrays(kColumnBound);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  if (size < kHead) return 0;
  const InFolder here;
  const char* name = kNames[data[0] % kNameCount];
  FuzzFile(name, data + kHead, size - kHead);
  StepsSetup setup;
  setup.countdown = data[1] % 11;
  if (data[2]) {
    const uint32_t left = data[2] * 2u;
    setup.fill = kFirstUnit - 2 * static_cast<uint32_t>(kBlockHeader) - static_cast<uint32_t>(strlen(name)) - left;
  }
  setup.growthFails = data[3] & 1;
  setup.pumpBusy = data[3] & 2;
  setup.startColumn = static_cast<int8_t>(data[4]);
  setup.startRow = static_cast<int8_t>(data[5]);
  const StepsOutcome plain = RunBothPasses(name, setup, true);
  Recover();
  const StepsOutcome fused = RunBothPasses(name, setup, false);
  Recover();
  const std::string difference = StepsDifference(plain, fused);
  if (!difference.empty()) {
    std::fprintf(stderr, "the fused turns differ from the plain statements: %s\n", difference.c_str());
    __builtin_trap();
  }
  unlink(name);
  return 0;
}
