// The tile reader's fused loop turns against its plain statements, on any
// tile: both passes run twice from the same state, once in each form, and
// must leave the same error, cited statement, poll word, text store,
// variables, channel and grid (tests/steps_support.h). The first bytes of
// an input choose the tile's name, the poll countdown, how little room the
// text store has left and whether it may grow, whether the console's pump
// is busy (no walks), and the start point carried over from an earlier
// tile, and the size of the read-ahead; the rest is the file, or the
// steps of a tile made of lines the fused turns take and lines they must
// hand over, with line ends of every kind and lines that end right at an
// edge of the read-ahead, which a few bytes of input then reach.
#include <unistd.h>

#include <iterator>
#include <string>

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

// The read-ahead sizes, chosen by bits 2 and 3 of the fourth byte: the
// program's own (so that the older seeds mean what they meant), the
// smallest that holds a window, one that no window's edge divides, a page.
constexpr uint32_t kReadAheads[] = {kReadAheadSize, 64, 97, 4096};
// Bit 4 of the fourth byte: the rest is steps, not the file.
constexpr uint8_t kComposed = 0x10;
constexpr size_t kComposedMost = 1 << 18;

const char* const kEnds[] = {"\r\n", "\r", "\n", "\n\r"};
const char* const kLines[] = {
    "<alti>100.25</alti>",
    "<alti>-9999.</alti>",
    "<alti>7</alti>",
    "<alti>12.5%</alti>",
    "<alti>&H1F</alti>",
    "<alti>1e2</alti>",
    "<alti>+.5</alti>",
    "<alti> 5</alti>",
    "<alti><alti>5</alti>",
    "x<alti>5</alti>",
    "<alti>12.5",
    "<jps:x>",
    "<jps:startSequence>",
    "<gml:startPoint>3 4</gml:startPoint>",
    "<point>",
    "<",
    "<jps:DEM_Value>",
    "<jps:startSequencf>",
};

// The tile the steps make. Each byte is one: the low three bits its kind,
// the rest its argument a.
std::string Compose(const uint8_t* steps, size_t n, uint32_t readAhead) {
  std::string s, eol = kEnds[0];
  for (size_t i = 0; i < n && s.size() < kComposedMost; ++i) {
    const uint32_t a = steps[i] >> 3;
    switch (steps[i] & 7) {
      case 0:  // a + 1 good values
        for (uint32_t k = 0; k <= a; ++k) s += std::string(kLines[k % 3]) + eol;
        break;
      case 1: {  // a line that ends so that the next starts a - 15 bytes from the next edge
        const size_t edge = (s.size() / readAhead + 1) * readAhead + a - 15;
        const size_t at = s.size() + eol.size() + 1;
        s += std::string(edge > at ? edge - at + 1 : 1, 'p') + eol;
        break;
      }
      case 2:  // one line of the table
        s += std::string(kLines[a % std::size(kLines)]) + eol;
        break;
      case 3:  // the line ends from here on
        eol = kEnds[a % std::size(kEnds)];
        break;
      case 4:  // a + 1 empty lines
        s += std::string(a + 1, eol[0]);
        break;
      case 5: {  // one byte the masks stop at
        static const char kStops[] = {'\r', '\n', '\0', '<', 'a', 'j', 0x1A, 'p'};
        s += kStops[a % 8];
        break;
      }
      case 6:  // the next two bytes as they are
        for (size_t k = 0; k < 2 && i + 1 < n; ++k) s += static_cast<char>(steps[++i]);
        break;
      default:  // a run of 64 values, a full list of a walk
        for (uint32_t k = 0; k < 64; ++k)
          s += "<alti>" + std::to_string(a) + "." + std::to_string(k % 100) + "</alti>" + eol;
        break;
    }
  }
  return s;
}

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
  const uint32_t readAhead = kReadAheads[(data[3] >> 2) & 3];
  if (data[3] & kComposed) {
    const std::string tile = Compose(data + kHead, size - kHead, readAhead);
    FuzzFile(name, reinterpret_cast<const uint8_t*>(tile.data()), tile.size());
  } else {
    FuzzFile(name, data + kHead, size - kHead);
  }
  Runtime.channels.sizes.readAhead = readAhead;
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
