#include "conversion/tiles_fused.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "conversion/loops.h"
#include "conversion/state.h"
#include "conversion/statements.h"
#include "conversion/tile_texts.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

// The turns' statement orders, from the loops' lists: a line that ends the
// turn at once, in each pass; an elevation line, and one that wraps.
constexpr StatementPath kStartSkip = PathOf(kStartLoop, 0);
constexpr StatementPath kValuesSkip = PathOf(kValuesLoop, 0);
constexpr StatementPath kValueTurn = PathOf(kValuesLoop, kValueLine);
constexpr StatementPath kWrapTurn = PathOf(kValuesLoop, kValueLine | kRowWrap);
constexpr uint32_t kSkipTurnStatements = kStartSkip.count;
constexpr uint32_t kValueTurnStatements = kValueTurn.count;
constexpr uint32_t kWrapStatements = kWrapTurn.count - kValueTurn.count;
// The walks count a skip the same in both passes, and a wrap as a value
// turn and the wrap's own statements.
static_assert(kValuesSkip.count == kSkipTurnStatements && kWrapTurn.count > kValueTurn.count);
// Each statement a turn does its work at stands on the turn's path, and
// every turn of a pass ends on the same statement.
static_assert(kStartSkip.Holds(LnStartRead) && kValuesSkip.Holds(LnValuesRead) && !kValuesSkip.Holds(LnValueStore));
static_assert(kValueTurn.Holds({LnValuesRead, LnTileColumnNext, LnValueEnd, LnValue, LnValueStore}));
static_assert(kWrapTurn.Holds({LnTileRowNext, LnTileColumnFirst}) && !kValueTurn.Holds(LnTileRowNext));
static_assert(kValueTurn.Last() == kWrapTurn.Last() && kValuesSkip.Last() == kValueTurn.Last());

// The value text of an elevation line starts at character 7.
constexpr uint32_t kValueFrom = 7;
constexpr int32_t kInt16Max = 32767;

// What a run of turns owes the state between its statements: the line
// variable takes the last line read only when someone may look (a poll
// that pumps, the end of the run), since no statement reads the lines in
// between and each would have taken the same block in turn; the current
// line is stored likewise.
struct Turns {
  LineAhead line{};
  bool lineOwed = false;
  uint16_t previous = RtCurrentLine();

  void TakeLine(ChannelState* cs, const LineAhead& taken) {
    RtLineTake(cs, taken);
    line = taken;
    lineOwed = true;
  }
  void PayLine() {
    if (!lineOwed) return;
    lineOwed = false;
    // The room was checked at every turn.
    RtLineAssign(&Conversion.LineText, line);
  }
  void Finish() {
    PayLine();
    RtSetLine(previous);
  }
};

// One statement's poll inside a turn whose polls were not all taken at
// once. A poll with work to do may pump, report an interruption or end the
// run: before it the state is made as the plain statements leave it, and
// the statement before is the current one. A quiet poll looks at nothing.
template <bool kTaken>
[[gnu::always_inline]] inline void Poll(Turns& t, uint16_t before) {
  if constexpr (!kTaken) {
    if (!RtPollTake(1)) [[unlikely]]
      RtPollSettle(before, [&t]() __attribute__((always_inline)) { t.PayLine(); });
  }
}

// The statements of path P in order, each poll handed the statement
// before its own, and each statement's own work, effect(line), after its
// poll. The statements are constants: the turn is written out whole.
template <bool kTaken, const StatementPath& P, typename Effect, size_t... K>
[[gnu::always_inline]] inline void PathTurn(Turns& t, Effect effect, std::index_sequence<K...>) {
  ((Poll<kTaken>(t, K == 0 ? t.previous : static_cast<uint16_t>(P.lines[K == 0 ? 0 : K - 1])),
    effect(std::integral_constant<Line, P.lines[K]>{})),
   ...);
  t.previous = P.Last();
}
template <bool kTaken, const StatementPath& P, typename Effect>
[[gnu::always_inline]] inline void PathTurn(Turns& t, Effect effect) {
  PathTurn<kTaken, P>(t, effect, std::make_index_sequence<P.count>{});
}

