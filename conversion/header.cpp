/*
 * Writes the text header that describes the raster: fixed lines for the grid's size, layout and
 * cell size, and two lines built from the run's origin. The mesh texts that name the file and the
 * origin behind the map point come from the shared state, where ReadElevations puts them, so a
 * tile's elevations have to be read first. OutputEncoding decides the line for the bits. The
 * raster writer uses the same output channel, so one writer has to close it before the other opens
 * it.
 */
#include "conversion/header.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "conversion/encoding.h"
#include "conversion/state.h"
#include "conversion/statement.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

// The lines as the program prints them, each number checked against the
// fact it tells.
constexpr char Rows[] = "nrows 1500";
constexpr char Columns[] = "ncols 2250";
constexpr char Bits32[] = "nbits 32";
constexpr char Bits16[] = "nbits 16";
// Takes what follows the first blank, so "nrows 1500" gives 1500. An empty result equals no
// number, so a line that does not parse fails the assertions below.
constexpr std::optional<int32_t> NumberOf(std::string_view line) {
  return WholeOfText(line.substr(line.find(' ') + 1));
}
static_assert(NumberOf(Rows) == GridRows && NumberOf(Columns) == GridColumns);
static_assert(NumberOf(Bits32) == EncodingBits(Encoding::kFloatMetres) &&
              NumberOf(Bits16) == EncodingBits(Encoding::kDecimetres) &&
              NumberOf(Bits16) == EncodingBits(Encoding::kMetres));

const TextValue HeaderSuffix = TextConst(HeaderFileSuffix);
const TextValue RowsLine = TextConst(Rows);
const TextValue ColumnsLine = TextConst(Columns);
const TextValue BandsLine = TextConst("nbands 1");
const TextValue Bits32Line = TextConst(Bits32);
const TextValue Bits16Line = TextConst(Bits16);
const TextValue ByteOrderLine = TextConst("byteorder I");
const TextValue LayoutLine = TextConst("layout bil");
const TextValue XLabel = TextConst("ulxmap");
const TextValue YLabel = TextConst("ulymap");
const TextValue LongitudePicture = TextConst("####.########");
const TextValue LatitudePicture = TextConst("###.########");
// 0.2 seconds of arc in degrees, 0.2 / 3600: the 2250 columns span 0.125 degree and the 1500 rows
// a twelfth. No assertion ties these two lines to the grid's size.
const TextValue XDimLine = TextConst("xdim 0.00005555555556");
const TextValue YDimLine = TextConst("ydim 0.00005555555556");
const TextValue SkipLine = TextConst("skipbytes 0");

// Half a cell, 0.1 seconds: the map point is the north-west cell's centre.
constexpr double HalfCell = 2.777777778e-05;

const int32_t OutputCloseList[] = {1, OutputChannel};  // a count, then the channels

}  // namespace

void WriteHeader() {
  Statement(LnHeaderOpen);
  RtStrPushVar(&Conversion.FirstLevelMesh);
  RtStrPushVar(&Conversion.SecondLevelMesh);
  RtStrConcat();
  RtStrPushConst(&HeaderSuffix);
  RtStrConcat();
  RtOpen(OmTextOutput, ShRead, OutputChannel, NoRecordLength, 0);

  PrintTextLine(LnHeaderRows, OutputChannel, RowsLine);
  PrintTextLine(LnHeaderColumns, OutputChannel, ColumnsLine);
  PrintTextLine(LnHeaderBands, OutputChannel, BandsLine);
  Statement(LnHeaderBitsTest);
  // Both integer encodings put the 16-bit CellCode, so one line serves them.
  if (OutputEncoding() == Encoding::kFloatMetres) {
    PrintTextLine(LnHeaderBits32, OutputChannel, Bits32Line);
  } else {
    Statement(LnHeaderBitsElse);
    PrintTextLine(LnHeaderBits16, OutputChannel, Bits16Line);
  }
  Statement(LnHeaderBitsEndIf);
  PrintTextLine(LnHeaderByteOrder, OutputChannel, ByteOrderLine);
  PrintTextLine(LnHeaderLayout, OutputChannel, LayoutLine);

  // The label, then the number in the picture's field, whose first position
  // is the blank between them.
  Statement(LnHeaderMapX);
  RtPrintBegin(OutputChannel);
  RtStrPushConst(&XLabel);
  {
    // The origin is the grid's west edge, so the centre lies half a cell further east: 139.625
    // prints as 139.62502778.
    const long double longitude = Checked(static_cast<long double>(Conversion.OriginLongitude) + HalfCell);
    RtStrPushConst(&LongitudePicture);
    RtFormatUsing(longitude);
  }
  RtStrConcat();
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();
  Statement(LnHeaderMapY);
  RtPrintBegin(OutputChannel);
  RtStrPushConst(&YLabel);
  {
    // The origin is the north edge, so the centre lies half a cell south and the half is
    // subtracted.
    const long double latitude = Checked(static_cast<long double>(Conversion.OriginLatitude) - HalfCell);
    RtStrPushConst(&LatitudePicture);
    RtFormatUsing(latitude);
  }
  RtStrConcat();
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();

  PrintTextLine(LnHeaderXDim, OutputChannel, XDimLine);
  PrintTextLine(LnHeaderYDim, OutputChannel, YDimLine);
  PrintTextLine(LnHeaderSkip, OutputChannel, SkipLine);

  Statement(LnHeaderClose);
  RtClose(OutputCloseList);
}
