// The tile passes' loop turns run several at once: the turns that the
// statement-by-statement form would finish without a pump, an error, a
// growth of the text store or a line read off its marked way. Each leaves
// the state those statements would leave; the pass then runs the next turn
// plainly, so a turn that can stop, raise or move anything is always the
// plain one.
#pragma once

#include <cstdint>

// Turns of the start-point pass (LnStartEndTest to LnStartLoop) over lines
// without the start marker. Gives the number of turns taken.
uint32_t StartPointTurnsFused();
// Turns of the elevation pass (LnValuesEndTest to LnValuesLoop): lines
// without "<alti>", and elevation lines whose value text is a plain
// decimal. Gives the number of turns taken.
uint32_t ElevationTurnsFused();
