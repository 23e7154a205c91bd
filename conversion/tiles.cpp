/*
 * Finds the tiles and reads them into the grid. ListTiles fills TileNames from index 1 and sets
 * TileCount; the other two methods work on the tile whose index the caller has put in
 * Conversion.I. A tile is read twice from its first line: ReadStartPoint gets the place of its
 * first value, then ReadElevations gets the tile's place from its name and stores the values. The
 * second pass relies on StartRow and StartColumn from the first, so the two run in that order for
 * the same I, with both arrays already made.
 */
#include "conversion/tiles.h"

#include <bit>
#include <cstdint>

#include "conversion/state.h"
#include "conversion/statement.h"
#include "conversion/tile_texts.h"
#include "conversion/tiles_fused.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

const TextValue TilePattern = TextConst("*.xml");
const TextValue Blank = TextConst(" ");

constexpr long double SecondLevelColumnDegrees = 0.125L;

// The single nearest 1/12: the latitude of a second-level row is built with
// it, not with the exact twelfth.
const float SecondLevelRowDegrees = std::bit_cast<float>(0x3DAAAAABu);

const int32_t TileCloseList[] = {1, TileChannel};  // a count, then the channels

// Low 16 bits of a runtime truth value.
bool IsTrue(int32_t flag) { return static_cast<int16_t>(flag) != 0; }

// Each pass opens the tile afresh and so starts at its first line. The channel has to be closed by
// then, which is why both passes end with RtClose.
void OpenTile() {
  RtStrPushVar(TileName(Conversion.I));
  RtOpen(OmTextInput, ShReadWrite, TileChannel, NoRecordLength, 0);
}

// The pattern is pushed before the text it is looked for in.
[[gnu::always_inline]] inline int32_t FindInLine(const TextValue& pattern, int32_t start) {
  RtStrPushConst(&pattern);
  RtStrPushVar(&Conversion.LineText);
  return RtInstr(start);
}

}  // namespace

void ListTiles() {
  Statement(LnListOpen);
  RtStrPushConst(&TilePattern);
  RtFindOpen(RtStrArg(), TileSearchSlot);
  RtArgRelease(1);
  Statement(LnListCountZero);
  Conversion.TileCount = 0;
  Statement(LnListDo);
  for (;;) {
    Statement(LnListNext);
    RtFindNext(TileSearchSlot);
    Statement(LnListEndTest);
    // The test follows RtFindNext because that call is what can run out of entries. With no match
    // the loop ends on its first turn and TileCount stays 0.
    if (IsTrue(RtFindEnd(TileSearchSlot))) break;
    Statement(LnListCountUp);
    // Counted before the name is stored, so the first tile gets index 1 and element 0 stays empty.
    // TileName checks the index against the bound of 100.
    Conversion.TileCount = RtToInt16(Checked(static_cast<long double>(Conversion.TileCount) + 1));
    Statement(LnListAdd);
    RtFindInfo(TileSearchSlot, FoundName);
    RtStrAssign(TileName(Conversion.TileCount));
    Statement(LnListLoop);
  }
  Statement(LnListClose);
  RtFindClose(TileSearchSlot);
}

