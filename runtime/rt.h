// The runtime's common declarations: the text descriptor, the element type
// codes, the records the conversion hands to the runtime, and every Rt
// operation the conversion calls. One header so that the conversion sees the
// runtime as one interface; each operation is defined in the module named
// beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/rt_types.h"

// ---------------------------------------------------------------- operations

// frame: program frame, arrays, loop counters. RtPoll and RtSetLine run at
// every statement and touch the frame's state: they are inline in
// runtime/state.h, beside that state.
void RtSetModule(const ModuleRecord* module);
[[noreturn]] void RtEnd(uint16_t code);
void RtDim(const DimRequest* request);
void* RtElem(const ElementRequest* request);            // inline below
void RtForStep(int16_t* counter, const int16_t* step);  // inline below
// Start-up and the run: returns the process exit status.
int RtMain(const char* exePath, void (*routine)());

// errors
void RtRaise(uint16_t number, uint32_t location);  // returns only when ignored
uint16_t SystemErrorToRuntimeError();

// text; the pushes are inline in runtime/text_inline.h (below)
inline void RtStrPushConst(const TextValue* c);
inline void RtStrPushVar(TextValue* v);
void RtStrAssign(TextValue* v);
void RtStrConcat();
int32_t RtLen();
void RtLeft(int32_t n);
void RtRight(int32_t n);
void RtMid(int32_t start, int32_t count);
inline int32_t RtInstr(int32_t start);
long double RtVal();
TextValue* RtStrArg();
void RtArgRelease(uint16_t n);

// real
void RtCheckReal();                       // inline below
inline int16_t RtToInt16(long double x);  // inline below
inline int32_t RtToInt32(long double x);  // inline below
int16_t RtNarrow16(int32_t x);
long double RtInt(long double x);

// channels
void RtOpen(uint16_t mode, uint16_t sharing, int32_t channel, int32_t recordFlag, int32_t recordLength);
void RtClose(const int32_t* list);  // list[0] = count, then the channels

// channel reading and writing
inline int32_t RtEof(int32_t channel);  // in runtime/channelio.h (below)
void RtLineInput(int32_t channel, TextValue* target);
void RtPut(int32_t channel, int32_t count, const void* address);

// console (and print statements on any channel)
void RtPrintBegin(int32_t channel);
void RtPrintItem(int16_t separator);
void RtPrintEnd();
void RtInputPrompt(int32_t channel, int16_t kind);
void RtInput(uint32_t count, const InputVar* vars);

// search
void RtFindOpen(TextValue* pattern, int32_t slot);
void RtFindNext(int32_t slot);
int32_t RtFindEnd(int32_t slot);
void RtFindInfo(int32_t slot, int32_t field);
void RtFindClose(int32_t slot);

// picture
void RtFormatUsing(long double value);

// ---------------------------------------------------------------- inline paths

// Called for every cell of the grid: the in-bounds address is computed here,
// and everything else (an array not made yet, a subscript out of range) is
// the whole operation out of line. A request of one or two subscripts goes
// there in registers, so the usual path never builds it in memory.
void* FrameElemFull(const ElementRequest* request);
[[gnu::cold]] void* FrameElemShort(uint8_t type, uint8_t dimCount, uint32_t elementSize, ArrayDescriptor* descriptor,
                                   ArrayShape* shape, int32_t first, int32_t second);
[[gnu::always_inline]] inline void* FrameElemOut(const ElementRequest* r) {
  if (r->dimCount == 1 || r->dimCount == 2)
    return FrameElemShort(r->elementType, r->dimCount, r->elementSize, r->descriptor, r->shape, r->subscripts[0],
                          r->dimCount == 2 ? r->subscripts[1] : 0);
  return FrameElemFull(r);
}
[[gnu::always_inline]] inline void* RtElem(const ElementRequest* r) {
  const ArrayDescriptor* d = r->descriptor;
  if (!d->storage) [[unlikely]]
    return FrameElemOut(r);
  const uint32_t* counts = d->shape->counts;
  uint32_t n = r->dimCount - 1u;
  auto last = static_cast<uint32_t>(r->subscripts[n]);
  if (last >= counts[n]) [[unlikely]]
    return FrameElemOut(r);
  size_t index = last;
  while (n-- > 0) {
    auto s = static_cast<uint32_t>(r->subscripts[n]);
    if (s >= counts[n]) [[unlikely]]
      return FrameElemOut(r);
    index = index * counts[n] + s;
  }
  return static_cast<uint8_t*>(d->storage) + index * r->elementSize;
}

// Raises the counter overflow of RtForStep.
void FrameStepOverflow();
inline void RtForStep(int16_t* counter, const int16_t* step) {
  const int16_t old = *counter;
  const int16_t s = *step;
  const auto sum = static_cast<int16_t>(static_cast<uint16_t>(old) + static_cast<uint16_t>(s));
  if ((s > 0 && sum < old) || (s < 0 && sum > old)) [[unlikely]] {
    FrameStepOverflow();
    return;
  }
  *counter = sum;
}

