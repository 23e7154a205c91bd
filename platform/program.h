// The process around the runtime: its executable, the clock, the message box.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The full path of the executable that exePath ("/proc/self/exe") names, or
// exePath itself when it is not a link.
std::string ProgramPath(const char* exePath);

struct LocalTime {
  int year;
  int month;  // 1 to 12
  int day;
  int hour;
  int minute;
  int second;
};
bool ProgramLocalTime(LocalTime* now);

bool ProgramFileExists(const char* path);

// Whether the environment asks for the statement-by-statement form of the
// conversion's loops (VELMORA_STEPS=plain), the reference for tests.
bool ProgramPlainStepsAsked();

// Writes all n bytes to fd, going on after interruptions and short writes,
// and waiting while a descriptor that does not block is full. False when fd
// refuses a write. Async-signal-safe: the crash handler writes with it too.
bool ProgramWriteAll(int fd, const char* p, size_t n);

// A message box is one line on standard error: the title, ": ", the text
// (code page 932, its line ends folded to blanks), in the output set.
void ProgramMessageBox(std::string_view title, std::string_view text);
