// Failing platform calls in-process, through the Os table: every errno the
// layer translates, met by each call an open makes, and the reads and writes
// of the channel operations, with the error number, the location code, the
// system code recorded and the statement cited. The end-to-end cases of the
// whole program are tests/fault_test.py.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/notice.h"
#include "platform/os.h"
#include "runtime/channelio.h"
#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/channel_support.h"
#include "tests/runtime_support.h"
#include "tests/system_codes_support.h"

namespace {

// The call to fail once: its errno, and how many calls of it go through
// first. Once, so that the hive write of the error translation goes through.
enum FailCall { FcNone, FcOpen, FcFstat, FcLseek, FcGetcwd, FcPread, FcPwrite };
FailCall failCall = FcNone;
int failErrno = 0;
int failAfter = 0;
int failed = 0;

bool Strikes(FailCall call) {
  if (call != failCall) return false;
  if (failAfter > 0) {
    --failAfter;
    return false;
  }
  errno = failErrno;
  ++failed;
  failCall = FcNone;
  return true;
}

int FailingOpen(const char* path, int flags, mode_t mode) {
  return Strikes(FcOpen) ? -1 : OsDefaults.open(path, flags, mode);
}
int FailingFstat(int fd, struct stat* st) { return Strikes(FcFstat) ? -1 : OsDefaults.fstat(fd, st); }
off_t FailingLseek(int fd, off_t at, int whence) { return Strikes(FcLseek) ? -1 : OsDefaults.lseek(fd, at, whence); }
char* FailingGetcwd(char* buf, size_t n) { return Strikes(FcGetcwd) ? nullptr : OsDefaults.getcwd(buf, n); }
ssize_t FailingPread(int fd, void* buf, size_t n, off_t at) {
  return Strikes(FcPread) ? -1 : OsDefaults.pread(fd, buf, n, at);
}
ssize_t FailingPwrite(int fd, const void* buf, size_t n, off_t at) {
  return Strikes(FcPwrite) ? -1 : OsDefaults.pwrite(fd, buf, n, at);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    Os.open = FailingOpen;
    Os.fstat = FailingFstat;
    Os.lseek = FailingLseek;
    Os.getcwd = FailingGetcwd;
    Os.pread = FailingPread;
    Os.pwrite = FailingPwrite;
    failCall = FcNone;
    failed = 0;
  }
  void TearDown() override { failCall = FcNone; }
  void Fail(FailCall call, int err, int after = 0) {
    failCall = call;
    failErrno = err;
    failAfter = after;
    failed = 0;
  }
  ErrorTrapScope trap_;
  ChannelFolder folder_;
  const fs::path& dir_ = folder_.dir;
};

struct ErrnoCase {
  int err;
  uint32_t code;  // the system code recorded (EIO: on a read)
};

// errno -> system code, as the layer gives them; the runtime error of each
// code is the error table's.
const ErrnoCase kErrnos[] = {
    {ENOENT, 2},   {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},  {EACCES, 5},         {EPERM, 5},
    {EISDIR, 5},   {ENOMEM, 8},  {EROFS, 19},  {ENXIO, 21},  {ENODEV, 21},        {EBUSY, 32},
    {ETXTBSY, 32}, {EAGAIN, 33}, {EINVAL, 87}, {EEXIST, 80}, {ENAMETOOLONG, 111}, {ENOSPC, 112},
    {EDQUOT, 112}, {EFBIG, 112}, {EIO, 30},  // a read fault; a write fault is 29
    {ELOOP, 31},                             // not in the table
};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct CallCase {
  const char* what;
  FailCall call;
};