// The real check runs after every real step: the flags are read here, and
// only when one that raises is set does the check go out of line to clear
// them all and raise.
void RealFlagsRaised(uint16_t statusWord, uint32_t mxcsr);
[[gnu::always_inline]] inline void RtCheckReal() {
  uint16_t sw;
  uint32_t csr;
  // MXCSR first: its store need not wait for the x87 step that fnstsw
  // waits for. sw stays early-clobbered, so csr's address is never formed
  // in %rax.
  asm volatile("stmxcsr %1\n\tfnstsw %%ax" : "=&a"(sw), "=m"(csr) : : "memory");
  if ((sw | csr) & 0x0D) [[unlikely]]  // invalid, zero-divide, overflow
    RealFlagsRaised(sw, csr);
}

// The check of a step whose result is at hand. Every exception is masked,
// so a step that raises invalid, zero-divide or overflow yields a NaN or an
// infinity; no operation of the runtime returns with one of those flags
// standing, and no check leaves one. A finite result therefore proves that
// there is nothing to read, and only a NaN or an infinity reads the flags,
// through the check above. The verification build reads them all the same
// and stops when a finite result stands beside one.
#ifdef VELMORA_SANITIZE
void RealVerifyNoneRaised();
#endif
[[gnu::always_inline]] inline void RealVerifyFinite() {
#ifdef VELMORA_SANITIZE
  RealVerifyNoneRaised();
#endif
}

// Finite when the exponent is not all ones. The 80-bit store of a copy
// raises nothing; a compare would set the denormal flag on a subnormal, and
// fxam needs fnstsw, the read this check saves. With gcc, st(7) is clobbered
// so that the copy always finds a free register; clang takes no such
// clobber, and there the compiler makes the copy (slower, and only the
// fuzzing build uses clang).
[[gnu::always_inline]] inline bool RealIsFinite(long double x) {
  struct {
    uint64_t significand;
    uint16_t signExponent;
  } bits;
#if defined(__clang__)
  __builtin_memcpy(&bits, &x, 10);
#else
  asm("fld %%st(0)\n\tfstpt %0" : "=m"(bits) : "t"(x) : "st(7)");
#endif
  return (bits.signExponent & 0x7FFF) != 0x7FFF;
}

// The check above, for a NaN or an infinity; gives the result back, so
// that a finite one need not be kept in memory across the call.
long double RealCheckNonFinite(long double result);
[[gnu::always_inline]] inline long double RtCheckReal(long double result) {
  if (!RealIsFinite(result)) [[unlikely]]
    return RealCheckNonFinite(result);
  RealVerifyFinite();
  return result;
}

// After a narrowing store: the stored single or double, by its bits.
void RealCheckStored();
[[gnu::always_inline]] inline void RtCheckReal(float stored) {
  uint32_t bits;
  __builtin_memcpy(&bits, &stored, sizeof bits);
  if ((bits & 0x7F800000u) == 0x7F800000u) [[unlikely]] {
    RealCheckStored();
    return;
  }
  RealVerifyFinite();
}
[[gnu::always_inline]] inline void RtCheckReal(double stored) {
  uint64_t bits;
  __builtin_memcpy(&bits, &stored, sizeof bits);
  if ((bits & 0x7FF0000000000000u) == 0x7FF0000000000000u) [[unlikely]] {
    RealCheckStored();
    return;
  }
  RealVerifyFinite();
}

// Reals become integers for every subscript and counter: a whole number in
// range (all the conversion passes) is taken here, anything else out of
// line, where the same steps run again and raise or round as they must.
int16_t RealToInt16Rest(long double x);
int32_t RealToInt32Rest(long double x);
// fistp in the rounding of the control word in force (the environment's,
// to nearest): a compiled cast would switch the control word to truncate.
// |x| must stay well inside 64 bits.
[[gnu::always_inline]] inline int64_t RealNearestInt(long double x) {
  int64_t i;
  asm volatile("fistpll %0" : "=m"(i) : "t"(x) : "st");  // never ahead of its range check
  return i;
}
[[gnu::always_inline]] inline int16_t RtToInt16(long double x) {
  // The NaN test is the quiet compare; the range compares come after it.
  if (x == x && x > -0x1p32L && x < 0x1p32L) [[likely]] {
    const int64_t i = RealNearestInt(x);
    if (i >= -32768 && i <= 32767) return static_cast<int16_t>(i);
  }
  return RealToInt16Rest(x);
}
[[gnu::always_inline]] inline int32_t RtToInt32(long double x) {
  if (x == x && x > -2147483649.0L && x < 2147483648.0L) [[likely]] {
    const int64_t i = RealNearestInt(x);
    if (static_cast<long double>(i) == x) return static_cast<int32_t>(i);
  }
  return RealToInt32Rest(x);
}

// The operations every tile line runs, inline where they are called: they
// need the runtime's state, which needs the declarations above.
#include "runtime/channelio.h"
#include "runtime/text_inline.h"
