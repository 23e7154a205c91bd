/*
 * Gives the runtime small services of the process, reaching the system through the Os table. Text
 * for the user is built whole in memory and then handed to ProgramWriteAll, which loops over
 * partial writes. No state is kept between calls.
 */
#include "platform/program.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/os.h"

namespace {

// How long a write waits for room before it tries again.
constexpr int kFullWaitMilliseconds = 200;

}  // namespace

std::string ProgramPath(const char* exePath) {
  char buf[4096];
  ssize_t n = Os.readlink(exePath, buf, sizeof buf);
  // readlink does not report truncation, so a result that fills all 4096 bytes may be cut short
  // and counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return exePath;
  return std::string(buf, static_cast<size_t>(n));
}

bool ProgramLocalTime(LocalTime* now) {
  time_t t = Os.time(nullptr);
  struct tm tm;
  if (t == static_cast<time_t>(-1) || !Os.localtime_r(&t, &tm)) return false;
  *now = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return true;
}

bool ProgramFileExists(const char* path) {
  struct stat st;
  return Os.stat(path, &st) == 0;
}

bool ProgramPlainStepsAsked() {
  const char* steps = Os.getenv("VELMORA_STEPS");
  return steps && std::string_view(steps) == "plain";
}

void ProgramMessageBox(std::string_view title, std::string_view text) {
  std::string line(title);
  line += ": ";
  bool pendingBlank = false;
  size_t start = line.size();
  // A line end only sets the flag, and the blank waits for the next ordinary character:
  // "a\r\n\r\nb" becomes "a b", and leading or trailing line ends leave nothing.
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pendingBlank = line.size() > start;
      continue;
    }
    if (pendingBlank) line.push_back(' ');
    pendingBlank = false;
    line.push_back(c);
  }
  std::string out = Cp932ToOutput(line);
  out.push_back('\n');
  ProgramWriteAll(2, out.data(), out.size());
}

bool ProgramWriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = Os.write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      struct pollfd out = {fd, POLLOUT, 0};
      Os.poll(&out, 1, kFullWaitMilliseconds);
      continue;
    }
    // A write that takes 0 bytes ends the loop too, which could otherwise spin without progress.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
