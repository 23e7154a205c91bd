/*
 * Runs the whole conversion once: it asks for the encoding, makes the arrays, fills the grid with
 * the no-data value, reads the tiles into it and writes the outputs. The steps pass their results
 * on through one global state, not through arguments. The fill has to come before the tiles, or it
 * would wipe their values, and the raster after them, as it needs both the grid and the mesh codes
 * they leave. Both ways out go through the runtime's end call, so the routine does not return.
 */
#include "conversion/run.h"

#include "conversion/diagnosis.h"
#include "conversion/grid_fused.h"
#include "conversion/header.h"
#include "conversion/raster.h"
#include "conversion/state.h"
#include "conversion/statement.h"
#include "conversion/tiles.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

RunState Conversion;

namespace {

const ModuleRecord VelmoraModule{&Conversion, 7, "Velmora"};

// 出力形式
const TextValue DialogueTitle = TextConst("\x8f\x6f\x97\xcd\x8c\x60\x8e\xae");
// 浮動小数　：１　　（オリジナルは単位ｍで，少数以下２桁有ります）
const TextValue DialogueChoice1 = TextConst(
    "\x95\x82\x93\xae\x8f\xac\x90\x94\x81\x40\x81\x46\x82\x50\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8a\x83\x57\x83\x69\x83\x8b\x82\xcd\x92\x50\x88\xca\x82\x8d\x82\xc5\x81\x43\x8f\xad"
    "\x90\x94\x88\xc8\x89\xba\x82\x51\x8c\x85\x97\x4c\x82\xe8\x82\xdc\x82\xb7\x81\x6a");
// １０cm単位：２　　（オリジナルから１桁落ちます．16ビット型）
const TextValue DialogueChoice2 = TextConst(
    "\x82\x50\x82\x4f\x63\x6d\x92\x50\x88\xca\x81\x46\x82\x51\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8a\x83\x57\x83\x69\x83\x8b\x82\xa9\x82\xe7\x82\x50\x8c\x85\x97\x8e\x82\xbf\x82\xdc"
    "\x82\xb7\x81\x44\x31\x36\x83\x72\x83\x62\x83\x67\x8c\x5e\x81\x6a");
// １ｍ単位　：３　　（オリジナルから２桁落ちます．16ビット型）
const TextValue DialogueChoice3 = TextConst(
    "\x82\x50\x82\x8d\x92\x50\x88\xca\x81\x40\x81\x46\x82\x52\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8a\x83\x57\x83\x69\x83\x8b\x82\xa9\x82\xe7\x82\x51\x8c\x85\x97\x8e\x82\xbf\x82\xdc"
    "\x82\xb7\x81\x44\x31\x36\x83\x72\x83\x62\x83\x67\x8c\x5e\x81\x6a");
const TextValue ChoicePrompt = TextConst(" 1 or 2 or 3 ");

}  // namespace

void RunConversion() {
  RtSetModule(&VelmoraModule);

  PrintTextLine(LnShowTitle, ConsoleChannel, DialogueTitle);
  PrintTextLine(LnShowChoice1, ConsoleChannel, DialogueChoice1);
  PrintTextLine(LnShowChoice2, ConsoleChannel, DialogueChoice2);
  PrintTextLine(LnShowChoice3, ConsoleChannel, DialogueChoice3);

  Statement(LnAskEncoding);
  RtStrPushConst(&ChoicePrompt);
  RtInputPrompt(ConsoleChannel, PkTextAndQuestion);
  // The answer goes straight into OutputMode, and OutputEncoding() decodes it from there at each
  // use.
  const InputVar answer[1] = {{&Conversion.OutputMode, EtInt16}};
  RtInput(1, answer);

  // Anything but 1, 2 or 3 leaves before an array is made or a file touched.
  Statement(LnLeaveUnlessChoice);
  if (OutputEncoding() == Encoding::kUnknown) RtEnd(0);

  Statement(LnDimTileNames);
  // Subscripts run from 0 to 100 and the list starts at 1, so there is room for 100 tile names.
  const DimRequest names = TileNamesDim();
  RtDim(&names);
  Statement(LnDimGrid);
  const DimRequest grid = ElevationGridDim();
  RtDim(&grid);

  // Cells no tile covers keep the no-data value.
  Statement(LnFillRowsFor);
  Conversion.I = 1;
  do {
    Statement(LnFillCellsFor);
    Conversion.J = 1;
    // This break leaves the row loop itself, so a true result has to mean that no row is left to
    // fill; the break in the cell loop below ends a single row.
    if (!RtPlainSteps() && FillRowsFused()) break;
    do {
      if (!RtPlainSteps() && FillCellsFused() && Conversion.J > GridColumns) break;
      Statement(LnFillCell);
      *GridCell(Conversion.I, Conversion.J) = NoDataValue;
      Statement(LnFillCellNext);
      RtForStep(&Conversion.J, &StepOne);
    } while (Conversion.J <= GridColumns);
    Statement(LnFillRowNext);
    RtForStep(&Conversion.I, &StepOne);
  } while (Conversion.I <= GridRows);

  ListTiles();

  // The bound is taken once; with no tile the body still runs once.
  Statement(LnTilesFor);
  Conversion.I = 1;
  const int16_t lastTile = Conversion.TileCount;
  do {
    NoteTileBegin();
    // Comes first because ReadElevations places its first value from StartRow and StartColumn.
    ReadStartPoint();
    ReadElevations();
    NoteTileEnd();
    Statement(LnTilesNext);
    RtForStep(&Conversion.I, &StepOne);
  } while (Conversion.I <= lastTile);

  WriteRaster();
  WriteHeader();
  NoteRunEnd();

  Statement(LnEnd);
  RtEnd(0);
}