// Reads the tile to its end and does not stop at the marker, so a later marker would replace the
// values of an earlier one.
void ReadStartPoint() {
  Statement(LnStartOpen);
  OpenTile();
  for (;;) {
    // Called only between turns, since the plain statements below go on with the end test from
    // whatever line the fused ones have reached.
    if (!RtPlainSteps()) StartPointTurnsFused();
    Statement(LnStartEndTest);
    if (IsTrue(RtEof(TileChannel))) break;
    Statement(LnStartRead);
    RtLineInput(TileChannel, &Conversion.LineText);
    Statement(LnStartSearch);
    if (FindInLine(StartMarker, 1) > 0) {
      // The start line follows the marker line; no end test before it.
      Statement(LnStartLine);
      RtLineInput(TileChannel, &Conversion.LineText);
      Statement(LnStartTagEnd);
      Conversion.FoundAt = RtNarrow16(FindInLine(GreaterThanSign, 2));
      Statement(LnStartCloseTag);
      // The search starts at 2 to pass over the less-than sign that opens the tag, which therefore
      // has to be the line's first character.
      Conversion.CloseAt = RtNarrow16(FindInLine(LessThanSign, 2));
      Statement(LnStartSplit);
      RtStrPushVar(&Conversion.LineText);
      {
        // The text between the two signs: with them at 17 and 23 it starts at 18 and has 23 - 17 -
        // 1 = 5 characters, as in "12 34".
        const int32_t start = RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) + 1));
        long double count = Checked(static_cast<long double>(Conversion.CloseAt) - Conversion.FoundAt);
        count = Checked(count - 1);
        RtMid(start, RtToInt32(count));
      }
      RtStrAssign(&Conversion.LineText);
      Statement(LnStartBlank);
      // From here FoundAt is a position in the cut text. In "12 34" the blank is at 3 and the
      // length 5, so the left 2 characters give column 12 and the right 5 - 3 = 2 give row 34.
      Conversion.FoundAt = RtNarrow16(FindInLine(Blank, 1));
      Statement(LnStartLength);
      RtStrPushVar(&Conversion.LineText);
      Conversion.TextLength = RtNarrow16(RtLen());
      Statement(LnStartColumn);
      RtStrPushVar(&Conversion.LineText);
      RtLeft(RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) - 1)));
      Conversion.StartColumn = RtToInt16(RtVal());
      Statement(LnStartRow);
      RtStrPushVar(&Conversion.LineText);
      RtRight(RtToInt32(Checked(static_cast<long double>(Conversion.TextLength) - Conversion.FoundAt)));
      Conversion.StartRow = RtToInt16(RtVal());
    }
    Statement(LnStartEndIf);
    Statement(LnStartLoop);
  }
  Statement(LnStartClose);
  RtClose(TileCloseList);
}

