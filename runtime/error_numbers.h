// The runtime's error numbers: what RtRaise is given, what a report shows
// and the record keeps. The message library holds their texts.
#pragma once

#include <cstdint>

enum ErrorNumber : uint16_t {
  ErInvalidArgument = 5,  // also system codes 1 and 87
  ErOverflow = 6,
  ErOutOfMemory = 7,
  ErSubscriptOutOfRange = 9,
  ErArrayDeclaredTwice = 10,
  ErDivisionByZero = 11,
  ErWrongType = 13,
  ErTextTooLong = 15,
  ErTextsNestedTooDeeply = 16,  // the text operand stack is full
  ErDeviceFault = 27,           // no more precise number; the console takes no output
  ErNotSupported = 28,
  ErBadChannelNumber = 50,
  ErWrongFileKind = 51,
  ErChannelOpen = 52,
  ErReadPastEnd = 54,
  ErBadFileName = 55,
  ErChannelNotOpen = 57,
  ErDriveLocked = 59,
  ErDeviceUnavailable = 60,
  ErNameTooLong = 61,
  ErFileNotFound = 63,
  ErFileExists = 64,
  ErTooManyFiles = 66,
  ErDiskFull = 67,  // also a write fault, no more files
  ErBadMedium = 71,
  ErDeviceNotReady = 72,
  ErWriteProtected = 73,
  ErAccessDenied = 75,
  ErTextStoreFull = 82,
  ErWorkAreaFull = 89,
  ErInterruption = 98,  // never reported as an error
  ErNoConsole = 1000,
  ErNotTheConsole = 1002,
  ErNotATextConsole = 1006,
};
