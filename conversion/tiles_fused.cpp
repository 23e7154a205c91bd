#include "conversion/tiles_fused.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "conversion/state.h"
#include "conversion/statements.h"
#include "conversion/tile_texts.h"
#include "runtime/lines_fused.h"
#include "runtime/rt.h"

namespace {

// A turn over a line that ends it at once: the end test, the read, the
// search, the end of the test and the loop back.
struct SkipLines {
  Line test, read, search, end, back;
};
constexpr SkipLines kStartSkip{LnStartEndTest, LnStartRead, LnStartSearch, LnStartEndIf, LnStartLoop};
constexpr SkipLines kValuesSkip{LnValuesEndTest, LnValuesRead, LnValuesSearch, LnValuesEndIf, LnValuesLoop};
constexpr uint32_t kSkipTurnStatements = sizeof(SkipLines) / sizeof(Line);

// The statements of an elevation line's turn, and the two of a wrap.
constexpr Line kValueTurn[] = {LnValuesEndTest, LnValuesRead, LnValuesSearch, LnTileColumnNext,
                               LnWrapTest,      LnWrapEnd,    LnValueEnd,     LnValue,
                               LnValueStore,    LnValuesEndIf, LnValuesLoop};
constexpr Line kWrap[] = {LnTileRowNext, LnTileColumnFirst};
constexpr uint32_t kValueTurnStatements = std::size(kValueTurn);
constexpr uint32_t kWrapStatements = std::size(kWrap);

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
  uint16_t previous = Runtime.frame.currentLine;

  void TakeLine(ChannelState* cs, const LineAhead& taken) {
    cs->position = taken.next;
    line = taken;
    lineOwed = true;
  }
  void PayLine() {
    if (!lineOwed) return;
    lineOwed = false;
    // The room was checked at every turn, so the in-place way takes it; the
    // copy is the line read's own way should it not.
    if (!TextAssignInPlace(&Conversion.LineText, line.bytes, line.length))
      TextAssignCopy(&Conversion.LineText, line.bytes, line.length);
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
    FrameState& f = Runtime.frame;
    const uint64_t word = f.pollWord;
    if (static_cast<uint32_t>(word) != 0) [[likely]] {
      f.pollWord = word - kPollStep;
    } else {
      f.pollWord = 0;
      if (!FramePollQuiet(word)) [[unlikely]] {
        t.PayLine();
        RtSetLine(before);
        FramePollBusy(word);
      }
    }
  }
}

