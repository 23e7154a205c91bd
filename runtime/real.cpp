// RealEnv and the conversions out of it. Reals are x87 extended values; the
// control and status words are read and written here directly, since they
// are processor state. Float and double stores compiled for SSE set MXCSR's
// flags instead, so a check reads both (as fetestexcept does).
#include "runtime/real.h"

#include "runtime/rt.h"
#include "runtime/state.h"

namespace {

constexpr uint16_t kControlWord = 0x037F;  // all masked, 64-bit precision, nearest
constexpr uint32_t kMxcsr = 0x1F80;        // all masked, nearest, no flush to zero
constexpr uint32_t kFlagBits = 0x3F;       // same bits in both units
constexpr uint32_t kInvalid = 0x01;
constexpr uint32_t kZeroDivide = 0x04;
constexpr uint32_t kOverflow = 0x08;
constexpr uint32_t kRaising = kInvalid | kZeroDivide | kOverflow;

// fistp in the rounding of the control word in force (the environment's,
// to nearest): a compiled cast would switch the control word to truncate,
// which stalls the unit. |x| must stay well inside 64 bits.
int64_t NearestInt(long double x) {
  int64_t i;
  asm volatile("fistpll %0" : "=m"(i) : "t"(x) : "st");  // never ahead of its range check
  return i;
}

bool IsNan(long double x) { return x != x; }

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
    RtRaise(5, 0xE001);
  } else if (flags & kZeroDivide) {
    RtRaise(11, 0xE002);
  } else if (flags & kOverflow) {
    RtRaise(6, 0xE003);
  }
}

int16_t RtToInt16(long double x) {
  // Beyond 32 bits is an error whatever the rounding, and keeps fistp in range.
  if (!IsNan(x) && x > -0x1p32L && x < 0x1p32L) {
    int64_t i = NearestInt(x);
    if (i >= -32768 && i <= 32767) return static_cast<int16_t>(i);
  }
  RtRaise(6, 0xF701);
  return 0;
}

int32_t RtToInt32(long double x) {
  if (IsNan(x)) {
    RtRaise(6, 0xE401);
    return 0;
  }
  // A whole number (all the conversion passes) is its own result; taking it
  // exactly leaves no inexact flag behind for the next check to clear.
  if (x > -2147483649.0L && x < 2147483648.0L) {
    int64_t i = NearestInt(x);
    if (static_cast<long double>(i) == x) return static_cast<int32_t>(i);
  }
  // The half is added in the environment's precision; the sum is then cut.
  long double y = x > 0 ? x + 0.5L : x - 0.5L;
  if (y > -2147483649.0L && y < 2147483648.0L) {
    // The integer part: the nearest integer, one step back toward zero when
    // it lies beyond y.
    int64_t i = NearestInt(y);
    if (y > 0 && static_cast<long double>(i) > y) --i;
    if (y < 0 && static_cast<long double>(i) < y) ++i;
    return static_cast<int32_t>(i);
  }
  RtRaise(6, 0xE401);
  return 0;
}

int16_t RtNarrow16(int32_t x) {
  if (x >= -32768 && x <= 32767) return static_cast<int16_t>(x);
  RtRaise(6, 0xE201);
  return 0;
}

long double RtInt(long double x) {
  uint16_t saved;
  asm volatile("fnstcw %0" : "=m"(saved));
  uint16_t down = static_cast<uint16_t>((saved & ~0x0C00) | 0x0400);
  asm volatile("fldcw %1\n\tfrndint\n\tfldcw %2" : "+t"(x) : "m"(down), "m"(saved));
  return x;
}
