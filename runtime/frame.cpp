#include "runtime/frame.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/codepage.h"
#include "platform/memory.h"
#include "platform/program.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

// Thrown by EndRun, caught in RtMain: the resume point of the run.
struct FrameUnwind {};

constexpr char kNoWindow[] =  // ウィンドウをオープンできません
    "\x83"
    "E\x83"
    "B\x83\x93\x83h\x83"
    "E\x82\xF0\x83I\x81[\x83v\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";
constexpr char kNoMemory[] =  // メモリが足りません
    "\x83\x81\x83\x82\x83\x8A\x82\xAA\x91\xAB\x82\xE8\x82\xDC\x82\xB9\x82\xF1";

constexpr uint32_t kMaxUpperBound = 2147483646u;
constexpr uint64_t kMaxArrayBytes = 2147483647u;
constexpr uint32_t kImplicitUpperBound = 10;
// The registry's limit counts entries of a frame number and a reference.
constexpr uint64_t kRegistryEntryBytes = 8;

// The length of the character at s[i]: 2 for a lead byte and its trail.
size_t CharLength(std::string_view s, size_t i) {
  return (IsCp932Lead(static_cast<unsigned char>(s[i])) && i + 1 < s.size() &&
          IsCp932Trail(static_cast<unsigned char>(s[i + 1])))
             ? 2
             : 1;
}

void ResetRun() {
  FrameState& f = Runtime.frame;
  f.currentModule = nullptr;
  f.mainModule = nullptr;
  f.currentLine = 0;
  f.pollCountdown = 0;
  f.pollInterval = 10;
  f.interruptionEnabled = true;
  f.interruptionPending = false;
  f.pollGate = 0;
  f.exitCode = 0;
  f.ending = false;
  f.exitStatus = 0;
  f.closedBy = 0;
  f.endStep = 0;
  f.arrays.clear();
  ErrorState& e = Runtime.errors;
  e.number = 0;
  e.line = 0;
  e.module = nullptr;
  e.location = 0;
  e.waitDepth = 0;
  e.waiting = false;
}

int StartFailure(const char* text) {
  ProgramMessageBox(std::string(Runtime.frame.programName) + ".EXE", text);
  Runtime.frame.exitStatus = 1;
  return 1;
}

void ReleaseArrays() {
  FrameState& f = Runtime.frame;
  for (const ArrayEntry& a : f.arrays) {
    MemoryFreeBlock(a.descriptor->storage, a.bytes);
    a.descriptor->storage = nullptr;
  }
  std::vector<ArrayEntry>().swap(f.arrays);
}

// Makes the storage of an array that has none.
void ArrayCreate(uint8_t type, uint8_t dimCount, uint32_t elementSize, ArrayDescriptor* d, ArrayShape* shape,
                 const uint32_t* upperBounds) {
  FrameState& f = Runtime.frame;
  d->kind = 0;
  d->elementType = type;
  d->shape = shape;
  shape->dimCount = dimCount;
  for (uint8_t i = 0; i < dimCount; ++i) {
    if (upperBounds[i] > kMaxUpperBound) {
      RtRaise(ErInvalidArgument, 0x1003);
      return;
    }
    shape->counts[i] = upperBounds[i] + 1;
  }

  if ((f.arrays.size() + 1) * kRegistryEntryBytes > kMaxArrayBytes) {
    RtRaise(ErWorkAreaFull, 0xC802);
    return;
  }
  try {
    f.arrays.push_back(ArrayEntry{0, d, 0});
  } catch (const std::bad_alloc&) {
    RtRaise(ErOutOfMemory, f.arrays.capacity() == 0 ? 0xC801 : 0xC803);
    return;
  }

  uint64_t count = 1;
  uint32_t fault = 0;
  for (uint8_t i = 0; i < dimCount && fault == 0; ++i) {
    count *= shape->counts[i];
    if (count > UINT32_MAX) fault = 0xC701;
  }
  uint64_t bytes = count * elementSize;
  if (fault == 0 && bytes > UINT32_MAX) fault = 0xC702;
  if (fault == 0 && bytes > kMaxArrayBytes) fault = 0xC703;
  if (fault != 0) {
    f.arrays.pop_back();
    RtRaise(ErSubscriptOutOfRange, fault);
    return;
  }
  // Zero-filled: numbers start as 0, and a text element needs only its kind
  // (length 0, no bytes).
  const size_t asked = bytes != 0 ? bytes : 1;
  void* block = MemoryZeroedBlock(asked);
  if (!block) {
    f.arrays.pop_back();
    RtRaise(ErOutOfMemory, 0xC701);
    return;
  }
  if (type == EtText) {
    uint8_t* p = static_cast<uint8_t*>(block);
    for (uint64_t i = 0; i < count; ++i) p[i * elementSize] = TkVariable;
  }
  d->storage = block;
  f.arrays.back().bytes = asked;
}

// An array used before it is declared gets 11 elements in every dimension.
// This and the next are out of line, so that RtElem itself needs no frame.
[[gnu::noinline, gnu::cold]] void* ImplicitElement(const ElementRequest* r) {
  uint32_t bounds[kMaxDims];
  for (uint32_t& b : bounds) b = kImplicitUpperBound;
  ArrayCreate(r->elementType, r->dimCount, r->elementSize, r->descriptor, r->shape, bounds);
  return r->descriptor->storage ? RtElem(r) : Runtime.frame.scratchElement;
}

// What RtElem hands back when its error is ignored (only while ending).
[[gnu::noinline, gnu::cold]] void* SubscriptFault(uint32_t location) {
  RtRaise(ErSubscriptOutOfRange, location);
  return Runtime.frame.scratchElement;
}

}  // namespace

