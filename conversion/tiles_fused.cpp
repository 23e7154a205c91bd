#include "conversion/tiles_fused.h"

#include <algorithm>
#include <cstdint>

#include "conversion/state.h"
#include "conversion/tile_texts.h"
#include "runtime/lines_fused.h"
#include "runtime/rt.h"

namespace {

constexpr int32_t kTileChannel = 1;

// The statements of one loop turn, as the plain passes number them.
constexpr uint32_t kStartTurnStatements = 5;   // 40, 41, 42, 51, 52
constexpr uint16_t kStartTurnLast = 52;
constexpr uint32_t kSkipTurnStatements = 5;    // 76, 77, 78, 90, 91
constexpr uint32_t kValueTurnStatements = 11;  // and 79, 80, 83, 85, 86, 88
constexpr uint32_t kWrapStatements = 2;        // 81, 82
constexpr uint16_t kElevationTurnLast = 91;

// The value text of an elevation line starts at character 7.
constexpr uint32_t kValueFrom = 7;
constexpr int32_t kInt16Max = 32767;

// The line of the last turn taken, assigned to LineText as RtLineInput would
// have left it: no statement read the lines before it, and it takes the same
// block all of them would have taken in turn.
struct TakenLine {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

void Finish(const TakenLine& last, uint16_t line) {
  if (!last.bytes) return;
  // The room was checked at every turn, so the in-place way takes it; the
  // copy is the line read's own way should it not.
  if (!TextAssignInPlace(&Conversion.LineText, last.bytes, last.length))
    TextAssignCopy(&Conversion.LineText, last.bytes, last.length);
  RtSetLine(line);
}

}  // namespace

void StartPointTurnsFused() {
  ChannelState* cs = LinesChannel(kTileChannel);
  if (!cs) return;
  const int64_t at = TextLastBlockOf(&Conversion.LineText);
  if (at < 0) return;
  // The marker's search pushes the marker as a temporary and gives its
  // room back: the line and that temporary must fit at once.
  const uint32_t searchRoom = TextTempRoom(StartMarker.length);
  TakenLine last;
  LineAhead line;
  while (LinesPeek(cs, &line)) {
    if (!TextRoomAt(at, line.length, searchRoom)) break;
    if (LinesFind(line, StartMarker, 0) > 0) break;
    if (!RtPollTake(kStartTurnStatements)) break;
    cs->position = line.next;
    last = {line.bytes, line.length};
  }
  Finish(last, kStartTurnLast);
}

void ElevationTurnsFused() {
  ChannelState* cs = LinesChannel(kTileChannel);
  if (!cs) return;
  const int64_t at = TextLastBlockOf(&Conversion.LineText);
  if (at < 0) return;
  const ArrayDescriptor* grid = &Conversion.ElevationGrid;
  if (!grid->storage) return;
  const uint32_t rowCount = grid->shape->counts[0];
  const uint32_t columnCount = grid->shape->counts[1];
  auto* const cells = static_cast<float*>(grid->storage);
  const uint32_t tagRoom = TextTempRoom(ElevationTag.length);
  const uint32_t openRoom = TextTempRoom(TagOpen.length);
  TakenLine last;
  LineAhead line;
  while (LinesPeek(cs, &line)) {
    if (!TextRoomAt(at, line.length, tagRoom)) break;
    if (LinesFind(line, ElevationTag, 0) == 0) {
      if (!RtPollTake(kSkipTurnStatements)) break;
      cs->position = line.next;
      last = {line.bytes, line.length};
      continue;
    }
    // An elevation line: statements 79 to 88, each step where its plain
    // form would go without raising.
    int32_t column = Conversion.TileColumn + 1;
    int32_t row = Conversion.TileRow;
    uint32_t statements = kValueTurnStatements;
    if (column > kInt16Max) break;
    if (column > TileColumns) {
      ++row;
      if (row > kInt16Max) break;
      column = 1;
      statements += kWrapStatements;
    }
    const uint32_t foundAt = LinesFind(line, TagOpen, kValueFrom - 1);
    if (foundAt <= kValueFrom || foundAt > kInt16Max) break;  // no cut, an empty one, or error 5 or 6
    const uint32_t cutLength = foundAt - kValueFrom;
    // After the line, one temporary at a time: the tag, the "<", the cut.
    const uint32_t cutRoom = TextTempRoom(cutLength);
    const uint32_t room = std::max({tagRoom, openRoom, cutRoom});
    if (!TextRoomAt(at, line.length, room)) break;
    long double value;
    if (!ValShortDecimal(line.bytes + (kValueFrom - 1), cutLength, &value)) break;
    const auto cell = static_cast<float>(value);
    uint32_t bits;
    __builtin_memcpy(&bits, &cell, sizeof bits);
    if ((bits & 0x7F800000u) == 0x7F800000u) break;
    const auto gridRow = static_cast<uint32_t>(Conversion.RowOffset + row);
    const auto gridColumn = static_cast<uint32_t>(Conversion.ColumnOffset + column);
    if (gridRow >= rowCount || gridColumn >= columnCount) break;  // error 9
    if (!RtPollTake(statements)) break;
    cs->position = line.next;
    last = {line.bytes, line.length};
    Conversion.TileColumn = static_cast<int16_t>(column);
    Conversion.TileRow = static_cast<int16_t>(row);
    Conversion.FoundAt = static_cast<int16_t>(foundAt);
    Conversion.CellValue = cell;
    // Column-major, as RtElem lays out the grid.
    cells[size_t{gridColumn} * rowCount + gridRow] = cell;
  }
  Finish(last, kElevationTurnLast);
}
