// ASCII case, as the system compares names and keys: only the 26 letters
// have one; every other byte, code page 932's included, is its own.
#pragma once

#include <cstddef>

inline unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Whether the n bytes at a and b are the same but for ASCII case.
inline bool AsciiSameNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiUpper(static_cast<unsigned char>(a[i])) != AsciiUpper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
