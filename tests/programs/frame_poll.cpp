// Statements that only poll, at line 12. The first argument chooses:
//   close K    closes the window (SIGTERM) before poll K; the run ends at
//              the next poll that pumps, and the count of polls is told on
//              standard error
//   interrupt  says "ready" on standard error once line 12 is set, and polls
//              until interrupted: an interruption sent once "ready" is read
//              is reported at line 12
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/rt_inline.h"
#include "runtime/state.h"  // RtPoll and RtSetLine

namespace {

ModuleRecord velmora{nullptr, 7, "Velmora"};
int polls = 0;
int closeBefore = 0;

void Routine() {
  RtSetModule(&velmora);
  for (;;) {
    ++polls;
    if (polls == closeBefore) raise(SIGTERM);
    RtPoll();
    RtSetLine(12);
    if (closeBefore == 0 && polls == 1) {
      std::fprintf(stderr, "ready\n");
      std::fflush(stderr);
    }
    if (closeBefore != 0 && polls > 1000) RtEnd(9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "close") == 0) closeBefore = std::atoi(argv[2]);
  int status = RtMain("/proc/self/exe", Routine);
  std::fprintf(stderr, "polls %d\n", polls);
  return status;
}
