// What every statement of the conversion starts with, and the check that
// follows every real step. Inline so the raster loop pays no call for them.
#pragma once

#include <cstdint>

#include "conversion/statements.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

// The statement boundary: the poll first, so an interruption noticed there
// still cites the previous statement.
inline void Statement(Line line) {
  RtPoll();
  RtSetLine(line);
}

// One real step done, its flags tested, and nothing of the next step moved
// in front of the test. The check is handed the result: a finite one
// proves the step raised nothing.
inline long double Checked(long double x) { return RtSeal(RtCheckReal(RtSeal(x))); }

// A print statement of one constant text ended by the end-of-line
// separator: a line of the console's dialogue, or of the header file.
inline void PrintTextLine(Line line, int32_t channel, const TextValue& text) {
  Statement(line);
  RtPrintBegin(channel);
  RtStrPushConst(&text);
  RtPrintItem(PsEndOfLine);
  RtPrintEnd();
}