// A line that ends the turn at once: only the read does anything.
template <bool kTaken, const StatementPath& P>
[[gnu::always_inline]] inline void SkipTurn(Turns& t, ChannelState* cs, const LineAhead& line) {
  PathTurn<kTaken, P>(t, [&]<Line kAt>(std::integral_constant<Line, kAt>) __attribute__((always_inline)) {
    if constexpr (kAt == LnStartRead || kAt == LnValuesRead) t.TakeLine(cs, line);
  });
}

// An elevation line whose every step goes its plain way without raising.
struct ValueTurn {
  int16_t column;  // after LnTileColumnNext
  bool wrap;       // LnTileRowNext and LnTileColumnFirst: the next row, column 1
  int16_t row;     // after LnTileRowNext
  int16_t foundAt;
  float cell;
  float* address;
};

template <bool kTaken, const StatementPath& P>
[[gnu::always_inline]] inline void ElevationTurn(Turns& t, ChannelState* cs, const LineAhead& line,
                                                 const ValueTurn& v) {
  PathTurn<kTaken, P>(t, [&]<Line kAt>(std::integral_constant<Line, kAt>) __attribute__((always_inline)) {
    if constexpr (kAt == LnValuesRead) t.TakeLine(cs, line);
    if constexpr (kAt == LnTileColumnNext) Conversion.TileColumn = v.column;
    if constexpr (kAt == LnTileRowNext) Conversion.TileRow = v.row;
    if constexpr (kAt == LnTileColumnFirst) Conversion.TileColumn = 1;
    if constexpr (kAt == LnValueEnd) Conversion.FoundAt = v.foundAt;
    if constexpr (kAt == LnValue) Conversion.CellValue = v.cell;
    if constexpr (kAt == LnValueStore) *v.address = v.cell;
  });
}

template <bool kTaken>
[[gnu::always_inline]] inline void ElevationTurn(Turns& t, ChannelState* cs, const LineAhead& line,
                                                 const ValueTurn& v) {
  if (v.wrap)
    ElevationTurn<kTaken, kWrapTurn>(t, cs, line, v);
  else
    ElevationTurn<kTaken, kValueTurn>(t, cs, line, v);
}

// Statements LnTileColumnNext to LnValue for an elevation line whose "<"
// from character 7 on stands at foundAt (0 for none), from the tile's
// column and row before them: each step where its plain form would go
// without raising, moving or growing anything, into all of *v but the
// address; false otherwise. fits: the caller knows the line and the
// statements' operands fit the store.
[[gnu::always_inline]] inline bool PlanValueSteps(int32_t tileColumn, int32_t tileRow, const LineAhead& line,
                                                  uint32_t foundAt, size_t free, uint32_t tagRoom, bool fits,
                                                  ValueTurn* v) {
  int32_t column = tileColumn + 1;
  int32_t row = tileRow;
  if (column > kInt16Max) return false;  // error 6 at LnTileColumnNext
  v->column = static_cast<int16_t>(column);
  v->wrap = column > TileColumns;
  if (v->wrap && ++row > kInt16Max) return false;  // error 6 at LnTileRowNext
  v->row = static_cast<int16_t>(row);
  // No "<" (error 5 at LnValue), or an empty cut, which RtVal reads its long way.
  if (foundAt <= kValueFrom || foundAt > kInt16Max) return false;
  v->foundAt = static_cast<int16_t>(foundAt);
  const uint32_t cutLength = foundAt - kValueFrom;
  if (!fits) {
    // After the line, one temporary at a time: the tag, the "<", the cut.
    const uint32_t room = std::max({tagRoom, RtTextTempRoom(LessThanSignText.size()), RtTextTempRoom(cutLength)});
    if (!RtCutFitsScratch(cutLength) || size_t{RtTextTempRoom(line.length)} + room > free) return false;
  }
  // Not a short decimal, or error 6 at LnValue. The reader writes a
  // single of its own: a pointer into *v would keep the whole of it in
  // memory through the walk.
  float cell;
  if (!RtValSingleShort(line.bytes + (kValueFrom - 1), cutLength, &cell, line.readable - (kValueFrom - 1)))
    return false;
  v->cell = cell;
  return true;
}

