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
