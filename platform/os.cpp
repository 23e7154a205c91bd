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

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FlockCall(int fd, int op) { return ::flock(fd, op); }
int IsattyCall(int fd) { return ::isatty(fd); }

uint32_t lastSystemError = 0;

}  // namespace

const OsCalls OsDefaults = {
    OpenCall,      ::close,       ::read,          ::write,     ::pread,     ::pwrite,    ::lseek,      ::fstat,
    ::stat,        ::lstat,       ::fsync,         ::rename,    ::unlink,    ::mkdir,     FlockCall,    ::opendir,
    ::readdir,     ::closedir,    ::getcwd,        ::readlink,  ::dlopen,    ::dlsym,     ::dlclose,    ::time,
    ::localtime_r, IsattyCall,    ::poll,          ::sigaction, ::raise,     ::getenv,    ::iconv_open, ::iconv,
    ::iconv_close, ::sigaltstack, ::clock_gettime, ::madvise,   ::tcgetattr, ::tcsetattr,
};

OsCalls Os = OsDefaults;

uint32_t OsLastError() { return lastSystemError; }
void OsSetLastError(uint32_t code) { lastSystemError = code; }

uint32_t OsErrnoToSystemCode(int err, bool writing) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case ENOMEM:
      return 8;
    case EROFS:
      return 19;
    case ENXIO:
    case ENODEV:
      return 21;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EAGAIN:
      return 33;
    case EINVAL:
      return 87;
    case EEXIST:
      return 80;
    case ENAMETOOLONG:
      return 111;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return 112;
    case EIO:
      return writing ? 29 : 30;
    default:
      return 31;
  }
}