// An open fails at any of its calls with any errno: the translated error at
// the open's location, the system code recorded, the channel still free and
// nothing left open. An input is opened for reading, a body for writing.
TEST_F(Faults, EveryErrnoThroughEveryCallOfAnOpen) {
  WriteFile("in.txt", "line\r\n");
  const CallCase calls[] = {
      {"the open", FcOpen},
      {"the descriptor's status", FcFstat},
      {"the size", FcLseek},
      {"the current directory", FcGetcwd},
  };
  const int descriptors = OpenDescriptors();
  for (const CallCase& call : calls) {
    for (const ErrnoCase& e : kErrnos) {
      for (bool writing : {false, true}) {
        SCOPED_TRACE(std::string(call.what) + ", " + strerror(e.err) + (writing ? ", writing" : ""));
        // The open and its status belong to the open's direction; the size
        // and the folder are looked up by reading.
        const bool writeFault = e.err == EIO && writing && (call.call == FcOpen || call.call == FcFstat);
        Fail(call.call, e.err);
        PushText(writing ? "out.bil" : "in.txt");
        EXPECT_RAISES(RtOpen(writing ? 9 : 1, 3, 2, 0, 0), ErrorOfSystemCode(writeFault ? 29 : e.code), 0x2008);
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(OsLastError(), writeFault ? 29u : e.code);
        EXPECT_EQ(Runtime.channels.table[2], kFreeChannel);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(TextStackDepth(), 0);
        fs::remove("out.bil");
      }
    }
  }
  failCall = FcNone;
  // The same opens go through once nothing fails.
  PushText("in.txt");
  RtOpen(1, 3, 1, 0, 0);
  Close(1);
}

struct IoCase {
  const char* what;
  void (*setUp)();  // opens what the operation needs
  void (*operation)();
  FailCall call;
  int after;  // calls of it that go through first
  int err;
  uint16_t error;
  uint32_t location;
};

const int32_t kNine = 9;
TextValue lineVariable{};

void OneByteInput() {
  WriteFile("one.txt", "x");
  PushText("one.txt");
  RtOpen(1, 3, 1, 0, 0);
}
void LongInput() {
  std::string lines;
  for (int i = 0; lines.size() < 40000; ++i) lines += "line " + std::to_string(i) + "\r\n";
  WriteFile("long.txt", lines);
  PushText("long.txt");
  RtOpen(1, 3, 1, 0, 0);
}
void TextOutput() {
  PushText("out.hdr");
  RtOpen(2, 1, 2, 0, 0);
}
void BinaryOutput() {
  PushText("out.bil");
  RtOpen(9, 3, 2, 0, 0);
}
void ExistingText() { WriteFile("log.txt", "older\r\n\x1A"); }
void ReadAllLines() {
  while (!RtEof(1)) RtLineInput(1, &lineVariable);
}
void PrintLine() {
  RtPrintBegin(2);
  PushText("nrows 1500");
  RtPrintItem(0);
  RtPrintEnd();
}
void FillThePutBuffer() {
  for (uint32_t i = 0; i <= kPutBufferSize / 4; ++i) RtPut(2, 4, &kNine);
}
void PutThenClose() {
  RtPut(2, 4, &kNine);
  Close(2);
}
void PutThenFlush() {
  RtPut(2, 4, &kNine);
  ChannelsFlush();
}
void PutText() {
  static TextValue text{};
  PushText("text put whole");
  RtStrAssign(&text);
  RtPut(2, 0, &text);
}
void OpenForAppend() {
  PushText("log.txt");
  RtOpen(3, 1, 3, 0, 0);
}

