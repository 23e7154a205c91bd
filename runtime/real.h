// The floating-point environment and the conversions between reals and
// integers.
#pragma once

#include <cstdint>

#include "runtime/rt_types.h"

// Establishes RealEnv: x87 control word 0x037F, flags cleared; SSE masked,
// to nearest, flags cleared. Safe at any moment.
void RealEnvSet();

// The powers-of-ten table, largest first: 10^256, 10^128, ... 10^1, and the
// negative powers in the same order. Exactly the runtime's own entries, not
// the nearest extended values.
extern const long double TenPowers[9];
extern const long double TenNegPowers[9];
extern const int TenPowerExponents[9];  // 256, 128, ... 1

// Pins a real between two points of the program: the operations that made x
// are done before this point and nothing reads x before it. The conversion
// seals each result before RtCheckReal, so no compiler moves an operation
// across the flag test that is meant to see it. The real stays in the
// register stack: an 80-bit store and its load cost more than the test.
inline long double RealSeal(long double x) {
  asm volatile("" : "+t"(x));
  return x;
}

// The out-of-line halves of the real checks and conversions in
// runtime/rt_inline.h: a flag that raises, a result that is not finite, a
// stored single or double that is not, a real that is no whole number in
// range of the integer.
void RealFlagsRaised(uint16_t statusWord, uint32_t mxcsr);
#ifdef VELMORA_SANITIZE
void RealVerifyNoneRaised();  // stops when a finite result stands beside a flag
#endif
long double RealCheckNonFinite(long double result);
void RealCheckStored();
int16_t RealToInt16Rest(long double x);
int32_t RealToInt32Rest(long double x);

// The nearest integer in the rounding of the control word in force (fistp:
// a compiled cast would switch the control word to truncate). |x| must stay
// well inside 64 bits.
[[gnu::always_inline]] inline int64_t RealNearestInt(long double x) {
  int64_t i;
  asm volatile("fistpll %0" : "=m"(i) : "t"(x) : "st");  // never ahead of its range check
  return i;
}
