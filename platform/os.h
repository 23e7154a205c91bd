// Every system call the program makes goes through this one table, so that a
// test can replace any entry and make that call fail (a full disk, a read
// error, a refused open) and see what the runtime does with it. Nothing
// outside platform/ calls POSIX, ncurses, iconv or dlopen; the runtime calls
// the platform's own functions, and they call through here.
#pragma once

#include <dirent.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

struct OsCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*flock)(int fd, int op);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  char* (*getcwd)(char* buf, size_t size);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  void* (*dlopen)(const char* path, int flags);
  void* (*dlsym)(void* handle, const char* name);
  int (*dlclose)(void* handle);
  time_t (*time)(time_t* t);
  struct tm* (*localtime_r)(const time_t* t, struct tm* out);
  int (*isatty)(int fd);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout);
  int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
  int (*raise)(int sig);
  char* (*getenv)(const char* name);
  iconv_t (*iconv_open)(const char* to, const char* from);
  size_t (*iconv)(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
  int (*iconv_close)(iconv_t cd);
  int (*sigaltstack)(const stack_t* stack, stack_t* old);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  int (*madvise)(void* addr, size_t length, int advice);
  void* (*mmap)(void* addr, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*tcgetattr)(int fd, struct termios* settings);
  int (*tcsetattr)(int fd, int when, const struct termios* settings);
  int (*access)(const char* path, int mode);
};

// The live table. Tests overwrite entries and put the saved copy back.
extern OsCalls Os;
// The real calls, for restoring the table.
extern const OsCalls OsDefaults;

// The Windows system error code of the last failed platform call, as the
// runtime's error translation expects it. Platform functions set it from
// errno when a call fails.
// The system's error codes that the platform layer reports and the runtime
// translates.
enum SystemCode : uint32_t {
  ScInvalidFunction = 1,
  ScFileNotFound = 2,
  ScPathNotFound = 3,
  ScTooManyOpenFiles = 4,
  ScAccessDenied = 5,
  ScNotEnoughMemory = 8,
  ScBadFormat = 11,
  ScInvalidAccess = 12,
  ScOutOfMemory = 14,
  ScInvalidDrive = 15,
  ScCurrentDirectory = 16,  // the current directory cannot be removed
  ScNotSameDevice = 17,
  ScNoMoreFiles = 18,
  ScWriteProtected = 19,
  ScUnknownUnit = 20,
  ScNotReady = 21,
  ScNotDosDisk = 26,
  ScSectorNotFound = 27,
  ScOutOfPaper = 28,
  ScWriteFault = 29,
  ScReadFault = 30,
  ScGeneralFailure = 31,
  ScSharingViolation = 32,
  ScLockViolation = 33,
  ScWrongDisk = 34,
  ScHandleDiskFull = 39,
  ScNotSupported = 50,
  ScNetworkAccessDenied = 65,
  ScFileExists = 80,
  ScInvalidParameter = 87,
  ScDriveLocked = 108,
  ScOpenFailed = 110,
  ScNameTooLong = 111,
  ScDiskFull = 112,
  ScNoMoreFileIds = 113,
  ScInvalidName = 123,
  ScAlreadyExists = 183,
  ScInvalidDirectory = 267,
  ScNoAssociation = 1155,
};

uint32_t OsLastError();
void OsSetLastError(uint32_t code);
// errno to the Windows system code; EIO depends on the direction.
uint32_t OsErrnoToSystemCode(int err, bool writing);
