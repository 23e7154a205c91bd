// Both passes of the tile reader on one tile, once in each form of the loop
// turns, from the same starting state, and everything either form leaves
// behind: the error and the statement it cites, the poll word, the current
// line, the text store byte for byte, the operand stack, the reader's
// variables, the channel and the whole grid. The unit tests and the fuzz
// target compare the two outcomes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/state.h"
#include "conversion/tiles.h"
#include "platform/consoleio.h"
#include "runtime/channels.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

// How a run starts: where the poll countdown stands, how much room the text
// store has left before the first line, and whether it may grow.
struct StepsSetup {
  uint32_t countdown = 10;  // 0 to 10: the poll that pumps first
  uint32_t fill = 0;        // bytes held in the store by another text
  bool growthFails = false;
  int16_t startColumn = 0;
  int16_t startRow = 0;
  // Else only the columns of a tile of square 23, the only ones its values
  // can reach: a store sweep runs many times.
  bool wholeGrid = true;
  // A flag stands raised that names no event: every pump looks and finds
  // nothing, so no poll is sure to be quiet and the turns take their polls
  // one gate at a time instead of in a walk.
  bool pumpBusy = false;
};

// How a run of either form ended: the error it raised (its number and the
// statement it cites), or none; the current line and the poll word after it.
struct StepsEnd {
  bool raised = false;
  uint16_t number = 0;
  uint32_t location = 0;
  uint16_t line = 0;
  uint64_t pollWord = 0;
};

struct StepsOutcome {
  StepsEnd end;
  size_t units = 0;
  size_t used = 0;
  uint16_t depth = 0;
  std::vector<uint8_t> store;  // [0, used): blocks, owners and all
  int64_t lineAt = -1;         // LineText's bytes from the store's start
  uint32_t lineLength = 0;
  uint8_t lineKind = 0;
  int16_t fields[9] = {};
  uint32_t cellBits = 0;
  bool channelOpen = false;
  uint32_t position = 0;
  uint64_t grid = 0;  // a hash of every cell
};

inline uint64_t StepsHash(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    h = (h ^ w) * 0x100000001b3u;
    h ^= h >> 29;
  }
  return h;
}

inline void* StepsNoGrowth(void*, size_t) { return nullptr; }

inline void StepsAssign(TextValue* v, const std::string& text) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  RtStrAssign(v);
}

// The grid and the tile names exist (the fuzz target's Start or a test's
// fixture made them); the tile is a file of the current folder.
// Runs `run` in one form from the frame as start-up leaves it: no
// interruption pending, the poll interval start-up sets (with none every
// walk would end at countdown 0), the countdown at `countdown`, no current
// line; with `pumpBusy`, a flag raised that names no event, so every pump
// looks and finds nothing. The form and the console are put back after.
template <typename Run>
StepsEnd StepsRun(bool plain, uint32_t countdown, bool pumpBusy, Run run) {
  Runtime.frame.plainSteps = plain;
  Runtime.frame.interruptionPending = false;
  Runtime.frame.pollInterval = 10;
  Runtime.frame.pollWord = (uint64_t{countdown} << 32) | countdown;
  Runtime.frame.currentLine = 0;
  const ConsoleFace face = ConsoleIo.face;
  if (pumpBusy) {
    ConsoleIo.face = CfNone;  // a face that looks at nothing and clears no flag
    ConsoleIo.raised = 1;
  }
  StepsEnd end;
  try {
    run();
  } catch (const RaisedError& e) {
    end.raised = true;
    end.number = e.number;
    end.location = e.location;
  }
  end.line = Runtime.frame.currentLine;
  end.pollWord = Runtime.frame.pollWord;
  Runtime.frame.plainSteps = false;
  if (pumpBusy) {
    ConsoleIo.raised = 0;
    ConsoleIo.face = face;
  }
  return end;
}

// The first difference in how two runs ended (the error, the current line,
// the poll word), or empty.
inline std::string StepsEndDifference(const StepsEnd& a, const StepsEnd& b) {
  if (a.raised != b.raised || a.number != b.number || a.location != b.location)
    return "error " + std::to_string(a.number) + "/" + std::to_string(a.location) + " against " +
           std::to_string(b.number) + "/" + std::to_string(b.location);
  if (a.line != b.line) return "line " + std::to_string(a.line) + " against " + std::to_string(b.line);
  if (a.pollWord != b.pollWord) return "poll word";
  return "";
}

