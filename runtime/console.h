// The console window. Besides the print and input operations of rt.h, the
// narrow interface the frame and the error report use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/rt.h"

struct ConsoleState {
  int placeholder;
};

bool ConsoleRegister();  // start-up: register the window class
bool ConsoleCreate();    // start-up: create and show the window
bool ConsoleExists();
bool ConsoleIsText();
void ConsoleWrite(const uint8_t* bytes, size_t n);
void ConsoleClearKeys();
bool ConsoleKeyWaiting();
// Dispatches every message that is waiting, without blocking. False when the
// quit request was taken.
bool ConsolePump();
// Waits for one message and dispatches it. False when it was the quit request.
bool ConsoleWaitMessage();
void ConsoleShowCaret(bool shown);
// Closes the window at the end of the run (posts the quit request).
void ConsoleClose();
