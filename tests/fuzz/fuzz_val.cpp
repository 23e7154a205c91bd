// RtVal on any text: the number at its start, or 0, or error 6 for a decimal
// power or a value out of range; never anything else, and never a value that
// is not finite. Blanks before the text change nothing, and neither does
// anything after a blank that follows it: the number ends at the blank. The
// tile texts' short way, and its word-wide way, where they take a text,
// read RtVal's bits.
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/text_inline.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The value, or -1 - the error number.
struct Read {
  long double value;
  int error;
  bool operator==(const Read& o) const {
    return error == o.error && (error != 0 || std::memcmp(&value, &o.value, 10) == 0);
  }
};

Read Val(const std::string& text) {
  Read r{0, 0};
  try {
    TextPushTemp(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    r.value = RtVal();
    if (!std::isfinite(r.value)) __builtin_trap();
  } catch (const RaisedError& e) {
    if (e.number != 6 || e.location != 0x9F01) __builtin_trap();
    r.error = e.number;
  }
  Recover();
  if (TextStackDepth() != 0) __builtin_trap();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (FuzzStart(), true);
  (void)started;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Read plain = Val(text);
  long double tile;
  if (ValShortTile(data, static_cast<uint32_t>(size), &tile) && !(Read{tile, 0} == plain)) __builtin_trap();
  float single;
  if (ValShortTileSingle(data, static_cast<uint32_t>(size), &single)) {
    const auto stored = static_cast<float>(plain.value);
    if (plain.error != 0 || std::memcmp(&single, &stored, sizeof single) != 0) __builtin_trap();
  }
  // The word-wide way loads bytes past the text: they must change nothing.
  std::string padded = text + "99999999";
  float wide;
  if (ValExactTileSingleAhead(reinterpret_cast<const uint8_t*>(padded.data()), static_cast<uint32_t>(size),
                              static_cast<uint32_t>(padded.size()), &wide)) {
    const auto stored = static_cast<float>(plain.value);
    float reference;
    bool known = ValShortTileSingle(data, static_cast<uint32_t>(size), &reference);
    // A whole number with a point after it, which the tile's short way
    // leaves: what RtVal itself reads, its short way or the general one.
    if (!known && size > 0 && data[size - 1] == '.') {
      long double decimal;
      reference = ValShortDecimal(data, static_cast<uint32_t>(size), &decimal) ? static_cast<float>(decimal) : stored;
      known = true;
    }
    if (plain.error != 0 || !known || std::memcmp(&wide, &reference, sizeof wide) != 0) __builtin_trap();
    if (std::memcmp(&wide, &stored, sizeof wide) != 0 && !(wide == 0 && stored == 0)) __builtin_trap();
  }
  if (!(Val("   " + text) == plain)) __builtin_trap();
  // Up to the first blank after the leading ones, then anything.
  const size_t first = text.find_first_not_of(' ');
  if (first != std::string::npos) {
    const size_t blank = text.find(' ', first);
    if (blank == std::string::npos && !(Val(text + " 9e9") == plain)) __builtin_trap();
    if (blank != std::string::npos && !(Val(text.substr(0, blank)) == plain)) __builtin_trap();
  }
  return 0;
}
