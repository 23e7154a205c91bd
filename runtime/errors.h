// Runtime errors: the report, the key wait, the records, the translation of
// failed system calls, the crash handler.
#pragma once

#include <cstdint>

#include "runtime/rt.h"

struct ErrorState {
  uint16_t number;
  uint16_t line;
  const ModuleRecord* module;
  uint32_t location;
  uint32_t waitDepth;
  bool waiting;  // cleared by a double click in the console
  // An error trap for the runtime's own tests: when set, RtRaise records the
  // error, discards the TextStack and calls it instead of reporting. It must
  // not return (it throws). The program itself never sets one.
  void (*trap)(uint16_t number, uint32_t location);
};

// The key wait shared by error reports and the interruption.
void WaitForKey(bool interrupted);
// Message text of an error number from the message library; false: none.
bool MessageLookup(uint16_t number, char* buffer, uint32_t size);
void InstallFatalExceptionFilter();
void RemoveFatalExceptionFilter();
