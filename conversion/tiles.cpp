#include "conversion/tiles.h"

#include <bit>
#include <cstdint>

#include "conversion/state.h"
#include "conversion/statement.h"
#include "conversion/tile_texts.h"
#include "conversion/tiles_fused.h"
#include "runtime/lines_fused.h"
#include "runtime/rt.h"

namespace {

const TextValue TilePattern = TextConst("*.xml");
const TextValue Blank = TextConst(" ");

// The single nearest 1/12: the latitude of a second-level row is built with
// it, not with the exact twelfth.
const float SecondLevelRowDegrees = std::bit_cast<float>(0x3DAAAAABu);

const int32_t TileChannel[] = {1, 1};

// Low 16 bits of a runtime truth value.
bool IsTrue(int32_t flag) { return static_cast<int16_t>(flag) != 0; }

void OpenTile() {
  RtStrPushVar(TileName(Conversion.I));
  RtOpen(1, 3, 1, 0, 0);
}

// The pattern is pushed before the text it is looked for in.
[[gnu::always_inline]] inline int32_t FindInLine(const TextValue& pattern, int32_t start) {
  RtStrPushConst(&pattern);
  RtStrPushVar(&Conversion.LineText);
  return RtInstr(start);
}

}  // namespace

void ListTiles() {
  Statement(23);
  RtStrPushConst(&TilePattern);
  RtFindOpen(RtStrArg(), 1);
  RtArgRelease(1);
  Statement(24);
  Conversion.TileCount = 0;
  Statement(25);
  for (;;) {
    Statement(26);
    RtFindNext(1);
    Statement(27);
    if (IsTrue(RtFindEnd(1))) break;
    Statement(29);
    Conversion.TileCount = RtToInt16(Checked(static_cast<long double>(Conversion.TileCount) + 1));
    Statement(30);
    RtFindInfo(1, 0);
    RtStrAssign(TileName(Conversion.TileCount));
    Statement(31);
  }
  Statement(33);
  RtFindClose(1);
}

void ReadStartPoint() {
  Statement(39);
  OpenTile();
  for (;;) {
    if (!RtPlainSteps()) StartPointTurnsFused();
    Statement(40);
    if (IsTrue(RtEof(1))) break;
    Statement(41);
    RtLineInput(1, &Conversion.LineText);
    Statement(42);
    if (FindInLine(StartMarker, 1) > 0) {
      // The start line follows the marker line; no end test before it.
      Statement(43);
      RtLineInput(1, &Conversion.LineText);
      Statement(44);
      Conversion.FoundAt = RtNarrow16(FindInLine(TagClose, 2));
      Statement(45);
      Conversion.CloseAt = RtNarrow16(FindInLine(TagOpen, 2));
      Statement(46);
      RtStrPushVar(&Conversion.LineText);
      {
        const int32_t start = RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) + 1));
        long double count = Checked(static_cast<long double>(Conversion.CloseAt) - Conversion.FoundAt);
        count = Checked(count - 1);
        RtMid(start, RtToInt32(count));
      }
      RtStrAssign(&Conversion.LineText);
      Statement(47);
      Conversion.FoundAt = RtNarrow16(FindInLine(Blank, 1));
      Statement(48);
      RtStrPushVar(&Conversion.LineText);
      Conversion.TextLength = RtNarrow16(RtLen());
      Statement(49);
      RtStrPushVar(&Conversion.LineText);
      RtLeft(RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) - 1)));
      Conversion.StartColumn = RtToInt16(RtVal());
      Statement(50);
      RtStrPushVar(&Conversion.LineText);
      RtRight(RtToInt32(Checked(static_cast<long double>(Conversion.TextLength) - Conversion.FoundAt)));
      Conversion.StartRow = RtToInt16(RtVal());
    }
    Statement(51);
    Statement(52);
  }
  Statement(53);
  RtClose(TileChannel);
}

