// The tools' progress bar on a terminal: a line of words after a bar,
// fitted to the terminal's width, so that a redraw never wraps and leaves
// a line behind.
#pragma once

#include <string>
#include <vector>

namespace bar {

// A piece of the line after the bar. Pieces are dropped whole when the
// line does not fit, the highest `drop` first; a piece of drop 0 stays.
struct Piece {
  std::string text;
  int drop = 0;
};

// The width of the terminal on descriptor fd, read afresh (it may have been
// resized since the last line); when it tells none, so wide that nothing
// is cut.
int TerminalColumns(int fd);

// "\r", an erase to the line's end, then the bar of `fraction` (0 to 1)
// and the pieces, in no more than columns - 1 columns (the last would make
// some terminals wrap): the bar shrinks from 30 cells to 10 before a piece
// goes, and goes itself only when the pieces that stay need its room.
std::string Fitted(double fraction, const std::vector<Piece>& pieces, int columns);

}  // namespace bar
