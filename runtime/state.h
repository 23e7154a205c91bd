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
  RealState real;
  ChannelsState channels;
  SearchState search;
  ConsoleState console;
};

extern RuntimeState Runtime;

// ---------------------------------------------------------------- statements

// The statement boundary. Ten polls out of eleven are the countdown and the
// flag test, here; the pump and the interruption are FramePoll's.
[[gnu::always_inline]] inline void RtPoll() {
  FrameState& f = Runtime.frame;
  if (f.pollCountdown != 0 && !f.interruptionPending) [[likely]] {
    --f.pollCountdown;
    return;
  }
  FramePoll();
}

[[gnu::always_inline]] inline void RtSetLine(uint16_t line) { Runtime.frame.currentLine = line; }
