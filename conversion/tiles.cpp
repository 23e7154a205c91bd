#include "conversion/tiles.h"

#include <bit>
#include <cstdint>

#include "conversion/state.h"
#include "conversion/statement.h"
#include "runtime/rt.h"

namespace {

const TextValue TilePattern = TextConst("*.xml");
const TextValue StartMarker = TextConst("<jps:startSequence>");
const TextValue ElevationTag = TextConst("<alti>");
const TextValue TagOpen = TextConst("<");
const TextValue TagClose = TextConst(">");
const TextValue Blank = TextConst(" ");

// The single nearest 1/12: the latitude of a second-level row is built with
// it, not with the exact twelfth.
const float SecondLevelRowDegrees = std::bit_cast<float>(0x3DAAAAABu);

const int32_t TileChannel[] = {1, 1};

// Low 16 bits of a runtime truth value.
bool IsTrue(int32_t flag) { return static_cast<int16_t>(flag) != 0; }

void OpenTile() {
  RtStrPushVar(TileName(Run.I));
  RtOpen(1, 3, 1, 0, 0);
}

// Position of pattern in LineText from start.
int32_t FindInLine(const TextValue& pattern, int32_t start) {
  RtStrPushConst(&pattern);
  RtStrPushVar(&Run.LineText);
  return RtInstr(start);
}

}  // namespace

void ListTiles() {
  Statement(23);
  RtStrPushConst(&TilePattern);
  RtFindOpen(RtStrArg(), 1);
  RtArgRelease(1);
  Statement(24);
  Run.TileCount = 0;
  Statement(25);
  for (;;) {
    Statement(26);
    RtFindNext(1);
    Statement(27);
    if (IsTrue(RtFindEnd(1))) break;
    Statement(29);
    Run.TileCount = RtToInt16(Checked(static_cast<long double>(Run.TileCount) + 1));
    Statement(30);
    RtFindInfo(1, 0);
    RtStrAssign(TileName(Run.TileCount));
    Statement(31);
  }
  Statement(33);
  RtFindClose(1);
}

void ReadStartPoint() {
  Statement(39);
  OpenTile();
  for (;;) {
    Statement(40);
    if (IsTrue(RtEof(1))) break;
    Statement(41);
    RtLineInput(1, &Run.LineText);
    Statement(42);
    if (FindInLine(StartMarker, 1) > 0) {
      // The start line follows the marker line; no end test before it.
      Statement(43);
      RtLineInput(1, &Run.LineText);
      Statement(44);
      Run.FoundAt = RtNarrow16(FindInLine(TagClose, 2));
      Statement(45);
      Run.CloseAt = RtNarrow16(FindInLine(TagOpen, 2));
      Statement(46);
      RtStrPushVar(&Run.LineText);
      {
        const int32_t start = RtToInt32(Checked(static_cast<long double>(Run.FoundAt) + 1));
        long double count = Checked(static_cast<long double>(Run.CloseAt) - Run.FoundAt);
        count = Checked(count - 1);
        RtMid(start, RtToInt32(count));
      }
      RtStrAssign(&Run.LineText);
      Statement(47);
      Run.FoundAt = RtNarrow16(FindInLine(Blank, 1));
      Statement(48);
      RtStrPushVar(&Run.LineText);
      Run.TextLength = RtNarrow16(RtLen());
      Statement(49);
      RtStrPushVar(&Run.LineText);
      RtLeft(RtToInt32(Checked(static_cast<long double>(Run.FoundAt) - 1)));
      Run.StartColumn = RtToInt16(RtVal());
      Statement(50);
      RtStrPushVar(&Run.LineText);
      RtRight(RtToInt32(Checked(static_cast<long double>(Run.TextLength) - Run.FoundAt)));
      Run.StartRow = RtToInt16(RtVal());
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
  RtStrPushVar(TileName(Run.I));
  RtMid(16, 2);
  RtStrAssign(&Run.ThirdLevelMesh);
  Statement(59);
  {
    const long double nine = 9;
    RtStrPushVar(&Run.ThirdLevelMesh);
    RtLeft(1);
    const long double d1 = RtVal();
    const long double rows = Checked(nine - d1);
    Run.RowOffset = RtToInt16(Checked(rows * 150));
  }
  Statement(60);
  {
    const long double width = 225;
    RtStrPushVar(&Run.ThirdLevelMesh);
    RtRight(1);
    const long double d2 = RtVal();
    Run.ColumnOffset = RtToInt16(Checked(width * d2));
  }

  Statement(62);
  RtStrPushVar(TileName(Run.I));
  RtMid(8, 4);
  RtStrAssign(&Run.FirstLevelMesh);
  Statement(63);
  RtStrPushVar(TileName(Run.I));
  RtMid(13, 2);
  RtStrAssign(&Run.SecondLevelMesh);

  Statement(65);
  {
    RtStrPushVar(&Run.FirstLevelMesh);
    RtLeft(2);
    long double a = RtVal();
    a = Checked(a * 2);
    a = Checked(a / 3);
    RtStrPushVar(&Run.SecondLevelMesh);
    RtLeft(1);
    long double b = RtVal();
    b = Checked(b + 1);
    b = Checked(b * static_cast<long double>(SecondLevelRowDegrees));
    Run.OriginLatitude = static_cast<double>(Checked(a + b));
    RtCheckReal();
  }
  Statement(66);
  {
    RtStrPushVar(&Run.FirstLevelMesh);
    RtRight(2);
    long double c = RtVal();
    c = Checked(c + 100);
    RtStrPushVar(&Run.SecondLevelMesh);
    RtRight(1);
    long double d = RtVal();
    d = Checked(d * 0.125L);
    Run.OriginLongitude = static_cast<double>(Checked(c + d));
    RtCheckReal();
  }

  Statement(69);
  RtPrintBegin(0);
  RtStrPushVar(TileName(Run.I));
  RtPrintItem(0);
  RtPrintEnd();

  Statement(72);
  Run.TileRow = RtToInt16(Checked(static_cast<long double>(Run.StartRow) + 1));
  Statement(72);
  Run.TileColumn = Run.StartColumn;

  for (;;) {
    Statement(76);
    if (IsTrue(RtEof(1))) break;
    Statement(77);
    RtLineInput(1, &Run.LineText);
    Statement(78);
    if (FindInLine(ElevationTag, 1) > 0) {
      Statement(79);
      Run.TileColumn = RtToInt16(Checked(static_cast<long double>(Run.TileColumn) + 1));
      // The wrap comes before the store: the 226th value opens the next row.
      Statement(80);
      if (Run.TileColumn > TileColumns) {
        Statement(81);
        Run.TileRow = RtToInt16(Checked(static_cast<long double>(Run.TileRow) + 1));
        Statement(82);
        Run.TileColumn = 1;
      }
      Statement(83);
      Statement(85);
      Run.FoundAt = RtNarrow16(FindInLine(TagOpen, 7));
      Statement(86);
      RtStrPushVar(&Run.LineText);
      RtMid(7, RtToInt32(Checked(static_cast<long double>(Run.FoundAt) - 7)));
      Run.CellValue = static_cast<float>(RtVal());
      RtCheckReal();
      Statement(88);
      {
        const int32_t row = RtToInt32(Checked(static_cast<long double>(Run.RowOffset) + Run.TileRow));
        const int32_t column = RtToInt32(Checked(static_cast<long double>(Run.ColumnOffset) + Run.TileColumn));
        *GridCell(row, column) = Run.CellValue;
      }
    }
    Statement(90);
    Statement(91);
  }
  Statement(92);
  RtClose(TileChannel);
}
