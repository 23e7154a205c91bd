// RtFormatUsing with any picture and any value: the first 8 bytes are the
// value (a double, as the header's arithmetic hands it over), the rest the
// picture. The only errors are those of a picture without a numeric field
// (5, 13); the result never passes the bound its buffer is made for, which
// a buffer of exactly that size checks too. Literal text in front of a
// picture that is not empty (here "v=" and, for double-byte text, "値")
// only stands in front of the result.
#include <cstring>
#include <vector>

#include "runtime/picture.h"
#include "runtime/rt.h"
#include "runtime/text_inline.h"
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

  // An empty picture is the free form, and a prefix would make it literal
  // text alone.
  for (const char* prefix : {"v=", "\x92\x6C"}) {
    if (n == 0) break;
    const size_t k = std::strlen(prefix);
    std::vector<uint8_t> longer(prefix, prefix + k);
    longer.insert(longer.end(), picture, picture + n);
    std::vector<uint8_t> out(longer.size() + kPictureSlack);
    const PictureResult r = FormatPicture(longer.data(), static_cast<uint32_t>(longer.size()), v, out.data());
    if (r.error != direct.error) __builtin_trap();
    if (r.error == 0 && (r.length != direct.length + k || std::memcmp(out.data(), prefix, k) != 0 ||
                         std::memcmp(out.data() + k, exact.data(), direct.length) != 0))
      __builtin_trap();
  }
  return 0;
}
