// The encodings of the converter's body, by the code the dialogue takes for
// each. Standard library only, so that the tools around the converter can
// share it without the runtime.
#pragma once

#include <cstdint>

enum class Encoding : int16_t {
  kUnknown = 0,      // no encoding: any answer but the three codes
  kFloatMetres = 1,  // 32-bit floats in metres
  kDecimetres = 2,   // 16-bit integers in units of 10 cm
  kMetres = 3,       // 16-bit integers in metres
};

// The encoding a code names, kUnknown for any other number.
constexpr Encoding EncodingOfCode(int32_t code) {
  return code >= static_cast<int32_t>(Encoding::kFloatMetres) && code <= static_cast<int32_t>(Encoding::kMetres)
             ? static_cast<Encoding>(code)
             : Encoding::kUnknown;
}

// The bytes of one cell of a body in that encoding (0 for kUnknown).
constexpr uint32_t EncodingCellBytes(Encoding e) {
  return e == Encoding::kFloatMetres ? 4 : e == Encoding::kUnknown ? 0 : 2;
}
