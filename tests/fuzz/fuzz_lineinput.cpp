// RtLineInput over any file, read to its end as the tile reader reads it,
// against the line rules written out plainly here, byte by byte: the same
// lines, the same error 15 at the same line, the end test true exactly where
// the rules put the end. Past the end a read raises 54, or first gives the
// empty line of a last end-of-text byte. Inputs whose first byte is odd are
// read through a platform that hands over at most a few bytes per read, as a
// pipe or a network file system may.
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "runtime/rt_inline.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

size_t readLimit = 0;  // 0: whole reads

ssize_t ShortPread(int fd, void* buffer, size_t n, off_t offset) {
  return OsDefaults.pread(fd, buffer, readLimit && n > readLimit ? readLimit : n, offset);
}

TextValue line{};

// The rules: NUL dropped; CR ends the line, with an LF after it; the
// end-of-text byte ends it as the file's last byte only; the end of the file
// ends it; the 32,768th byte stored is error 15. The end test is true at the
// end and before a last end-of-text byte.
struct Expected {
  std::vector<std::string> lines;
  bool tooLong = false;  // the line after the last one raises 15
};

Expected Split(const uint8_t* d, size_t n) {
  Expected e;
  size_t at = 0;
  while (!(at >= n || (n - at == 1 && d[at] == 0x1A))) {
    std::string stored;
    while (at < n) {
      const uint8_t b = d[at++];
      if (b == 0) continue;
      if (b == 0x0D) {
        if (at < n && d[at] == 0x0A) ++at;
        break;
      }
      if (b == 0x1A && at == n) break;
      stored.push_back(static_cast<char>(b));
      if (stored.size() > 32767) {
        e.tooLong = true;
        return e;
      }
    }
    e.lines.push_back(stored);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (FuzzStart(), Os.pread = ShortPread, true);
  (void)started;
  readLimit = size > 1 && (data[0] & 1) ? 1 + data[size / 2] % 97 : 0;
  const std::string path = FuzzFile("lines.txt", data, size);
  const TextValue name = TextConst(path.c_str(), static_cast<uint32_t>(path.size()));
  const int32_t channel[] = {1, 1};
  const Expected want = Split(data, size);
  size_t got = 0;
  bool ended = false;
  try {
    RtStrPushConst(&name);
    RtOpen(1, 3, 1, 0, 0);
    while (!RtEof(1)) {
      RtLineInput(1, &line);
      if (got >= want.lines.size()) __builtin_trap();  // a line the rules do not have
      const std::string& w = want.lines[got++];
      if (line.length != w.size() || (line.length && std::memcmp(line.bytes, w.data(), w.size()) != 0))
        __builtin_trap();
    }
    ended = true;
    if (got != want.lines.size() || want.tooLong) __builtin_trap();  // the end came early
    // Past the end: 54, perhaps after the empty line of a final 0x1A.
    RtLineInput(1, &line);
    if (line.length != 0 || size == 0 || data[size - 1] != 0x1A) __builtin_trap();
    RtLineInput(1, &line);
    __builtin_trap();
  } catch (const RaisedError& e) {
    if (e.number == 54) {
      if (!ended) __builtin_trap();  // the end test said more was there
    } else if (e.number != 15 || ended || !want.tooLong || got != want.lines.size()) {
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