// The tile column a planned turn leaves: the first after a wrap.
int32_t ColumnAfter(const ValueTurn& v) { return v.wrap ? 1 : v.column; }

// Statements LnTileColumnNext to LnValueStore for an elevation line, each step where its plain form
// would go without raising, moving or growing anything; false otherwise.
bool PlanValue(const LineAhead& line, size_t free, uint32_t tagRoom, ValueTurn* v) {
  if (!PlanValueSteps(Conversion.TileColumn, Conversion.TileRow, line,
                      RtLinesFind(line, LessThanSignText, kValueFrom - 1), free, tagRoom, false, v))
    return false;
  // The cell as RtElem finds it; none is error 9 at LnValueStore.
  ElementRequest r{EtSingle,
                   2,
                   SingleElementSize,
                   &Conversion.ElevationGrid,
                   &Conversion.ElevationGridShape,
                   {Conversion.RowOffset + v->row, Conversion.ColumnOffset + ColumnAfter(*v)}};
  uint32_t stride;
  v->address = static_cast<float*>(RtElemRun(&r, 1, &stride));
  return v->address != nullptr;
}

// The tile channel and the room the store has from LineText's block on,
// when the turns can take the lines there; false otherwise.
bool TurnsCanStart(ChannelState** cs, size_t* free) {
  *cs = RtLinesChannel(TileChannel);
  if (!*cs) return false;
  const int64_t at = RtTextLastBlockOf(&Conversion.LineText);
  if (at < 0) return false;
  *free = RtTextRoomFrom(at);
  return true;
}

// The end of a walk of turns: the channel at the last line's next, the
// line variable holding it, the polls of all the walk's statements and the
// last of them current, as the plain turns leave them.
void Walked(ChannelState* cs, const LineAhead& last, uint64_t statements, Line at) {
  RtLineTake(cs, last);
  RtLineAssign(&Conversion.LineText, last);
  RtPollWalkTake(statements);
  RtSetLine(at);
}

// The start-point pass's turns while every poll is quiet (RtPollWalkOpen):
// nothing on the way looks at the polls, so they are taken at the end.
uint32_t StartPointWalk(ChannelState* cs, size_t free) {
  const uint32_t searchRoom = RtTextTempRoom(StartMarkerText.size());
  // The longest line that fits the store with the search's temporary.
  const size_t taken = size_t{RtTextTempRoom(0)} + searchRoom;
  const auto longest = static_cast<uint32_t>(std::min<size_t>(free - std::min(free, taken), UINT32_MAX));
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line, last;
  for (;;) {
    // The lines without the marker are counted by their masks, as far as
    // each fits the store; a line those cannot vouch for is looked at on
    // its own.
    if (longest > 0) turns += lines.SkipWithout(StartMarkerText, longest, &last);
    if (!lines.Peek(&line)) break;
    if (size_t{RtTextTempRoom(line.length)} + searchRoom > free) break;
    if (RtLinesFind(line, StartMarkerText, 0) > 0) break;
    lines.Took(line);
    last = line;
    ++turns;
  }
  if (turns) Walked(cs, last, uint64_t{turns} * kSkipTurnStatements, kStartSkip.Last());
  return turns;
}

// The elevation walk's own copy of the variables its turns set, put back
// when it ends, and the run of grid cells the current tile row stores to.
struct ElevationWalkState {
  size_t free;
  uint32_t tagRoom;
  // Every line a window holds, with a value turn's operands, fits the store.
  bool windowLinesFit;
  // The turns walked: their statements are counted at the end.
  uint64_t values = 0, wraps = 0, skips = 0;
  // The tile's place in the grid, which no turn of the walk changes.
  int32_t rowOffset, columnOffset;
  int16_t column, row, foundAt;
  float cell;
  // The cells of row runRow from column runColumn on, stride apart:
  // runCount of them, as RtElemRun vouches for them.
  int32_t runRow = -1, runColumn = 0;
  uint32_t runCount = 0, stride = 0;
  float* run = nullptr;
};