inline StepsOutcome RunBothPasses(const std::string& name, const StepsSetup& setup, bool plain) {
  TextStackDiscard();
  TextFreeAll();
  Runtime.text.resize = nullptr;
  // Descriptors into the store just released must not point into the next.
  for (int i = 0; i <= static_cast<int>(TileNamesBound); ++i) TextSet(TileName(i), TkVariable, 0, nullptr);
  Conversion.LineText = {};
  Conversion.FirstLevelMesh = {};
  Conversion.SecondLevelMesh = {};
  Conversion.ThirdLevelMesh = {};
  StepsAssign(TileName(1), name);
  if (setup.fill) StepsAssign(TileName(2), std::string(setup.fill, 'f'));
  if (setup.growthFails) Runtime.text.resize = StepsNoGrowth;
  const ArrayDescriptor& g = Conversion.ElevationGrid;
  // Column-major: a column's cells are one stretch.
  const size_t columnBytes = size_t{g.shape->counts[0]} * sizeof(float);
  uint8_t* gridStart = static_cast<uint8_t*>(g.storage);
  size_t gridBytes = columnBytes * g.shape->counts[1];
  if (!setup.wholeGrid) {
    gridStart += columnBytes * 676;
    gridBytes = columnBytes * 225;
  }
  std::memset(gridStart, 0, gridBytes);
  Conversion.I = 1;
  Conversion.StartColumn = setup.startColumn;
  Conversion.StartRow = setup.startRow;
  Conversion.TileRow = Conversion.TileColumn = Conversion.FoundAt = Conversion.CloseAt = Conversion.TextLength = 0;
  Conversion.CellValue = 0;

  StepsOutcome o;
  o.end = StepsRun(plain, setup.countdown, setup.pumpBusy, [] {
    ReadStartPoint();
    ReadElevations();
  });
  Runtime.text.resize = nullptr;
  const TextState& s = Runtime.text;
  o.units = s.units;
  o.used = s.used;
  o.depth = s.depth;
  o.store.assign(s.space, s.space + s.used);
  // The stack is made anew for every run: an owner on it is kept as its
  // place there.
  for (size_t at = 0; at + kBlockHeader <= o.store.size();) {
    uintptr_t owner;
    uint32_t length;
    std::memcpy(&owner, o.store.data() + at, sizeof owner);
    std::memcpy(&length, o.store.data() + at + sizeof owner + 4, 4);
    const auto stack = reinterpret_cast<uintptr_t>(s.stack);
    if (s.stack && owner >= stack && owner < stack + kTextStackEntries * sizeof(TextStackEntry)) {
      owner = (owner - stack) | uintptr_t{1} << 63;
      std::memcpy(o.store.data() + at, &owner, sizeof owner);
    }
    at += kBlockHeader + length;
  }
  const TextValue& lt = Conversion.LineText;
  o.lineAt = lt.bytes ? lt.bytes - s.space : -1;
  o.lineLength = lt.length;
  o.lineKind = lt.kind;
  const int16_t fields[] = {Conversion.StartColumn,  Conversion.StartRow, Conversion.RowOffset,
                            Conversion.ColumnOffset, Conversion.TileRow,  Conversion.TileColumn,
                            Conversion.FoundAt,      Conversion.CloseAt,  Conversion.TextLength};
  std::memcpy(o.fields, fields, sizeof fields);
  std::memcpy(&o.cellBits, &Conversion.CellValue, sizeof o.cellBits);
  const int16_t object = ChannelObject(1);
  o.channelOpen = object != kFreeChannel;
  if (o.channelOpen) o.position = DiskObject(object)->state->position;
  o.grid = StepsHash(gridStart, gridBytes);
  TextStackDiscard();
  try {
    ChannelsCloseAll();
  } catch (const RaisedError&) {
  }
  return o;
}

// The first difference between two outcomes, or empty.
inline std::string StepsDifference(const StepsOutcome& a, const StepsOutcome& b) {
  if (const std::string ended = StepsEndDifference(a.end, b.end); !ended.empty()) return ended;
  if (a.units != b.units || a.used != b.used || a.depth != b.depth) return "store size or stack depth";
  if (a.store != b.store) return "store bytes";
  if (a.lineAt != b.lineAt || a.lineLength != b.lineLength || a.lineKind != b.lineKind) return "LineText";
  if (std::memcmp(a.fields, b.fields, sizeof a.fields) != 0 || a.cellBits != b.cellBits) return "variables";
  if (a.channelOpen != b.channelOpen || a.position != b.position) return "channel";
  if (a.grid != b.grid) return "grid";
  return "";
}
