// RtVal on any text: the number at its start, or 0, or error 6 for a decimal
// power or a value out of range; never anything else, and never a value that
// is not finite.
#include <cmath>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (FuzzStart(), true);
  (void)started;
  try {
    TextPushTemp(data, static_cast<uint32_t>(size));
    const long double v = RtVal();
    if (!std::isfinite(v)) __builtin_trap();
  } catch (const RaisedError& e) {
    if (e.number != 6 || e.location != 0x9F01) __builtin_trap();
  }
  Recover();
  if (TextStackDepth() != 0) __builtin_trap();
  return 0;
}
