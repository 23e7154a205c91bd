#include "conversion/header.h"

#include <cstdint>

#include "conversion/state.h"
#include "conversion/statement.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

const TextValue HeaderSuffix = TextConst("_H.hdr");
const TextValue RowsLine = TextConst("nrows 1500");
const TextValue ColumnsLine = TextConst("ncols 2250");
const TextValue BandsLine = TextConst("nbands 1");
const TextValue Bits32Line = TextConst("nbits 32");
const TextValue Bits16Line = TextConst("nbits 16");
const TextValue ByteOrderLine = TextConst("byteorder I");
const TextValue LayoutLine = TextConst("layout bil");
const TextValue XLabel = TextConst("ulxmap");
const TextValue YLabel = TextConst("ulymap");
const TextValue LongitudePicture = TextConst("####.########");
const TextValue LatitudePicture = TextConst("###.########");
const TextValue XDimLine = TextConst("xdim 0.00005555555556");
const TextValue YDimLine = TextConst("ydim 0.00005555555556");
const TextValue SkipLine = TextConst("skipbytes 0");

// Half a cell, 0.1 seconds: the map point is the north-west cell's centre.
constexpr double HalfCell = 2.777777778e-05;

const int32_t HeaderChannel[] = {1, 2};

}  // namespace

void WriteHeader() {
  Statement(143);
  RtStrPushVar(&Conversion.FirstLevelMesh);
  RtStrPushVar(&Conversion.SecondLevelMesh);
  RtStrConcat();
  RtStrPushConst(&HeaderSuffix);
  RtStrConcat();
  RtOpen(2, 1, 2, 0, 0);

  PrintTextLine(144, 2, RowsLine);
  PrintTextLine(145, 2, ColumnsLine);
  PrintTextLine(146, 2, BandsLine);
  Statement(147);
  if (Conversion.OutputMode == 1) {
    PrintTextLine(148, 2, Bits32Line);
  } else {
    Statement(149);
    PrintTextLine(150, 2, Bits16Line);
  }
  Statement(151);
  PrintTextLine(152, 2, ByteOrderLine);
  PrintTextLine(153, 2, LayoutLine);

  // The label, then the number in the picture's field, whose first position
  // is the blank between them.
  Statement(154);
  RtPrintBegin(2);
  RtStrPushConst(&XLabel);
  {
    const long double longitude = Checked(static_cast<long double>(Conversion.OriginLongitude) + HalfCell);
    RtStrPushConst(&LongitudePicture);
    RtFormatUsing(longitude);
  }
  RtStrConcat();
  RtPrintItem(0);
  RtPrintEnd();
  Statement(155);
  RtPrintBegin(2);
  RtStrPushConst(&YLabel);
  {
    const long double latitude = Checked(static_cast<long double>(Conversion.OriginLatitude) - HalfCell);
    RtStrPushConst(&LatitudePicture);
    RtFormatUsing(latitude);
  }
  RtStrConcat();
  RtPrintItem(0);
  RtPrintEnd();

  PrintTextLine(156, 2, XDimLine);
  PrintTextLine(157, 2, YDimLine);
  PrintTextLine(158, 2, SkipLine);

  Statement(159);
  RtClose(HeaderChannel);
}
