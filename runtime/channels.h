// File channels: the channel table, the file objects, open and close.
#pragma once

#include <cstdint>

#include "runtime/rt.h"

struct ChannelsState {
  int placeholder;
};

// Closes channels 1 to 255 as RtClose with a count of 0 does (end of run).
void ChannelsCloseAll();
// Hands every buffered byte of every channel to the platform, so the files
// hold all that was put before anyone looks (error report, end of run).
void ChannelsFlush();
