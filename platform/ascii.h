// ASCII case, as the system compares names and keys: only the 26 letters
// have one; every other byte, code page 932's included, is its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Whether the n bytes at a and b are the same but for ASCII case.
inline bool AsciiSameNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiUpper(static_cast<unsigned char>(a[i])) != AsciiUpper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// s with its ASCII capitals made small.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether s ends in suffix but for ASCII case, as file names are matched
// against "*.xml" and "*.zip".
inline bool AsciiEndsNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         AsciiSameNoCase(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size());
}