// A line that ends the turn at once, in the start-point pass or in the
// elevation pass. Each poll is handed the statement before its own.
template <bool kTaken>
[[gnu::always_inline]] inline void SkipTurn(Turns& t, ChannelState* cs, const LineAhead& line, const SkipLines& s) {
  Poll<kTaken>(t, t.previous);  // test
  Poll<kTaken>(t, s.test);      // read
  t.TakeLine(cs, line);
  Poll<kTaken>(t, s.read);    // search
  Poll<kTaken>(t, s.search);  // end
  Poll<kTaken>(t, s.end);     // back
  t.previous = s.back;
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

template <bool kTaken>
[[gnu::always_inline]] inline void ElevationTurn(Turns& t, ChannelState* cs, const LineAhead& line,
                                                 const ValueTurn& v) {
  // Each poll is handed the statement before its own, named beside it.
  Poll<kTaken>(t, t.previous);       // LnValuesEndTest
  Poll<kTaken>(t, LnValuesEndTest);  // LnValuesRead
  t.TakeLine(cs, line);
  Poll<kTaken>(t, LnValuesRead);      // LnValuesSearch
  Poll<kTaken>(t, LnValuesSearch);    // LnTileColumnNext
  Conversion.TileColumn = v.column;
  Poll<kTaken>(t, LnTileColumnNext);  // LnWrapTest
  if (v.wrap) {
    Poll<kTaken>(t, LnWrapTest);  // LnTileRowNext
    Conversion.TileRow = v.row;
    Poll<kTaken>(t, LnTileRowNext);  // LnTileColumnFirst
    Conversion.TileColumn = 1;
    Poll<kTaken>(t, LnTileColumnFirst);  // LnWrapEnd
  } else {
    Poll<kTaken>(t, LnWrapTest);  // LnWrapEnd
  }
  Poll<kTaken>(t, LnWrapEnd);  // LnValueEnd
  Conversion.FoundAt = v.foundAt;
  Poll<kTaken>(t, LnValueEnd);  // LnValue
  Conversion.CellValue = v.cell;
  Poll<kTaken>(t, LnValue);  // LnValueStore
  *v.address = v.cell;
  Poll<kTaken>(t, LnValueStore);   // LnValuesEndIf
  Poll<kTaken>(t, LnValuesEndIf);  // LnValuesLoop
  t.previous = LnValuesLoop;
}

// Statements LnTileColumnNext to LnValueStore for an elevation line, each step where its plain form
// would go without raising, moving or growing anything; false otherwise.
bool PlanValue(const LineAhead& line, size_t free, uint32_t tagRoom, ValueTurn* v) {
  int32_t column = Conversion.TileColumn + 1;
  int32_t row = Conversion.TileRow;
  if (column > kInt16Max) return false;  // error 6 at LnTileColumnNext
  v->column = static_cast<int16_t>(column);
  v->wrap = column > TileColumns;
  if (v->wrap) {
    if (++row > kInt16Max) return false;  // error 6 at LnTileRowNext
    column = 1;
  }
  v->row = static_cast<int16_t>(row);
  const uint32_t foundAt = LinesFind(line, LessThanSignText, kValueFrom - 1);
  // No "<" (error 5 at LnValue), or an empty cut, which RtVal reads its long way.
  if (foundAt <= kValueFrom || foundAt > kInt16Max) return false;
  v->foundAt = static_cast<int16_t>(foundAt);
  const uint32_t cutLength = foundAt - kValueFrom;
  // After the line, one temporary at a time: the tag, the "<", the cut.
  const uint32_t room = std::max({tagRoom, TextTempRoom(LessThanSignText.size()), TextTempRoom(cutLength)});
  if (cutLength > kScratchSize || size_t{line.length} + kBlockHeader + room > free) return false;
  const uint8_t* cut = line.bytes + (kValueFrom - 1);
  if (!ValShortTileSingle(cut, cutLength, &v->cell)) {
    long double value;
    if (!ValShortDecimal(cut, cutLength, &value)) return false;
    v->cell = static_cast<float>(value);
    uint32_t bits;
    __builtin_memcpy(&bits, &v->cell, sizeof bits);
    if ((bits & 0x7F800000u) == 0x7F800000u) return false;  // error 6 at LnValue
  }
  // The cell as RtElem finds it, column-major.
  const ArrayDescriptor* grid = &Conversion.ElevationGrid;
  if (!grid->storage) return false;
  const uint32_t* counts = grid->shape->counts;
  const auto gridRow = static_cast<uint32_t>(Conversion.RowOffset + row);
  const auto gridColumn = static_cast<uint32_t>(Conversion.ColumnOffset + column);
  if (gridRow >= counts[0] || gridColumn >= counts[1]) return false;  // error 9 at LnValueStore
  v->address = static_cast<float*>(grid->storage) + (size_t{gridColumn} * counts[0] + gridRow);
  return true;
}

// The tile channel and the room the store has from LineText's block on,
// when the turns can take the lines there; false otherwise.
bool TurnsCanStart(ChannelState** cs, size_t* free) {
  *cs = LinesChannel(TileChannel);
  if (!*cs) return false;
  const int64_t at = TextLastBlockOf(&Conversion.LineText);
  if (at < 0) return false;
  *free = TextRoomFrom(at);
  return true;
}

}  // namespace

uint32_t StartPointTurnsFused() {
  ChannelState* cs;
  size_t free;
  if (!TurnsCanStart(&cs, &free)) return 0;
  // The marker's search pushes the marker as a temporary and gives its
  // room back: the line and that temporary must fit at once.
  const uint32_t searchRoom = TextTempRoom(StartMarkerText.size());
  Turns t;
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line;
  while (lines.Peek(&line)) {
    if (size_t{line.length} + kBlockHeader + searchRoom > free) break;
    if (LinesFind(line, StartMarkerText, 0) > 0) break;
    if (RtPollTake(kSkipTurnStatements))
      SkipTurn<true>(t, cs, line, kStartSkip);
    else
      SkipTurn<false>(t, cs, line, kStartSkip);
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
  const uint32_t tagRoom = TextTempRoom(ElevationTagText.size());
  Turns t;
  uint32_t turns = 0;
  LineCursor lines(cs);
  LineAhead line;
  while (lines.Peek(&line)) {
    if (size_t{line.length} + kBlockHeader + tagRoom > free) break;
    if (LinesFind(line, ElevationTagText, 0) == 0) {
      if (RtPollTake(kSkipTurnStatements))
        SkipTurn<true>(t, cs, line, kValuesSkip);
      else
        SkipTurn<false>(t, cs, line, kValuesSkip);
      lines.Took(line);
      ++turns;
      continue;
    }
    ValueTurn v;
    if (!PlanValue(line, free, tagRoom, &v)) break;
    if (RtPollTake(kValueTurnStatements + (v.wrap ? kWrapStatements : 0)))
      ElevationTurn<true>(t, cs, line, v);
    else
      ElevationTurn<false>(t, cs, line, v);
    lines.Took(line);
    ++turns;
  }
  t.Finish();
  return turns;
}
