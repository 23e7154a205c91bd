// The console's field reader on any input line, for each kind of variable:
// the first byte chooses the variable, the rest (at most the editor's 255
// bytes) is the line. Every field read moves forward within the line, and a
// stored value fits its variable.
#include <cmath>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t kTypes[] = {EtInt16, EtInt32, EtSingle, EtDouble, EtText};
  const uint32_t type = kTypes[data[0] % 5];
  const uint8_t* line = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1 > kLineMax ? kLineMax : size - 1);
  union {
    int16_t i16;
    int32_t i32;
    float f;
    double d;
    TextValue t;
  } value;
  std::memset(&value, 0, sizeof value);
  const InputVar var{&value, type};
  FieldCursor at{0, true};
  // One field per delimiter at most, so the line bounds the fields.
  for (uint32_t fields = 0; fields <= n + 1; ++fields) {
    const uint32_t from = at.position;
    const FieldResult r = InputReadField(line, n, &at, var);
    if (at.position > n) __builtin_trap();
    if (r == FrWrongType) {
      if (type != EtText) __builtin_trap();
      return 0;
    }
    if (type == EtText) __builtin_trap();
    if (r == FrStored) {
      if (type == EtSingle && !std::isfinite(value.f)) __builtin_trap();
      if (type == EtDouble && !std::isfinite(value.d)) __builtin_trap();
    }
    if (r == FrOverflow || !at.more) return 0;
    if (at.position <= from) __builtin_trap();  // a field that reads nothing and stays
  }
  __builtin_trap();  // more fields than delimiters
}
