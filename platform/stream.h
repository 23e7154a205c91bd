// The stream face: standard input and output are pipes or files. The screen
// is not drawn; what is written to it goes to standard output, and keys are
// the bytes of standard input, read only when a key is awaited.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/consoleio.h"

bool StreamOpen();
void StreamMirror(const uint8_t* bytes, size_t n);
// Waits a short while for one key; false when none came (signals are
// looked at between waits).
bool StreamWait(ConsoleEvent* e);
void StreamBeep();
void StreamClose();
