// The program frame: start-up, the statement poll, the end sequence, arrays.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/rt_types.h"

struct ArrayEntry {
  uint32_t frame;  // 0: the main level, the only one this program has
  ArrayDescriptor* descriptor;
  size_t bytes;  // of its storage, as asked for
};

struct FrameState {
  char programName[261];
  const ModuleRecord* currentModule;
  const ModuleRecord* mainModule;
  uint16_t currentLine;
  // The gate and the countdown in one word, so that a statement takes both
  // down in one step, and from one call to the next the word stays in a
  // register.
  union {
    struct {
      // What RtPoll tests: the countdown while no interruption is pending,
      // 0 while one is and before the first poll. Only the poll makes it
      // nonzero; whatever sets the pending flag makes it 0.
      uint32_t pollGate;
      uint32_t pollCountdown;
    };
    uint64_t pollWord;
  };
  uint32_t pollInterval;
  // The conversion's loops run statement by statement, without the fused
  // steps of runtime/lines_fused.h: the reference the fused form is tested
  // against. Asked for at start-up (ProgramPlainStepsAsked).
  bool plainSteps;
  bool interruptionEnabled;
  bool interruptionPending;  // set through FrameNoteInterruption only
  uint16_t exitCode;
  bool ending;
  int exitStatus;                  // what the process exits with (see EndRun)
  int closedBy;                    // the signal that ended the run while a file was written, or 0
  uint8_t endStep;                 // the last step of EndRun begun, 0 before it starts
  std::vector<ArrayEntry> arrays;  // the ArrayRegistry
  // What RtElem hands back when its error is ignored (only while ending).
  alignas(16) uint8_t scratchElement[16];
};

// A run ended by a signal exits with this plus the signal's number.
constexpr int kSignalExitBase = 128;

// The statement poll when RtPoll (runtime/rt_inline.h) found a gate of 0: word
// is gate and countdown as they were before its step. Counts down or pumps,
// acts on a pending interruption, and leaves gate and countdown exact.
void FramePoll(uint64_t word);
// FramePoll in two halves, for a caller that owes the state something only
// when the poll has work: the quiet half steps the countdown or finds the
// pump idle and no interruption pending (true, the word set); when it says
// false nothing is done yet, and the busy half is the rest of that poll.
// The quiet half is inline in runtime/rt_inline.h, beside RtPoll.
inline bool FramePollQuiet(uint64_t word);
void FramePollBusy(uint64_t word);
// The end sequence. Never returns to the operation that started it.
[[noreturn]] void EndRun();
// The interruption (Ctrl+C, Ctrl+X): report, key wait, end of run. Returns
// only when the interruption is not enabled.
void FrameInterrupt();
// The program name of an executable's path: its last part without the
// extension, at most 260 bytes, into out (261 bytes with the NUL).
void FrameProgramName(std::string_view path, char* out);

// The address of an element of an array that exists: the subscripts, last
// one first, are checked against the counts and folded row by row. A
// subscript out of range gives fault(FsLast) or fault(FsOther) instead.
enum FrameSubscript { FsLast, FsOther };
template <typename Fault>
[[gnu::always_inline]] inline void* FrameElementAt(const ElementRequest* r, const ArrayDescriptor* d, Fault fault) {
  const uint32_t* counts = d->shape->counts;
  uint32_t n = r->dimCount - 1u;
  auto last = static_cast<uint32_t>(r->subscripts[n]);
  if (last >= counts[n]) [[unlikely]]
    return fault(FsLast);
  size_t index = last;
  while (n-- > 0) {
    auto s = static_cast<uint32_t>(r->subscripts[n]);
    if (s >= counts[n]) [[unlikely]]
      return fault(FsOther);
    index = index * counts[n] + s;
  }
  return static_cast<uint8_t*>(d->storage) + index * r->elementSize;
}

// The whole of RtElem, for what its inline way leaves: an array not made
// yet, a subscript out of range. A request of one or two subscripts comes
// in registers.
void* FrameElemFull(const ElementRequest* request);
[[gnu::cold]] void* FrameElemShort(uint8_t type, uint8_t dimCount, uint32_t elementSize, ArrayDescriptor* descriptor,
                                   ArrayShape* shape, int32_t first, int32_t second);
// Raises the counter overflow of RtForStep.
void FrameStepOverflow();
