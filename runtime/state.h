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

// The statement boundary: one test of the gate and one step of gate and
// countdown together. A gate of 0 (the countdown run out, or an
// interruption pending) sends the word as it was to FramePoll. Either way
// the word is stored before anything is called, so a statement's store of it
// is dead whichever way the next statement goes: only the last statement
// before a call makes it reach memory.
constexpr uint64_t kPollStep = (uint64_t{1} << 32) | 1;  // gate and countdown
[[gnu::always_inline]] inline void RtPoll() {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  if (static_cast<uint32_t>(word) != 0) [[likely]] {
    f.pollWord = word - kPollStep;
    return;
  }
  f.pollWord = 0;  // FramePoll sets it right before anything looks
  FramePoll(word);
}

[[gnu::always_inline]] inline void RtSetLine(uint16_t line) { Runtime.frame.currentLine = line; }

inline bool FramePollQuiet(uint64_t word) {
  FrameState& f = Runtime.frame;
  auto countdown = static_cast<uint32_t>(word >> 32);
  const bool pump = countdown == 0;
  countdown = pump ? f.pollInterval : countdown - 1;
  if ((pump && !ConsolePumpIdle()) || f.interruptionPending) [[unlikely]]
    return false;
  // One store of the whole word: the statement after reads it whole.
  f.pollWord = (uint64_t{countdown} << 32) | countdown;
  return true;
}

// The console's interruption request: the gate drops to 0, so the next
// poll, whichever it is, goes the whole way and sees the flag.
inline void FrameNoteInterruption() {
  Runtime.frame.interruptionPending = true;
  Runtime.frame.pollGate = 0;
}