// Statements LnTileColumnNext to LnValueStore for an elevation line whose
// "<" from character 7 on stands at foundAt (0 for none), where each step
// goes its plain way without raising, moving or growing anything: its
// variables set and its cell stored; false otherwise, with nothing changed.
[[gnu::always_inline]] inline bool WalkValue(ElevationWalkState& s, const LineAhead& line, uint32_t foundAt, bool fits) {
  ValueTurn v;
  if (!PlanValueSteps(s.column, s.row, line, foundAt, s.free, s.tagRoom, fits, &v)) return false;
  const int32_t column = ColumnAfter(v);
  const float cell = v.cell;
  // The cell as RtElem finds it; none is error 9 at LnValueStore.
  const int32_t gridRow = s.rowOffset + v.row, gridColumn = s.columnOffset + column;
  const auto inRun = static_cast<uint32_t>(gridColumn - s.runColumn);
  if (gridRow != s.runRow || inRun >= s.runCount) {
    // The row's cells from here to the tile's last column, or this one alone.
    ElementRequest r{EtSingle, 2, SingleElementSize, &Conversion.ElevationGrid, &Conversion.ElevationGridShape,
                     {gridRow, gridColumn}};
    uint32_t count = static_cast<uint32_t>(std::max(TileColumns - column + 1, 1));
    uint32_t stride;  // likewise its own, not s's
    void* cells = RtElemRun(&r, count, &stride);
    if (!cells) cells = RtElemRun(&r, count = 1, &stride);
    if (!cells) return false;
    s.stride = stride;
    s.run = static_cast<float*>(cells);
    s.runRow = gridRow;
    s.runColumn = gridColumn;
    s.runCount = count;
    s.run[0] = cell;
  } else {
    s.run[size_t{inRun} * s.stride] = cell;
  }
  s.column = static_cast<int16_t>(column);
  s.row = v.row;
  s.foundAt = v.foundAt;
  s.cell = cell;
  ++s.values;
  s.wraps += v.wrap;
  return true;
}

// The longest line a window of the walk holds.
constexpr uint32_t kWindowLine = kLineBlock - 1;

// A line of the elevation walk with the tag's first two bytes: the tag
// where they stand, or anywhere else in the line, or a line between
// values after all. The "<" of the value's end is the first of the
// line's from character 7 on.
[[gnu::always_inline]] inline bool HeldTurn(ElevationWalkState& s, const LineAhead& line, uint32_t place,
                                            uint64_t firsts) {
  // The walk found the first two where they stand: the rest of the tag is
  // compared.
  constexpr size_t kFound = 2, kRest = ElevationTagText.size() - kFound;
  static_assert(ElevationTagText.size() > kFound);
  const bool tagThere = line.length - place >= ElevationTagText.size() &&
                        std::memcmp(line.bytes + place + kFound, ElevationTagText.data() + kFound, kRest) == 0;
  if (tagThere || RtLinesFind(line, ElevationTagText, 0) > 0) {
    const uint64_t ends = firsts >> (kValueFrom - 1) << (kValueFrom - 1);
    const uint32_t foundAt = ends ? static_cast<uint32_t>(__builtin_ctzll(ends)) + 1 : 0;
    return WalkValue(s, line, foundAt, s.windowLinesFit);
  }
  ++s.skips;
  return true;
}