void FrameProgramName(std::string_view path, char* out) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); i += CharLength(path, i)) {
    char c = path[i];
    if (c == '/' || c == '\\' || c == ':') start = i + 1;
  }
  std::string_view name = path.substr(start);
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < name.size(); i += CharLength(name, i))
    if (name[i] == '.' && i > 0) dot = i;
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  size_t n = 0;
  while (n < name.size() && n + CharLength(name, n) <= 260) n += CharLength(name, n);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

int RtMain(const char* exePath, void (*routine)()) {
  FrameState& f = Runtime.frame;
  ResetRun();
  f.plainSteps = ProgramPlainStepsAsked();
  // No system dialogs for critical errors exist here: such failures already
  // reach the runtime as failed calls.
  FrameProgramName(ProgramPath(exePath), f.programName);
  if (!ConsoleRegister()) return StartFailure(kNoWindow);
  if (!ConsoleCreate()) return StartFailure(kNoMemory);
  InstallFatalExceptionFilter();
  try {
    RealEnvSet();
    routine();
    RtEnd(0);
  } catch (const FrameUnwind&) {
  }
  RemoveFatalExceptionFilter();
  return f.exitStatus;
}

RtEnding RtRunEnding() {
  const ErrorState& e = Runtime.errors;
  const FrameState& f = Runtime.frame;
  return {e.number, e.line, f.currentLine, f.exitStatus, f.closedBy};
}

void RtSetModule(const ModuleRecord* module) {
  Runtime.frame.mainModule = module;
  Runtime.frame.currentModule = module;
  CrashNoteModule(module);
}

namespace {

// An interruption pending at a poll: acted on when enabled.
void PollInterruption() {
  FrameState& f = Runtime.frame;
  if (!f.interruptionEnabled) return;
  f.interruptionPending = false;
  FrameInterrupt();
}

// The poll with something to do: the pump found an event or the quit
// request, or an interruption is pending. The countdown is already stepped.
[[gnu::noinline]] void PollBusy(uint32_t countdown, bool pump) {
  FrameState& f = Runtime.frame;
  f.pollCountdown = countdown;
  if (pump && !ConsolePump()) {
    // A window closed by a signal while a file is written leaves that file
    // cut short: a failure, which must not end as quietly as a closed
    // window does between files.
    const int sig = ConsoleClosedBySignal();
    if (sig != 0 && ChannelsWriting()) {
      f.closedBy = sig;
      f.exitStatus = kSignalExitBase + sig;
    }
    EndRun();
  }
  uint32_t gate = countdown;
  if (f.interruptionPending) {
    PollInterruption();
    // A flag the interruption cannot act on yet (it is not enabled) keeps
    // every poll on the long way, as it kept it before.
    if (f.interruptionPending) gate = 0;
  }
  f.pollWord = (uint64_t{countdown} << 32) | gate;
}

}  // namespace

void FramePollBusy(uint64_t word) {
  const auto countdown = static_cast<uint32_t>(word >> 32);
  const bool pump = countdown == 0;
  PollBusy(pump ? Runtime.frame.pollInterval : countdown - 1, pump);
}

void FramePoll(uint64_t word) {
  if (!FramePollQuiet(word)) [[unlikely]]
    FramePollBusy(word);
}

void FrameInterrupt() {
  FrameState& f = Runtime.frame;
  if (!f.interruptionEnabled) return;
  // While the report waits for its key the files hold every byte put, as
  // they do when an error is reported; a write that fails here is the put's
  // own failure and is reported as such.
  ChannelsFlush();
  f.exitStatus = 130;
  WaitForKey(true);
  EndRun();
}

void RtEnd(uint16_t code) {
  Runtime.frame.exitCode = code;
  Runtime.frame.exitStatus = code;
  EndRun();
}

void EndRun() {
  FrameState& f = Runtime.frame;
  // Each step runs once: when a step starts the sequence again (a quit seen
  // while the window closes, say), the inner call goes on with the next one.
  if (f.endStep < 1) {
    f.endStep = 1;
    ConsolePump();
  }
  if (f.endStep < 2) {
    f.endStep = 2;
    if (ConsoleExists()) {
      ConsoleClose();
      ConsolePump();
    }
  }
  if (f.endStep < 3) {
    f.endStep = 3;
    f.ending = true;
  }
  if (f.endStep < 4) {
    f.endStep = 4;
    ChannelsCloseAll();
  }
  if (f.endStep < 5) {
    f.endStep = 5;
    ReleaseArrays();
    TextFreeAll();
  }
  throw FrameUnwind{};
}

void RtDim(const DimRequest* r) {
  if (r->descriptor->storage) {
    RtRaise(ErArrayDeclaredTwice, 0x1002);
    return;
  }
  ArrayCreate(r->elementType, r->dimCount, r->elementSize, r->descriptor, r->shape, r->upperBounds);
}

void* FrameElemFull(const ElementRequest* r) {
  ArrayDescriptor* d = r->descriptor;
  if (!d->storage) [[unlikely]]
    return ImplicitElement(r);
  return FrameElementAt(r, d, [](FrameSubscript which) { return SubscriptFault(which == FsLast ? 0xBF02 : 0xBF03); });
}

void* FrameElemShort(uint8_t type, uint8_t dimCount, uint32_t elementSize, ArrayDescriptor* descriptor,
                     ArrayShape* shape, int32_t first, int32_t second) {
  const ElementRequest r{type, dimCount, elementSize, descriptor, shape, {first, second}};
  return FrameElemFull(&r);
}

void FrameStepOverflow() { RtRaise(ErOverflow, 0xE701); }
