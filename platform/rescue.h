// Giving the terminal back after a crash. The terminal face notes, when it
// opens, the terminal's settings from before raw mode and the bytes that
// leave its full screen (mouse reports, keypad mode, attributes, cursor,
// the alternate screen); the crash handler puts both back with
// async-signal-safe calls only, so that the shell after it is usable.
#pragma once

#include <cstddef>

// Saves the settings of the terminal on fd; false when fd is no terminal.
bool RescueSaveSettings(int fd);
// The bytes that leave the full screen, appended in the order given; what
// does not fit the fixed room is left out whole.
void RescueAddLeaving(const char* bytes);
// The face closed in order: there is nothing left to give back.
void RescueForget();
// In the crash handler: the settings restored (tcsetattr) and the leaving
// bytes written (write), if the face is open. Async-signal-safe.
void RescueTerminal();
