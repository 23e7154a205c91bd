// RtLineInput over any file, read to its end as the tile reader reads it. A
// line never holds a CR or a NUL and never more than 32,767 bytes; the only
// errors are a line too long (15) and reading past the end (54); when the end
// test says the end is reached, the next read raises 54, or gives the empty
// line of a last end-of-text byte and then raises 54. Inputs whose first byte
// is odd are read through a platform that hands over at most a few bytes per
// read, as a pipe or a network file system may.
#include <cstring>

#include "platform/os.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

size_t readLimit = 0;  // 0: whole reads

ssize_t ShortPread(int fd, void* buffer, size_t n, off_t offset) {
  return OsDefaults.pread(fd, buffer, readLimit && n > readLimit ? readLimit : n, offset);
}

TextValue line{};

void CheckLine() {
  if (line.length > 32767) __builtin_trap();
  if (line.length && (std::memchr(line.bytes, 0x0D, line.length) || std::memchr(line.bytes, 0, line.length)))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (FuzzStart(), Os.pread = ShortPread, true);
  (void)started;
  readLimit = size > 1 && (data[0] & 1) ? 1 + data[size / 2] % 97 : 0;
  const std::string path = FuzzFile("lines.txt", data, size);
  const TextValue name = TextConst(path.c_str(), static_cast<uint32_t>(path.size()));
  const int32_t channel[] = {1, 1};
  bool ended = false;
  try {
    RtStrPushConst(&name);
    RtOpen(1, 3, 1, 0, 0);
    for (size_t lines = 0; lines <= size + 1; ++lines) {
      if (RtEof(1)) {
        ended = true;
        break;
      }
      RtLineInput(1, &line);
      CheckLine();
    }
    if (!ended) __builtin_trap();  // more lines than bytes
    // Past the end: 54, perhaps after the empty line of a final 0x1A.
    RtLineInput(1, &line);
    if (line.length != 0 || data[size - 1] != 0x1A) __builtin_trap();
    RtLineInput(1, &line);
    __builtin_trap();
  } catch (const RaisedError& e) {
    if (e.number == 54) {
      if (!ended) __builtin_trap();  // the end test said more was there
    } else if (e.number != 15 || ended) {
      __builtin_trap();
    }
  }
  try {
    RtClose(channel);
  } catch (const RaisedError&) {
    __builtin_trap();
  }
  Recover();
  return 0;
}