// Works out the tile's place in the grid and the grid's origin from fixed character positions in
// the file name, then stores the values one by one from the start point on. The mesh texts and the
// origin are set anew on each call, and the writers use what the last call left.
void ReadElevations() {
  Statement(LnValuesOpen);
  OpenTile();

  Statement(LnThirdLevel);
  RtStrPushVar(TileName(Conversion.I));
  // A name that reads 5339-45-67 from its 8th character gives the third level 67 here, and 5339
  // and 45 for the first and second below.
  RtMid(16, 2);
  RtStrAssign(&Conversion.ThirdLevelMesh);
  Statement(LnRowOffset);
  {
    // Third-level rows count up from the south, the grid's rows from the north.
    const long double lastThirdLevelRow = 9;
    RtStrPushVar(&Conversion.ThirdLevelMesh);
    RtLeft(1);
    const long double thirdLevelRow = RtVal();
    // For 67 the row digit is 6, so 9 - 6 = 3 tiles lie above this one and the offset is 3 *
    // TileRows.
    const long double rowsAbove = Checked(lastThirdLevelRow - thirdLevelRow);
    Conversion.RowOffset = RtToInt16(Checked(rowsAbove * TileRows));
  }
  Statement(LnColumnOffset);
  {
    const long double tileColumns = TileColumns;
    RtStrPushVar(&Conversion.ThirdLevelMesh);
    RtRight(1);
    const long double thirdLevelColumn = RtVal();
    // The column digit counts from the west as the grid does, so 7 gives 7 * 225 = 1575 without
    // being turned round.
    Conversion.ColumnOffset = RtToInt16(Checked(tileColumns * thirdLevelColumn));
  }

  Statement(LnFirstLevel);
  RtStrPushVar(TileName(Conversion.I));
  RtMid(8, 4);
  RtStrAssign(&Conversion.FirstLevelMesh);
  Statement(LnSecondLevel);
  RtStrPushVar(TileName(Conversion.I));
  RtMid(13, 2);
  RtStrAssign(&Conversion.SecondLevelMesh);

  Statement(LnOriginLatitude);
  {
    RtStrPushVar(&Conversion.FirstLevelMesh);
    RtLeft(2);
    long double firstLevelDegrees = RtVal();  // 1.5 times the latitude of its south edge
    // For 53 this is 53 * 2 / 3 = 35.3333 degrees.
    firstLevelDegrees = Checked(firstLevelDegrees * 2);
    firstLevelDegrees = Checked(firstLevelDegrees / 3);
    RtStrPushVar(&Conversion.SecondLevelMesh);
    RtLeft(1);
    long double secondLevelDegrees = RtVal();  // the row, then the latitude of the row's north edge
    // One more row leads from the row's south edge to its north edge: row 4 gives 5 twelfths,
    // 0.4167, and with 35.3333 the origin is 35.75.
    secondLevelDegrees = Checked(secondLevelDegrees + 1);
    secondLevelDegrees = Checked(secondLevelDegrees * static_cast<long double>(SecondLevelRowDegrees));
    Conversion.OriginLatitude = static_cast<double>(Checked(firstLevelDegrees + secondLevelDegrees));
    // Narrowing to double is a step of its own, so the stored value is checked as well.
    RtCheckReal(Conversion.OriginLatitude);
  }
  Statement(LnOriginLongitude);
  {
    RtStrPushVar(&Conversion.FirstLevelMesh);
    RtRight(2);
    long double firstLevelDegrees = RtVal();  // the longitude less 100
    firstLevelDegrees = Checked(firstLevelDegrees + 100);
    RtStrPushVar(&Conversion.SecondLevelMesh);
    RtRight(1);
    long double secondLevelDegrees = RtVal();  // the column, then its eighths of a degree
    // For 5339 and 45 this is 5 * 0.125 = 0.625, which with 139 makes 139.625, the west edge.
    secondLevelDegrees = Checked(secondLevelDegrees * SecondLevelColumnDegrees);
    Conversion.OriginLongitude = static_cast<double>(Checked(firstLevelDegrees + secondLevelDegrees));
    RtCheckReal(Conversion.OriginLongitude);
  }

  Statement(LnShowTileName);
  RtPrintBegin(ConsoleChannel);
  RtStrPushVar(TileName(Conversion.I));
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();

  // Two statements of the program share LnTilePlace: each polls on its own.
  Statement(LnTilePlace);
  // The start point counts from 0 and the grid cells from 1. The row is moved up here; the column
  // is left one short because the loop adds 1 before it stores a value.
  Conversion.TileRow = RtToInt16(Checked(static_cast<long double>(Conversion.StartRow) + 1));
  Statement(LnTilePlace);
  Conversion.TileColumn = Conversion.StartColumn;

  for (;;) {
    if (!RtPlainSteps()) ElevationTurnsFused();
    Statement(LnValuesEndTest);
    if (IsTrue(RtEof(TileChannel))) break;
    Statement(LnValuesRead);
    RtLineInput(TileChannel, &Conversion.LineText);
    Statement(LnValuesSearch);
    if (FindInLine(ElevationTag, 1) > 0) {
      Statement(LnTileColumnNext);
      Conversion.TileColumn = RtToInt16(Checked(static_cast<long double>(Conversion.TileColumn) + 1));
      // The wrap comes before the store: the 226th value opens the next row.
      Statement(LnWrapTest);
      if (Conversion.TileColumn > TileColumns) {
        Statement(LnTileRowNext);
        Conversion.TileRow = RtToInt16(Checked(static_cast<long double>(Conversion.TileRow) + 1));
        Statement(LnTileColumnFirst);
        Conversion.TileColumn = 1;
      }
      Statement(LnWrapEnd);
      Statement(LnValueEnd);
      // The tag takes up the first 6 characters, so the value starts at 7 and the search from
      // there misses the tag's own sign. With the next sign at 12, the value is the 12 - 7 = 5
      // characters from 7 to 11.
      Conversion.FoundAt = RtNarrow16(FindInLine(LessThanSign, 7));
      Statement(LnValue);
      RtStrPushVar(&Conversion.LineText);
      RtMid(7, RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) - 7)));
      Conversion.CellValue = static_cast<float>(RtVal());
      RtCheckReal(Conversion.CellValue);
      Statement(LnValueStore);
      {
        // The offsets count the cells before the tile, so the tile's own row and column, from 1,
        // are simply added: offset 1575 and column 1 give grid column 1576.
        const int32_t row = RtToInt32(Checked(static_cast<long double>(Conversion.RowOffset) + Conversion.TileRow));
        const int32_t column =
            RtToInt32(Checked(static_cast<long double>(Conversion.ColumnOffset) + Conversion.TileColumn));
        *GridCell(row, column) = Conversion.CellValue;
      }
    }
    Statement(LnValuesEndIf);
    Statement(LnValuesLoop);
  }
  Statement(LnValuesClose);
  RtClose(TileCloseList);
}
