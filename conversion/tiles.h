// The tile list and the two passes over each tile.
#pragma once

// Fills TileNames from index 1 and sets TileCount.
void ListTiles();
// The tile at index I: its start point, if it has one.
void ReadStartPoint();
// The tile at index I: mesh codes, origin, and its values into the grid.
void ReadElevations();
