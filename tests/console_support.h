// Console test support: a window that is shown nowhere, and the stream face
// over a standard input and output of the test's own (through the Os table).
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/consoleio.h"
#include "platform/os.h"
#include "runtime/console.h"
#include "runtime/state.h"
#include "tests/runtime_support.h"

// The streams are UTF-8 whatever locale the tests run in.
inline const bool kConsoleTestLocale = (setenv("LC_ALL", "C.UTF-8", 1), true);

inline std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// One row of the screen, trailing blanks cut.
inline std::string ScreenRow(int row) {
  const uint8_t* cells = Runtime.console.screen.cells[row];
  std::string s(reinterpret_cast<const char*>(cells), kScreenColumns);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

inline void ScreenAt(int column, int row) {
  Runtime.console.screen.column = static_cast<uint8_t>(column);
  Runtime.console.screen.row = static_cast<uint8_t>(row);
}

inline void WriteText(const std::string& s) {
  ScreenWrite(&Runtime.console.screen, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline void PutKeys(const std::string& codes) {
  for (char c : codes) ConsolePutKey(static_cast<uint8_t>(c));
}

// A window with no face under it: when the keys run out, it is gone.
struct HeadlessConsole {
  HeadlessConsole() {
    ConsoleIo.face = CfNone;
    ConsoleReset();
    Runtime.console.window = true;
    Runtime.console.alive = true;
    Runtime.frame.interruptionEnabled = true;
    Runtime.frame.interruptionPending = false;
  }
  ~HeadlessConsole() {
    ConsoleIo.face = CfNone;
    ConsoleReset();
  }
};

// The stream face on a fake standard input (the bytes given) and output.
struct FakeStdio {
  static inline std::string input;
  static inline size_t at;
  static inline std::string output;
  static inline int reads;
  static inline int writeError;
  OsCalls saved;

  // With real signals the face's handlers are installed, and put back to
  // the defaults afterwards. Without create the window is left for RtMain
  // to make.
  explicit FakeStdio(const std::string& in, bool realSignals = false, bool create = true)
      : saved(Os), signals(realSignals) {
    input = in;
    at = 0;
    output.clear();
    reads = 0;
    writeError = 0;
    Os.isatty = [](int) { return 0; };
    if (!signals) Os.sigaction = [](int, const struct sigaction*, struct sigaction*) { return 0; };
    Os.poll = [](struct pollfd* fds, nfds_t n, int) {
      for (nfds_t i = 0; i < n; ++i) fds[i].revents = fds[i].events;
      return static_cast<int>(n);
    };
    Os.read = [](int fd, void* buf, size_t n) -> ssize_t {
      if (fd != 0) return OsDefaults.read(fd, buf, n);
      ++reads;
      size_t k = std::min(n, input.size() - at);
      std::memcpy(buf, input.data() + at, k);
      at += k;
      return static_cast<ssize_t>(k);
    };
    Os.write = [](int fd, const void* buf, size_t n) -> ssize_t {
      if (fd == 2) return static_cast<ssize_t>(n);
      if (fd != 1) return OsDefaults.write(fd, buf, n);
      if (writeError) {
        errno = writeError;
        return -1;
      }
      output.append(static_cast<const char*>(buf), n);
      return static_cast<ssize_t>(n);
    };
    Runtime.frame.programName[0] = 0;
    Runtime.frame.interruptionEnabled = true;
    Runtime.frame.interruptionPending = false;
    ConsoleIo.beeps = 0;
    created = create && ConsoleCreate();
  }
  ~FakeStdio() {
    ConsoleDestroy();
    ConsoleReset();
    ConsoleIo.face = CfNone;
    Os = saved;
    if (signals) {
      for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGWINCH, SIGPIPE}) signal(sig, SIG_DFL);
    }
    ConsoleIo.interrupted = 0;
    ConsoleIo.hungUp = 0;
    ConsoleIo.raised = 0;
  }
  bool signals;
  bool created;
};
