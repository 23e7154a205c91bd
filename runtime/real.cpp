// RealEnv and the conversions out of it. Reals are x87 extended values; the
// control and status words are read and written here directly, since they
// are processor state. Float and double stores compiled for SSE set MXCSR's
// flags instead, so a check reads both (as fetestexcept does).
#include "runtime/real.h"

#ifdef VELMORA_SANITIZE
#include <cstdio>
#include <cstdlib>

#include "platform/program.h"
#endif

#include "runtime/rt.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"

namespace {

constexpr uint16_t kControlWord = 0x037F;  // all masked, 64-bit precision, nearest
constexpr uint32_t kMxcsr = 0x1F80;        // all masked, nearest, no flush to zero
constexpr uint32_t kFlagBits = 0x3F;       // same bits in both units
constexpr uint32_t kInvalid = 0x01;
constexpr uint32_t kZeroDivide = 0x04;
constexpr uint32_t kOverflow = 0x08;
constexpr uint32_t kRaising = kInvalid | kZeroDivide | kOverflow;

bool IsNan(long double x) { return x != x; }

// Subtracted from the nearest integer: one when it lies above x.
const float kFloorSteps[2] = {0.0f, 1.0f};

}  // namespace

void RealEnvSet() {
  uint16_t cw = kControlWord;
  uint32_t csr = kMxcsr;
  asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(cw), "m"(csr) : "memory");
}

void RealFlagsRaised(uint16_t sw, uint32_t csr) {
  uint32_t flags = (sw | csr) & kFlagBits;
  if (flags == 0) return;
  // Underflow, denormal and inexact raise nothing, now or at any later
  // check, and nothing else reads them (the picture code clears before its
  // own steps): when they are all there is, they may stay. fnclex costs as
  // much as fifty real steps, and nearly every product of the conversion is
  // inexact.
  if ((flags & kRaising) == 0) return;
  // Clearing is slow (fnclex above all): only a unit that holds a flag is
  // cleared.
  if (sw & kFlagBits) asm volatile("fnclex" : : : "memory");
  if (csr & kFlagBits) {
    csr &= ~kFlagBits;
    asm volatile("ldmxcsr %0" : : "m"(csr) : "memory");
  }
  if (flags & kInvalid) {
    RtRaise(ErInvalidArgument, 0xE001);
  } else if (flags & kZeroDivide) {
    RtRaise(ErDivisionByZero, 0xE002);
  } else if (flags & kOverflow) {
    RtRaise(ErOverflow, 0xE003);
  }
}

// Out of line: NaNs and infinities are rare, and the read waits for the unit.
[[gnu::noinline, gnu::cold]] long double RealCheckNonFinite(long double result) {
  RtCheckReal();
  return result;
}
[[gnu::noinline, gnu::cold]] void RealCheckStored() { RtCheckReal(); }

#ifdef VELMORA_SANITIZE
// A finite result passed its check unread: no flag that raises may stand.
void RealVerifyNoneRaised() {
  uint16_t sw;
  uint32_t csr;
  asm volatile("fnstsw %0\n\tstmxcsr %1" : "=m"(sw), "=m"(csr) : : "memory");
  if (((sw | csr) & kRaising) == 0) return;
  char text[200];
  int n = std::snprintf(text, sizeof text,
                        "velmora: real check at line %u: the result is finite, yet a flag that raises stands "
                        "(x87 status %04X, MXCSR %08X)\n",
                        static_cast<unsigned>(Runtime.frame.currentLine), static_cast<unsigned>(sw),
                        static_cast<unsigned>(csr));
  if (n > 0) ProgramWriteAll(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  std::abort();
}
#endif

int16_t RealToInt16Rest(long double x) {
  // Beyond 32 bits is an error whatever the rounding, and keeps fistp in range.
  if (!IsNan(x) && x > -0x1p32L && x < 0x1p32L) {
    int64_t i = RealNearestInt(x);
    if (i >= -32768 && i <= 32767) return static_cast<int16_t>(i);
  }
  RtRaise(ErOverflow, 0xF701);
  return 0;
}

int32_t RealToInt32Rest(long double x) {
  if (IsNan(x)) {
    RtRaise(ErOverflow, 0xE401);
    return 0;
  }
  // A whole number (all the conversion passes) is its own result; taking it
  // exactly leaves no inexact flag behind for the next check to clear.
  if (x > -2147483649.0L && x < 2147483648.0L) {
    int64_t i = RealNearestInt(x);
    if (static_cast<long double>(i) == x) return static_cast<int32_t>(i);
  }
  // The half is added in the environment's precision; the sum is then cut.
  long double y = x > 0 ? x + 0.5L : x - 0.5L;
  if (y > -2147483649.0L && y < 2147483648.0L) {
    // The integer part: the nearest integer, one step back toward zero when
    // it lies beyond y.
    int64_t i = RealNearestInt(y);
    if (y > 0 && static_cast<long double>(i) > y) --i;
    if (y < 0 && static_cast<long double>(i) < y) ++i;
    return static_cast<int32_t>(i);
  }
  RtRaise(ErOverflow, 0xE401);
  return 0;
}

int16_t RtNarrow16(int32_t x) {
  if (x >= -32768 && x <= 32767) return static_cast<int16_t>(x);
  RtRaise(ErOverflow, 0xE201);
  return 0;
}

// The floor without touching the control word: the nearest integer, one
// less when it lies above x. frndint raises the same flags in either
// rounding (inexact when x is not whole, denormal for a subnormal, invalid
// for a signalling NaN), and the quiet compare can raise only those again;
// taking one from a whole number below 2^64 is exact, and taking zero keeps
// -0. Infinities and NaNs are never above themselves and pass through.
long double RtInt(long double x) {
  long double r;
  asm("frndint" : "=t"(r) : "0"(x));
  return r - kFloorSteps[__builtin_isgreater(r, x)];
}
