// The runtime's process-wide state, all of it, in one struct.
#pragma once

#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/frame.h"
#include "runtime/real.h"
#include "runtime/search.h"
#include "runtime/text.h"

struct RuntimeState {
  FrameState frame;
  ErrorState errors;
  TextState text;
  ChannelsState channels;
  SearchState search;
  ConsoleState console;
};

extern RuntimeState Runtime;

// The console's interruption request: the gate drops to 0, so the next
// poll, whichever it is, goes the whole way and sees the flag.
inline void FrameNoteInterruption() {
  Runtime.frame.interruptionPending = true;
  Runtime.frame.pollGate = 0;
}
