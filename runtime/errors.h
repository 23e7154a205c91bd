// Runtime errors: the report, the key wait, the records, the translation of
// failed system calls, the crash handler.
#pragma once

#include <cstdint>
#include <string>

#include "platform/crash.h"
#include "runtime/rt_types.h"

// Texts the crash handler writes, rendered while the program runs: the
// handler converts nothing itself.
struct CrashTexts {
  CrashText head;      // the box's title, ": " and the message up to the name
  CrashText name;      // the current module's name, output character set
  CrashText lineTail;  // after the line number
  CrashText nameData;  // the same name as XMODL's data
  CrashText modeData;
  CrashText versionData;
};

struct ErrorState {
  uint16_t number;
  uint16_t line;
  const ModuleRecord* module;
  uint32_t location;
  uint32_t waitDepth;
  bool waiting;  // cleared by a double click in the console
  // An error trap for the runtime's own tests: when set, RtRaise records the
  // error, discards the TextStack and calls it instead of reporting. It must
  // not return (it throws). The program itself never sets one. The trap takes
  // the error as handled: the ending flag is clear again when it is called.
  void (*trap)(uint16_t number, uint32_t location);
  CrashTexts crash;
};

// The key wait shared by error reports and the interruption.
void WaitForKey(bool interrupted);
// Message text of an error number from the message library; false: none.
bool MessageLookup(uint16_t number, char* buffer, uint32_t size);
// Where MessageLookup looks first: the folder the ENV key names (machine
// hive first) and the library's file name; false when no hive names one.
bool MessageLibraryPlace(std::string* folder, std::string* file);
void InstallFatalExceptionFilter();
void RemoveFatalExceptionFilter();
// Runs in the signal handler: the message on standard error, the CrashRecord.
void FatalExceptionFilter(const CrashException* exception);
// Renders the module's name for the crash handler (RtSetModule calls it).
void CrashNoteModule(const ModuleRecord* module);
// The help viewer is asked to close the runtime's help file (after a key
// wait), or to show the topic of the last error (the console's help
// request). There is no viewer here: these find the file as the runtime
// always has and stop there. HelpRequest gives the topic it would show, 0
// for none.
void HelpClose();
uint32_t HelpRequest();
