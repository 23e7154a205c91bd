// The whole tile reader on any tile: the first byte chooses the tile's name
// (the mesh codes come from it), the rest is the file. Both passes run on
// the grid the run declares; the only errors are those of the reader's
// failure table (5, 6, 9, 15, 54), and a pass that ends well leaves the text
// stack empty and channel 1 free.
#include <unistd.h>

#include "conversion/state.h"
#include "conversion/tiles.h"
#include "runtime/text_inline.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/run_support.h"

namespace {

const char* const kNames[] = {
    "FG-GML-5339-45-23-DEM5A-20161001.xml",
    "FG-GML-5339-45-05-DEM5A-20161001.xml",
    "FG-GML-6441-00-99-DEM5A-20161001.xml",
    "FG-GML-5339-45-90-DEM5A-20161001.xml",
    "FG-GML-5339-45.xml",
    "short.xml",
    "FG-GML-ab39-4x-2y-DEM5A-20161001.xml",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool Start() {
  FuzzStart();
  DimRunArrays();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  if (size == 0) return 0;
  const InFolder here;
  const char* name = kNames[data[0] % kNameCount];
  FuzzFile(name, data + 1, size - 1);
  try {
    TextPushTemp(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(strlen(name)));
    RtStrAssign(TileName(1));
    Conversion.I = 1;
    Conversion.StartColumn = Conversion.StartRow = 0;
    ReadStartPoint();
    ReadElevations();
    if (TextStackDepth() != 0 || ChannelObject(1) != kFreeChannel) __builtin_trap();
  } catch (const RaisedError& e) {
    switch (e.number) {
      case 5:
      case 6:
      case 9:
      case 15:
      case 54:
        break;
      default:
        __builtin_trap();
    }
  }
  Recover();
  unlink(name);
  return 0;
}
