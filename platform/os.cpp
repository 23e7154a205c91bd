#include "platform/os.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The C library declares open with variable arguments, so its address does not fit the table's
// three-argument pointer; this wrapper has the fixed signature.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FlockCall(int fd, int op) { return ::flock(fd, op); }
int IsattyCall(int fd) { return ::isatty(fd); }

uint32_t lastSystemError = 0;

}  // namespace

const OsCalls OsDefaults = {
    OpenCall,  ::close,   ::read,       ::write,       ::pread,       ::pwrite,      ::lseek,
    ::fstat,   ::stat,    ::lstat,      ::fsync,       ::rename,      ::unlink,      ::mkdir,
    FlockCall, ::opendir, ::readdir,    ::closedir,    ::getcwd,      ::readlink,    ::dlopen,
    ::dlsym,   ::dlclose, ::time,       ::localtime_r, IsattyCall,    ::poll,        ::sigaction,
    ::raise,   ::getenv,  ::iconv_open, ::iconv,       ::iconv_close, ::sigaltstack, ::clock_gettime,
    ::madvise, ::mmap,    ::munmap,     ::tcgetattr,   ::tcsetattr,   ::access,
};

OsCalls Os = OsDefaults;

uint32_t OsLastError() { return lastSystemError; }
void OsSetLastError(uint32_t code) { lastSystemError = code; }

uint32_t OsErrnoToSystemCode(int err, bool writing) {
  switch (err) {
    case ENOENT:
      return ScFileNotFound;
    case ENOTDIR:
      return ScPathNotFound;
    case EMFILE:
    case ENFILE:
      return ScTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ScAccessDenied;
    case ENOMEM:
      return ScNotEnoughMemory;
    case EROFS:
      return ScWriteProtected;
    case ENXIO:
    case ENODEV:
      return ScNotReady;
    case EBUSY:
    case ETXTBSY:
      return ScSharingViolation;
    case EAGAIN:
      return ScLockViolation;
    case EINVAL:
      return ScInvalidParameter;
    case EEXIST:
      return ScFileExists;
    case ENAMETOOLONG:
      return ScNameTooLong;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ScDiskFull;
    case EIO:
      return writing ? ScWriteFault : ScReadFault;
    default:
      return ScGeneralFailure;
  }
}
