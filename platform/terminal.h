// The terminal face: standard input and output are a terminal. The screen is
// drawn with the wide-character curses library, white on black at the top
// left, the terminal's cursor as the caret; keys come in raw.
#pragma once

#include "platform/consoleio.h"

bool TerminalOpen(const char* title);
void TerminalShow(const ScreenView& view);
// The next key if one is there, without waiting; looks at the terminal only
// now and then, so that it costs next to nothing between statements.
bool TerminalPoll(ConsoleEvent* e);
// Waits a short while for one event; false when none came.
bool TerminalWait(ConsoleEvent* e);
void TerminalResize();
void TerminalBeep();
void TerminalCaret(bool shown);
void TerminalClose(const ScreenView& view);
