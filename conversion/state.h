// The run's state: every module-level variable of the conversion, shared by
// the run, the tile reader and the two writers. Numbers start at 0, texts
// empty, arrays not yet made.
#pragma once

#include <cstdint>

#include "conversion/encoding.h"
#include "conversion/notes.h"
#include "runtime/rt_inline.h"

struct RunState {
  int16_t OutputMode{};
  ArrayDescriptor TileNames{};
  ArrayShape TileNamesShape{1, {}};
  int16_t TileCount{};
  ArrayDescriptor ElevationGrid{};
  ArrayShape ElevationGridShape{2, {}};
  TextValue FirstLevelMesh{};
  TextValue SecondLevelMesh{};
  TextValue ThirdLevelMesh{};
  double OriginLatitude{};
  double OriginLongitude{};
  int16_t StartColumn{};
  int16_t StartRow{};
  int16_t RowOffset{};
  int16_t ColumnOffset{};
  int16_t TileRow{};
  int16_t TileColumn{};
  TextValue LineText{};
  float CellValue{};
  int16_t CellCode{};
  int16_t I{};
  int16_t J{};
  // The tile reader's scratch variables. FoundAt is reused, as the program
  // has it: the ">" before the start point, then the blank inside it, then
  // the "<" after each elevation.
  int16_t FoundAt{};
  int16_t CloseAt{};
  int16_t TextLength{};
  // Not a variable of the routine: facts for the diagnosis after the run.
  RunNotes Notes{};
};

extern RunState Conversion;

// The encoding the dialogue's answer names (kUnknown for any other answer).
inline Encoding OutputEncoding() { return EncodingOfCode(Conversion.OutputMode); }

// Declared upper bounds; every dimension counts from 0.
constexpr uint32_t TileNamesBound = 100;
constexpr uint32_t GridRowBound = 2000;
constexpr uint32_t GridColumnBound = 3000;

// A text element is one descriptor: 16 bytes here, with the 64-bit pointer.
constexpr uint32_t TextElementSize = sizeof(TextValue);
constexpr uint32_t SingleElementSize = sizeof(float);

// Channels: 0 is the console; every tile is read on one channel and both
// outputs are written, one after the other, on another.
constexpr int32_t ConsoleChannel = 0;
constexpr int32_t TileChannel = 1;
constexpr int32_t OutputChannel = 2;
// RtOpen's record-length flag: none is given.
constexpr int32_t NoRecordLength = 0;
// The directory search slot of the tile list.
constexpr int32_t TileSearchSlot = 1;
// What RtFindInfo gives: the found entry's name.
constexpr int32_t FoundName = 0;

// The two arrays as statements LnDimTileNames and LnDimGrid declare them.
inline DimRequest TileNamesDim() {
  return {EtText, 1, TextElementSize, &Conversion.TileNames, &Conversion.TileNamesShape, {TileNamesBound}};
}
inline DimRequest ElevationGridDim() {
  return {EtSingle,
          2,
          SingleElementSize,
          &Conversion.ElevationGrid,
          &Conversion.ElevationGridShape,
          {GridRowBound, GridColumnBound}};
}

// The loops' step.
inline constexpr int16_t StepOne = 1;

// Element addresses, through the runtime's bounds check. Always inline, so
// that the request is never built in memory: only its subscripts vary.
[[gnu::always_inline]] inline TextValue* TileName(int32_t index) {
  ElementRequest r{EtText, 1, TextElementSize, &Conversion.TileNames, &Conversion.TileNamesShape, {index}};
  return static_cast<TextValue*>(RtElem(&r));
}
[[gnu::always_inline]] inline float* GridCell(int32_t row, int32_t column) {
  ElementRequest r{EtSingle,     2, SingleElementSize, &Conversion.ElevationGrid, &Conversion.ElevationGridShape,
                   {row, column}};
  return static_cast<float*>(RtElem(&r));
}
