// The process around the runtime: its executable, the clock, the message box.
#pragma once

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

// A message box is one line on standard error: the title, ": ", the text
// (code page 932, its line ends folded to blanks), in the output set.
void ProgramMessageBox(std::string_view title, std::string_view text);
