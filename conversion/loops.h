// The loop bodies the fused turns stand in for, each written once as the
// plain statements run it, and the paths through them: a turn's statement
// order is the list with the branches it does not take left out. A branch
// is a set of bits; a statement stands in the branches its bits name and
// runs on a path that takes all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "conversion/statements.h"

struct LoopStatement {
  Line line;
  uint8_t branches;  // 0: runs on every path
};

// The longest path of any loop below.
constexpr size_t kLongestPath = 20;

struct StatementPath {
  Line lines[kLongestPath]{};
  uint32_t count = 0;

  constexpr Line Last() const { return lines[count - 1]; }
  constexpr bool Holds(Line line) const {
    for (uint32_t k = 0; k < count; ++k)
      if (lines[k] == line) return true;
    return false;
  }
  constexpr bool Holds(std::initializer_list<Line> all) const {
    for (Line line : all)
      if (!Holds(line)) return false;
    return true;
  }
};

// The path that takes the branches taken.
template <size_t N>
constexpr StatementPath PathOf(const LoopStatement (&loop)[N], uint8_t taken) {
  static_assert(N <= kLongestPath);
  StatementPath p;
  for (const LoopStatement& s : loop)
    if ((s.branches & taken) == s.branches) p.lines[p.count++] = s.line;
  return p;
}

// A statement's number is its place in the program: a loop's list in any
// order but the program's is written wrong.
template <size_t N>
constexpr bool InProgramOrder(const LoopStatement (&loop)[N]) {
  for (size_t k = 1; k < N; ++k)
    if (loop[k - 1].line >= loop[k].line) return false;
  return true;
}
template <size_t N>
constexpr bool InProgramOrder(const Line (&lines)[N]) {
  for (size_t k = 1; k < N; ++k)
    if (lines[k - 1] >= lines[k]) return false;
  return true;
}

// The start-point pass over a tile's lines, from the end test to the loop.
constexpr uint8_t kStartMarkerLine = 1;
constexpr LoopStatement kStartLoop[] = {
    {LnStartEndTest, 0},
    {LnStartRead, 0},
    {LnStartSearch, 0},
    {LnStartLine, kStartMarkerLine},
    {LnStartTagEnd, kStartMarkerLine},
    {LnStartCloseTag, kStartMarkerLine},
    {LnStartSplit, kStartMarkerLine},
    {LnStartBlank, kStartMarkerLine},
    {LnStartLength, kStartMarkerLine},
    {LnStartColumn, kStartMarkerLine},
    {LnStartRow, kStartMarkerLine},
    {LnStartEndIf, 0},
    {LnStartLoop, 0},
};
static_assert(InProgramOrder(kStartLoop));

// The elevation pass over a tile's lines, from the end test to the loop:
// a line with the elevation tag stores a value, the tile's 226th opening
// the next row first.
constexpr uint8_t kValueLine = 1, kRowWrap = 2;
constexpr LoopStatement kValuesLoop[] = {
    {LnValuesEndTest, 0},
    {LnValuesRead, 0},
    {LnValuesSearch, 0},
    {LnTileColumnNext, kValueLine},
    {LnWrapTest, kValueLine},
    {LnTileRowNext, kValueLine | kRowWrap},
    {LnTileColumnFirst, kValueLine | kRowWrap},
    {LnWrapEnd, kValueLine},
    {LnValueEnd, kValueLine},
    {LnValue, kValueLine},
    {LnValueStore, kValueLine},
    {LnValuesEndIf, 0},
    {LnValuesLoop, 0},
};
static_assert(InProgramOrder(kValuesLoop));

// The no-data fill: a row's statements around its cells' loop, and a cell's.
constexpr Line kFillRowLoop[] = {LnFillCellsFor, LnFillRowNext};
constexpr LoopStatement kFillCellLoop[] = {{LnFillCell, 0}, {LnFillCellNext, 0}};
static_assert(InProgramOrder(kFillRowLoop) && InProgramOrder(kFillCellLoop));
static_assert(kFillRowLoop[0] < kFillCellLoop[0].line && kFillCellLoop[1].line < kFillRowLoop[1]);

// The body: a row's statements around its cells' loop, and a cell's, by
// the run's encoding and, in the integer ones, whether the cell is no-data.
constexpr Line kBodyRowLoop[] = {LnBodyCellsFor, LnBodyRowNext};
constexpr uint8_t kFloatCell = 1, kTenthsCell = 2, kMetresCell = 4, kNoDataCell = 8, kCodedCell = 16;
constexpr LoopStatement kBodyCellLoop[] = {
    {LnFloatTest, 0},
    {LnFloatPut, kFloatCell},
    {LnFloatEnd, 0},
    {LnTenthsTest, 0},
    {LnTenthsNoDataTest, kTenthsCell},
    {LnTenthsNoData, kTenthsCell | kNoDataCell},
    {LnTenthsElse, kTenthsCell | kCodedCell},
    {LnTenthsCode, kTenthsCell | kCodedCell},
    {LnTenthsEndIf, kTenthsCell},
    {LnTenthsPut, kTenthsCell},
    {LnTenthsEnd, 0},
    {LnMetresTest, 0},
    {LnMetresNoDataTest, kMetresCell},
    {LnMetresNoData, kMetresCell | kNoDataCell},
    {LnMetresElse, kMetresCell | kCodedCell},
    {LnMetresCode, kMetresCell | kCodedCell},
    {LnMetresEndIf, kMetresCell},
    {LnMetresPut, kMetresCell},
    {LnMetresEnd, 0},
    {LnBodyCellNext, 0},
};
static_assert(InProgramOrder(kBodyRowLoop) && InProgramOrder(kBodyCellLoop));
static_assert(kBodyRowLoop[0] < kBodyCellLoop[0].line &&
              kBodyCellLoop[std::size(kBodyCellLoop) - 1].line < kBodyRowLoop[1]);
