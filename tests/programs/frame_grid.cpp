// An ElevationGrid-shaped array indexed out of its bounds at line 17, and
// the other ways a run of the frame ends. The first argument chooses:
//   row        (2001, 0) at line 17
//   column     (0, 3001) at line 17
//   enddouble  as column, with a binary channel whose every write fails, so
//              that the flush before the report and the close in EndRun
//              raise errors of their own (the file is the second argument)
//   end N      RtEnd(N) at line 18
//   return     the routine returns
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"

namespace {

ModuleRecord velmora{nullptr, 7, "Velmora"};
ArrayShape gridShape{2, {}};
ArrayDescriptor grid{};
std::string mode;
std::string channelFile;
int channelFd = -1;
uint16_t endCode = 0;

void Statement(uint16_t line) {
  RtPoll();
  RtSetLine(line);
}

int OpenNoting(const char* path, int flags, mode_t m) {
  int fd = OsDefaults.open(path, flags, m);
  if (channelFile == path) channelFd = fd;
  return fd;
}

ssize_t WriteFailing(int fd, const void* p, size_t n, off_t offset) {
  if (fd == channelFd && fd >= 0) {
    errno = ENOSPC;
    return -1;
  }
  return OsDefaults.pwrite(fd, p, n, offset);
}

void Routine() {
  RtSetModule(&velmora);
  Statement(14);
  DimRequest dim{EtSingle, 2, 4, &grid, &gridShape, {2000, 3000}};
  RtDim(&dim);
  if (mode == "enddouble") {
    Statement(15);
    TextValue name = TextConst(channelFile.data(), static_cast<uint32_t>(channelFile.size()));
    RtStrPushConst(&name);
    RtOpen(9, 3, 1, 0, 0);
    Statement(16);
    const float cell = -9999.0f;
    RtPut(1, 4, &cell);
  }
  if (mode == "end") {
    Statement(18);
    RtEnd(endCode);
  }
  if (mode == "return") return;
  Statement(17);
  ElementRequest elem{EtSingle, 2, 4, &grid, &gridShape, {0, 3001}};
  if (mode == "row") {
    elem.subscripts[0] = 2001;
    elem.subscripts[1] = 0;
  }
  *static_cast<float*>(RtElem(&elem)) = -9999.0f;
  Statement(18);
  RtEnd(0);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "column";
  if (mode == "enddouble" && argc > 2) {
    channelFile = argv[2];
    Os.open = OpenNoting;
    Os.pwrite = WriteFailing;
  }
  if (mode == "end" && argc > 2) endCode = static_cast<uint16_t>(std::atoi(argv[2]));
  int status = RtMain("/proc/self/exe", Routine);
  // What the last raise was, even an ignored one: the error stays the first.
  std::fprintf(stderr, "error %u, last location %04X\n", Runtime.errors.number, Runtime.errors.location);
  return status;
}
