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

// The statement boundary. Ten polls out of eleven are one test and one
// decrement of the gate, here; the countdown follows it, so it stays exact.
// A gate of 0 (the countdown run out, or an interruption pending) sends the
// poll to FramePoll, which pumps and interrupts.
[[gnu::always_inline]] inline void RtPoll() {
  FrameState& f = Runtime.frame;
  const uint32_t gate = f.pollGate;
  if (gate == 0) [[unlikely]] {
    FramePoll();
    return;
  }
  f.pollGate = gate - 1;
  f.pollCountdown = gate - 1;
}

[[gnu::always_inline]] inline void RtSetLine(uint16_t line) { Runtime.frame.currentLine = line; }

// The console's interruption request: the next poll, whichever it is, goes
// the whole way and sees it.
inline void FrameNoteInterruption() {
  Runtime.frame.interruptionPending = true;
  Runtime.frame.pollGate = 0;
}