void ReadElevations() {
  Statement(57);
  OpenTile();

  Statement(58);
  RtStrPushVar(TileName(Conversion.I));
  RtMid(16, 2);
  RtStrAssign(&Conversion.ThirdLevelMesh);
  Statement(59);
  {
    const long double nine = 9;
    RtStrPushVar(&Conversion.ThirdLevelMesh);
    RtLeft(1);
    const long double d1 = RtVal();
    const long double rows = Checked(nine - d1);
    Conversion.RowOffset = RtToInt16(Checked(rows * 150));
  }
  Statement(60);
  {
    const long double width = 225;
    RtStrPushVar(&Conversion.ThirdLevelMesh);
    RtRight(1);
    const long double d2 = RtVal();
    Conversion.ColumnOffset = RtToInt16(Checked(width * d2));
  }

  Statement(62);
  RtStrPushVar(TileName(Conversion.I));
  RtMid(8, 4);
  RtStrAssign(&Conversion.FirstLevelMesh);
  Statement(63);
  RtStrPushVar(TileName(Conversion.I));
  RtMid(13, 2);
  RtStrAssign(&Conversion.SecondLevelMesh);

  Statement(65);
  {
    RtStrPushVar(&Conversion.FirstLevelMesh);
    RtLeft(2);
    long double a = RtVal();
    a = Checked(a * 2);
    a = Checked(a / 3);
    RtStrPushVar(&Conversion.SecondLevelMesh);
    RtLeft(1);
    long double b = RtVal();
    b = Checked(b + 1);
    b = Checked(b * static_cast<long double>(SecondLevelRowDegrees));
    Conversion.OriginLatitude = static_cast<double>(Checked(a + b));
    RtCheckReal(Conversion.OriginLatitude);
  }
  Statement(66);
  {
    RtStrPushVar(&Conversion.FirstLevelMesh);
    RtRight(2);
    long double c = RtVal();
    c = Checked(c + 100);
    RtStrPushVar(&Conversion.SecondLevelMesh);
    RtRight(1);
    long double d = RtVal();
    d = Checked(d * 0.125L);
    Conversion.OriginLongitude = static_cast<double>(Checked(c + d));
    RtCheckReal(Conversion.OriginLongitude);
  }

  Statement(69);
  RtPrintBegin(0);
  RtStrPushVar(TileName(Conversion.I));
  RtPrintItem(0);
  RtPrintEnd();

  Statement(72);
  Conversion.TileRow = RtToInt16(Checked(static_cast<long double>(Conversion.StartRow) + 1));
  Statement(72);
  Conversion.TileColumn = Conversion.StartColumn;

  for (;;) {
    if (!RtPlainSteps()) ElevationTurnsFused();
    Statement(76);
    if (IsTrue(RtEof(1))) break;
    Statement(77);
    RtLineInput(1, &Conversion.LineText);
    Statement(78);
    if (FindInLine(ElevationTag, 1) > 0) {
      Statement(79);
      Conversion.TileColumn = RtToInt16(Checked(static_cast<long double>(Conversion.TileColumn) + 1));
      // The wrap comes before the store: the 226th value opens the next row.
      Statement(80);
      if (Conversion.TileColumn > TileColumns) {
        Statement(81);
        Conversion.TileRow = RtToInt16(Checked(static_cast<long double>(Conversion.TileRow) + 1));
        Statement(82);
        Conversion.TileColumn = 1;
      }
      Statement(83);
      Statement(85);
      Conversion.FoundAt = RtNarrow16(FindInLine(TagOpen, 7));
      Statement(86);
      RtStrPushVar(&Conversion.LineText);
      RtMid(7, RtToInt32(Checked(static_cast<long double>(Conversion.FoundAt) - 7)));
      Conversion.CellValue = static_cast<float>(RtVal());
      RtCheckReal(Conversion.CellValue);
      Statement(88);
      {
        const int32_t row = RtToInt32(Checked(static_cast<long double>(Conversion.RowOffset) + Conversion.TileRow));
        const int32_t column = RtToInt32(Checked(static_cast<long double>(Conversion.ColumnOffset) + Conversion.TileColumn));
        *GridCell(row, column) = Conversion.CellValue;
      }
    }
    Statement(90);
    Statement(91);
  }
  Statement(92);
  RtClose(TileChannel);
}