// The elevation pass's turns in a walk, likewise: where every line a walk
// can take fits the store, the lines between values are counted by their
// masks and each line that may hold the tag is looked at on its own.
uint32_t ElevationWalk(ChannelState* cs, size_t free) {
  ElevationWalkState s{};
  s.free = free;
  s.tagRoom = RtTextTempRoom(ElevationTagText.size());
  s.windowLinesFit = RtCutFitsScratch(kWindowLine) &&
                     size_t{RtTextTempRoom(kWindowLine)} +
                             std::max({s.tagRoom, RtTextTempRoom(LessThanSignText.size()), RtTextTempRoom(kWindowLine)}) <=
                         free;
  s.rowOffset = Conversion.RowOffset;
  s.columnOffset = Conversion.ColumnOffset;
  s.column = Conversion.TileColumn;
  s.row = Conversion.TileRow;
  s.foundAt = Conversion.FoundAt;
  s.cell = Conversion.CellValue;
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line, last;
  LineWalkHeld w;
  for (;;) {
    // No line a walk takes is longer than a window holds: those lines fit
    // wherever a window's longest does, however many bytes lie ahead.
    if (size_t{RtTextTempRoom(std::min(lines.Longest(), kWindowLine))} + s.tagRoom <= free) {
      while (lines.Walk(ElevationTagText, &w)) {
        uint32_t k = 0;
        for (; k < w.held; ++k) {
          const LineHeld& h = w.lines[k];
          if (!HeldTurn(s, lines.Listed(h), h.place, h.firsts)) break;
        }
        uint32_t between = 0;
        turns += lines.TakeWalked(w, k, &between, &last);
        s.skips += between;
        if (k < w.held || !w.full) break;
      }
    }
    if (!lines.Peek(&line)) break;
    if (size_t{RtTextTempRoom(line.length)} + s.tagRoom > free) break;
    if (RtLinesFind(line, ElevationTagText, 0) == 0) {
      ++s.skips;
    } else if (!WalkValue(s, line, RtLinesFind(line, LessThanSignText, kValueFrom - 1), false)) {
      break;
    }
    lines.Took(line);
    last = line;
    ++turns;
  }
  Conversion.TileColumn = s.column;
  Conversion.TileRow = s.row;
  Conversion.FoundAt = s.foundAt;
  Conversion.CellValue = s.cell;
  const uint64_t statements = s.values * kValueTurnStatements + s.wraps * kWrapStatements + s.skips * kSkipTurnStatements;
  if (turns) Walked(cs, last, statements, kValueTurn.Last());
  return turns;
}

}  // namespace

uint32_t StartPointTurnsFused() {
  ChannelState* cs;
  size_t free;
  if (!TurnsCanStart(&cs, &free)) return 0;
  if (RtPollWalkOpen()) return StartPointWalk(cs, free);
  // The marker's search pushes the marker as a temporary and gives its
  // room back: the line and that temporary must fit at once.
  const uint32_t searchRoom = RtTextTempRoom(StartMarkerText.size());
  Turns t;
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line;
  while (lines.Peek(&line)) {
    if (size_t{RtTextTempRoom(line.length)} + searchRoom > free) break;
    if (RtLinesFind(line, StartMarkerText, 0) > 0) break;
    if (RtPollTake(kSkipTurnStatements))
      SkipTurn<true, kStartSkip>(t, cs, line);
    else
      SkipTurn<false, kStartSkip>(t, cs, line);
    lines.Took(line);
    ++turns;
  }
  t.Finish();
  return turns;
}

uint32_t ElevationTurnsFused() {
  ChannelState* cs;
  size_t free;
  if (!TurnsCanStart(&cs, &free)) return 0;
  if (RtPollWalkOpen()) return ElevationWalk(cs, free);
  const uint32_t tagRoom = RtTextTempRoom(ElevationTagText.size());
  Turns t;
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line;
  while (lines.Peek(&line)) {
    if (size_t{RtTextTempRoom(line.length)} + tagRoom > free) break;
    if (RtLinesFind(line, ElevationTagText, 0) == 0) {
      if (RtPollTake(kSkipTurnStatements))
        SkipTurn<true, kValuesSkip>(t, cs, line);
      else
        SkipTurn<false, kValuesSkip>(t, cs, line);
      lines.Took(line);
      ++turns;
      continue;
    }
    ValueTurn v;
    if (!PlanValue(line, free, tagRoom, &v)) break;
    if (RtPollTake((v.wrap ? kWrapTurn : kValueTurn).count))
      ElevationTurn<true>(t, cs, line, v);
    else
      ElevationTurn<false>(t, cs, line, v);
    lines.Took(line);
    ++turns;
  }
  t.Finish();
  return turns;
}
