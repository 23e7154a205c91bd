// The run's two arrays as statements 13 and 14 make them, for tests and
// fuzzers that drive the tile passes without the dialogue before them.
#pragma once

#include <cstdint>

#include "conversion/state.h"
#include "runtime/rt.h"

// columnBound: a fuzzer may make the grid narrower, so a run stays quick.
inline void DimRunArrays(uint32_t columnBound = GridColumnBound) {
  const DimRequest names{EtText,          1, TextElementSize, &Conversion.TileNames, &Conversion.TileNamesShape,
                         {TileNamesBound}};
  RtDim(&names);
  const DimRequest grid{EtSingle,
                        2,
                        SingleElementSize,
                        &Conversion.ElevationGrid,
                        &Conversion.ElevationGridShape,
                        {GridRowBound, columnBound}};
  RtDim(&grid);
}
