#include "conversion/raster.h"

#include <cstdint>
#include <string_view>

#include "conversion/encoding.h"
#include "conversion/grid_fused.h"
#include "conversion/state.h"
#include "conversion/statement.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

// 標高データの出力
const TextValue OutputTitle = TextConst("\x95\x57\x8d\x82\x83\x66\x81\x5b\x83\x5e\x82\xcc\x8f\x6f\x97\xcd");
// _H.bil ファイル出力中: the body's suffix, then words.
constexpr char Progress[] = "\x5f\x48\x2e\x62\x69\x6c\x20\x83\x74\x83\x40\x83\x43\x83\x8b\x8f\x6f\x97\xcd\x92\x86";
// The suffix is spelled out again in the bytes above, so a change to BodyFileSuffix alone stops
// the build here.
static_assert(std::string_view(Progress).starts_with(BodyFileSuffix));
const TextValue OutputProgress = TextConst(Progress);
const TextValue BodySuffix = TextConst(BodyFileSuffix);

const int32_t OutputCloseList[] = {1, OutputChannel};  // a count, then the channels

// A cell still at the no-data value keeps it in the integer encodings.
bool IsNoData(const float* cell) { return *cell == static_cast<float>(NoDataValue); }

}  // namespace

void WriteRaster() {
  Statement(LnShowOutputTitle);
  RtPrintBegin(ConsoleChannel);
  RtStrPushConst(&OutputTitle);
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();

  Statement(LnShowOutputName);
  RtPrintBegin(ConsoleChannel);
  RtStrPushVar(&Conversion.FirstLevelMesh);
  RtStrPushVar(&Conversion.SecondLevelMesh);
  RtStrConcat();
  RtStrPushConst(&OutputProgress);
  RtStrConcat();
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();

  Statement(LnBodyOpen);
  RtStrPushVar(&Conversion.FirstLevelMesh);
  RtStrPushVar(&Conversion.SecondLevelMesh);
  RtStrConcat();
  RtStrPushConst(&BodySuffix);
  RtStrConcat();
  RtOpen(OmBinaryOutput, ShReadWrite, OutputChannel, NoRecordLength, 0);

  // Row-major from the north-west corner, one put per cell.
  Statement(LnBodyRowsFor);
  Conversion.I = 1;
  do {
    Statement(LnBodyCellsFor);
    Conversion.J = 1;
    do {
      // The fused run may end inside the row, and cell J then runs plainly below. Only when it has
      // carried J to 2251 is the row done; the break then skips the cell and its step, which would
      // otherwise address a column past the row.
      if (!RtPlainSteps() && RasterCellsFused() && Conversion.J > GridColumns) break;
      Statement(LnFloatTest);
      if (OutputEncoding() == Encoding::kFloatMetres) {
        Statement(LnFloatPut);
        RtPut(OutputChannel, SingleElementSize, GridCell(Conversion.I, Conversion.J));
      }
      Statement(LnFloatEnd);

      // The three encoding tests are separate statements, not a chain, so a float cell still
      // passes this test and the metres one. That is the path kBodyCellLoop lists for kFloatCell;
      // a change of order here has to be made there too.
      Statement(LnTenthsTest);
      if (OutputEncoding() == Encoding::kDecimetres) {
        Statement(LnTenthsNoDataTest);
        if (IsNoData(GridCell(Conversion.I, Conversion.J))) {
          Statement(LnTenthsNoData);
          Conversion.CellCode = NoDataValue;
        } else {
          Statement(LnTenthsElse);
          Statement(LnTenthsCode);
          // Noted before the arithmetic, so that a conversion that overflows finds its own cell in
          // the notes and not the one before.
          Conversion.Notes.rasterValue = *GridCell(Conversion.I, Conversion.J);
          const long double tenths = Checked(static_cast<long double>(*GridCell(Conversion.I, Conversion.J)) *
                                             EncodingUnitsPerMetre(Encoding::kDecimetres));
          // Adding a half before RtInt rounds to the nearest tenth: 12.36 metres gives 123.6, then
          // 124.1, then 124. The 16-bit code ends at 32767, which is 3276.7 metres.
          const long double halfUp = Checked(tenths + 0.5L);
          Conversion.CellCode = RtToInt16(Checked(RtInt(halfUp)));
        }
        Statement(LnTenthsEndIf);
        Statement(LnTenthsPut);
        RtPut(OutputChannel, sizeof Conversion.CellCode, &Conversion.CellCode);
      }
      Statement(LnTenthsEnd);

      Statement(LnMetresTest);
      if (OutputEncoding() == Encoding::kMetres) {
        Statement(LnMetresNoDataTest);
        if (IsNoData(GridCell(Conversion.I, Conversion.J))) {
          Statement(LnMetresNoData);
          Conversion.CellCode = NoDataValue;
        } else {
          Statement(LnMetresElse);
          Statement(LnMetresCode);
          Conversion.Notes.rasterValue = *GridCell(Conversion.I, Conversion.J);
          // The same rounding in whole metres: 12.5 becomes 13, 12.4 becomes 12.
          const long double halfUp = Checked(static_cast<long double>(*GridCell(Conversion.I, Conversion.J)) + 0.5L);
          Conversion.CellCode = RtToInt16(Checked(RtInt(halfUp)));
        }
        Statement(LnMetresEndIf);
        Statement(LnMetresPut);
        RtPut(OutputChannel, sizeof Conversion.CellCode, &Conversion.CellCode);
      }
      Statement(LnMetresEnd);

      Statement(LnBodyCellNext);
      RtForStep(&Conversion.J, &StepOne);
    } while (Conversion.J <= GridColumns);
    Statement(LnBodyRowNext);
    RtForStep(&Conversion.I, &StepOne);
  } while (Conversion.I <= GridRows);

  Statement(LnBodyClose);
  RtClose(OutputCloseList);
}