// Each read and write of the channel operations failing: the operation's
// own location code and the error of the errno, EIO being a read fault or a
// write fault by the call.
TEST_F(Faults, EachReadAndWriteOfTheChannelOperations) {
  const IoCase cases[] = {
      {"end test at the last byte", OneByteInput, [] { RtEof(1); }, FcPread, 0, EIO, 54, 0x2F04},
      {"line read", OneByteInput, [] { RtLineInput(1, &lineVariable); }, FcPread, 0, EIO, 54, 0x5002},
      {"line read past the read-ahead", LongInput, ReadAllLines, FcPread, 1, EIO, 54, 0x5002},
      {"line read refused", LongInput, ReadAllLines, FcPread, 1, EACCES, 75, 0x5002},
      {"printed line", TextOutput, PrintLine, FcPwrite, 0, EIO, 67, 0x5703},
      {"printed line, disk full", TextOutput, PrintLine, FcPwrite, 0, ENOSPC, 67, 0x5703},
      {"put buffer full", BinaryOutput, FillThePutBuffer, FcPwrite, 0, ENOSPC, 67, 0x1905},
      {"put written at the close", BinaryOutput, PutThenClose, FcPwrite, 0, EIO, 67, 0x1905},
      {"put written for a report", BinaryOutput, PutThenFlush, FcPwrite, 0, EDQUOT, 67, 0x1905},
      {"text variable put", BinaryOutput, PutText, FcPwrite, 0, ENOSPC, 67, 0x1907},
      {"append open reads the last byte", ExistingText, OpenForAppend, FcPread, 0, EIO, 54, 0x2008},
  };
  for (const IoCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    try {
      c.setUp();
      Fail(c.call, c.err, c.after);
      EXPECT_RAISES(c.operation(), c.error, c.location);
      EXPECT_EQ(failed, 1);
      failCall = FcNone;
      EXPECT_EQ(TextStackDepth(), 0);
      ChannelsCloseAll();
    } catch (const RaisedError& e) {
      ADD_FAILURE() << "error " << e.number << " at " << std::hex << e.location << " outside the operation";
      failCall = FcNone;
    }
  }
}

// A put's bytes that reach the file only later (the buffer filling, the
// close) are that put's failure: the error cites the statement of the put
// that began the buffered stretch, not the statement under way.
TEST_F(Faults, AWriteThatFailsLaterCitesThePut) {
  BinaryOutput();
  RtSetLine(122);
  RtPut(2, 4, &kNine);
  RtPut(2, 4, &kNine);
  RtSetLine(142);
  Fail(FcPwrite, ENOSPC);
  EXPECT_RAISES(Close(2), 67, 0x1905);
  EXPECT_EQ(Runtime.errors.line, 122);
  failCall = FcNone;
  Close(2);

  // A stretch begun by a put at 130, after the one of 122 went out whole.
  fs::remove("out.bil");
  BinaryOutput();
  RtSetLine(122);
  for (uint32_t i = 0; i < kPutBufferSize / 4; ++i) RtPut(2, 4, &kNine);
  RtSetLine(130);
  RtPut(2, 4, &kNine);
  EXPECT_EQ(fs::file_size("out.bil"), kPutBufferSize);
  RtSetLine(142);
  Fail(FcPwrite, EIO);
  EXPECT_RAISES(Close(2), 67, 0x1905);
  EXPECT_EQ(Runtime.errors.line, 130);
  EXPECT_EQ(OsLastError(), 29u);
  failCall = FcNone;
  Close(2);
  EXPECT_EQ(ReadFile("out.bil").size(), kPutBufferSize);
}

}  // namespace

namespace {

int NoAccess(const char*, int) {
  errno = EACCES;
  return -1;
}
ssize_t NoLink(const char*, char*, size_t) {
  errno = ENOENT;
  return -1;
}
DIR* NoFolder(const char*) {
  errno = EMFILE;
  return nullptr;
}

}  // namespace

// What the diagnosis looks up after a run goes through the call table too,
// so a test can make each look-up fail: the folder's zips, the program's
// own folder, whether a file is a program.
TEST(NoticeLookUps, GoThroughTheCallTable) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-notice-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* name : {"a.zip", "B.ZIP", "c.zip.txt", ".zip"}) std::ofstream(name) << "x";
  EXPECT_EQ(NoticeCountNamed(".zip"), 2u);
  EXPECT_FALSE(NoticeProgramFolder().empty());
  EXPECT_TRUE(NoticeIsProgram("/bin/sh"));
  Os.opendir = NoFolder;
  Os.readlink = NoLink;
  Os.access = NoAccess;
  EXPECT_EQ(NoticeCountNamed(".zip"), 0u);
  EXPECT_EQ(NoticeProgramFolder(), "");
  EXPECT_FALSE(NoticeIsProgram("/bin/sh"));
  Os = OsDefaults;
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}
