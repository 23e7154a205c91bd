// The cells of a grid row run several at once, in the grid fill and in the
// raster writer: as many whole cells as the poll gate covers, with nothing
// on the way that can fail (the array is there, the subscripts in range,
// room in the put buffer, every code within 16 bits). Each call leaves J at
// the next cell and the state as the plain statements leave it; that cell,
// and any cell that could pump or raise, runs plainly.
#pragma once

#include <cstdint>

// The fill's statements LnFillCell and LnFillCellNext for cells J on of
// row I. Gives the number of cells done.
uint32_t FillCellsFused();
// The rest of the fill in a walk of its statements, from the start of row
// I (J = 1) to the end of the last row, in the grid's memory order: a
// column's run of rows at a time. Leaves I and J past the last, as the
// plain loops do; false, with nothing done, where it cannot.
bool FillRowsFused();
// The raster writer's statements LnFloatTest to LnBodyCellNext for cells J
// on of row I, in the run's output mode. Gives the number of cells done.
uint32_t RasterCellsFused();
