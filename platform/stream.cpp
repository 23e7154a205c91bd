#include "platform/stream.h"

#include <errno.h>
#include <iconv.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/os.h"
#include "platform/program.h"

namespace {

struct StreamFace {
  bool open;
  bool afterCr;   // a CR was the last key: an LF right after it is the same Enter
  bool heldLead;  // the last byte written led a double-byte character
  uint8_t lead;
  uint8_t pending[8];  // bytes of a character still arriving
  size_t pendingCount;
  iconv_t toWide;    // the input's character set to wchar_t
  iconv_t fromWide;  // wchar_t to code page 932
};
StreamFace Stream;

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
// How long one wait lasts before the signal flags are looked at again.
constexpr int kWaitMilliseconds = 200;

void WriteAll(const char* p, size_t n) {
  if (!ConsoleIoOutputLost() && !ProgramWriteAll(STDOUT_FILENO, p, n)) ConsoleIoNoteOutputLost();
}

void Key(ConsoleEvent* e, ConsoleKey key) {
  e->kind = CeKey;
  e->key = key;
}

void Char(ConsoleEvent* e, const uint8_t* bytes, size_t n) {
  e->kind = CeChar;
  e->length = static_cast<uint8_t>(n);
  std::memcpy(e->bytes, bytes, n);
}

// The pending bytes as one character, if they make one yet. False: more
// bytes are needed, or they were refused.
bool TakePending(ConsoleEvent* e) {
  StreamFace& s = Stream;
  while (s.pendingCount > 0) {
    wchar_t wc;
    size_t produced;
    UnitStatus st = ConvertUnit(s.toWide, s.pending, s.pendingCount, &wc, sizeof wc, &produced);
    if (st == UnitIncomplete && s.pendingCount < sizeof s.pending) return false;
    if (st != UnitDone) {
      // Not a character of the input's set: drop its first byte, try the rest.
      std::memmove(s.pending, s.pending + 1, --s.pendingCount);
      ConsoleIoBeep();
      continue;
    }
    s.pendingCount = 0;
    if (produced == 0) return false;  // a shift sequence, no character
    uint8_t out[2];
    if (ConvertUnit(s.fromWide, &wc, sizeof wc, out, sizeof out, &produced) != UnitDone || produced == 0) {
      ConsoleIoBeep();  // a character code page 932 cannot hold
      return false;
    }
    Char(e, out, produced);
    return true;
  }
  return false;
}

}  // namespace

bool StreamOpen() {
  StreamFace& s = Stream;
  s = StreamFace{};
  s.toWide = Os.iconv_open("WCHAR_T", OutputCharset());
  s.fromWide = Os.iconv_open("CP932", "WCHAR_T");
  if (s.toWide == kNoIconv || s.fromWide == kNoIconv) {
    StreamClose();
    return false;
  }
  s.open = true;
  return true;
}

void StreamMirror(const uint8_t* bytes, size_t n) {
  StreamFace& s = Stream;
  if (!s.open || n == 0) return;
  std::string out;
  std::string run;  // bytes between line ends, converted together
  bool trail = false;
  if (s.heldLead) {
    run.push_back(static_cast<char>(s.lead));
    s.heldLead = false;
    trail = true;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    if (trail) {
      trail = false;
      if (b != '\r' && b != '\n') {
        run.push_back(static_cast<char>(b));
        continue;
      }
    }
    // CR LF is one newline, a lone CR nothing.
    if (b == '\r') continue;
    if (b == '\n') {
      out += Cp932ToOutput(run);
      run.clear();
      out.push_back('\n');
      continue;
    }
    run.push_back(static_cast<char>(b));
    trail = IsCp932Lead(b);
  }
  // A character split between two writes is converted whole with the next.
  if (trail) {
    s.lead = static_cast<uint8_t>(run.back());
    s.heldLead = true;
    run.pop_back();
  }
  out += Cp932ToOutput(run);
  WriteAll(out.data(), out.size());
}

bool StreamWait(ConsoleEvent* e) {
  StreamFace& s = Stream;
  for (;;) {
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    int r = Os.poll(&in, 1, kWaitMilliseconds);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    uint8_t b;
    ssize_t got = r < 0 ? -1 : Os.read(STDIN_FILENO, &b, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (got <= 0) {
      // End of input: the window is closed. A character cut short is refused.
      if (s.pendingCount > 0) ConsoleIoBeep();
      s.pendingCount = 0;
      e->kind = CeClosed;
      return true;
    }
    // No character set continues a character with a line end or DEL.
    if (s.pendingCount > 0 && (b == '\r' || b == '\n' || b == 0x7F)) {
      s.pendingCount = 0;
      ConsoleIoBeep();
    }
    if (s.pendingCount > 0) {
      s.pending[s.pendingCount++] = b;
      if (TakePending(e)) return true;
      continue;
    }
    bool afterCr = s.afterCr;
    s.afterCr = false;
    if (b == '\n' && afterCr) continue;  // the LF of a CR LF
    if (b == '\r' || b == '\n') {
      s.afterCr = b == '\r';
      Key(e, CkEnter);
      return true;
    }
    if (b == 0x7F) {
      Key(e, CkBackspace);
      return true;
    }
    if (b < 0x80) {
      Char(e, &b, 1);
      return true;
    }
    s.pending[s.pendingCount++] = b;
    if (TakePending(e)) return true;
  }
}

void StreamBeep() {
  // Only where a person hears it: never into a transcript.
  if (Os.isatty(STDERR_FILENO) == 1) Os.write(STDERR_FILENO, "\a", 1);
}

void StreamClose() {
  StreamFace& s = Stream;
  if (s.toWide != kNoIconv && s.toWide != nullptr) Os.iconv_close(s.toWide);
  if (s.fromWide != kNoIconv && s.fromWide != nullptr) Os.iconv_close(s.fromWide);
  s.toWide = kNoIconv;
  s.fromWide = kNoIconv;
  s.open = false;
}
