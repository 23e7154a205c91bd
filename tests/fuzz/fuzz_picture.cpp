// RtFormatUsing with any picture and any value: the first 8 bytes are the
// value (a double, as the header's arithmetic hands it over), the rest the
// picture. The only errors are those of a picture without a numeric field
// (5, 13); the result never passes the bound its buffer is made for, which
// a buffer of exactly that size checks too.
#include <cstring>
#include <vector>

#include "runtime/picture.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (FuzzStart(), true);
  (void)started;
  if (size < sizeof(double)) return 0;
  double v;
  std::memcpy(&v, data, sizeof v);
  const uint8_t* picture = data + sizeof v;
  const uint32_t n = static_cast<uint32_t>(size - sizeof v);

  std::vector<uint8_t> exact(n + kPictureSlack);
  const PictureResult direct = FormatPicture(picture, n, v, exact.data());
  if (direct.error == 0 && direct.length > n + kPictureSlack) __builtin_trap();

  try {
    TextPushTemp(picture, n);
    RtFormatUsing(static_cast<long double>(v));
    TextValue result;
    TextPop(&result);
    if (direct.error != 0 || result.length != direct.length) __builtin_trap();
    if (result.length && std::memcmp(result.bytes, exact.data(), result.length) != 0) __builtin_trap();
    TextRelease(&result);
  } catch (const RaisedError& e) {
    if (e.number != direct.error || e.location != 0x9704) __builtin_trap();
  }
  Recover();
  if (TextStackDepth() != 0) __builtin_trap();
  return 0;
}
