/*
 * Names are folded into absolute paths, and files are opened, measured, read and written through
 * plain descriptors, with failures recorded as system error codes. Folding works on the text
 * alone, asking the system only for the current directory, so ".." drops the segment before it
 * even where that segment is a symbolic link. Reads and writes carry their own offset and loop
 * until the count is met, the file ends or an error stops them, and they report the bytes moved
 * even when they fail.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "platform/os.h"

namespace {

void Fail(int err, bool writing) { OsSetLastError(OsErrnoToSystemCode(err, writing)); }

// Appends one segment to the folded path in out (which starts as "/").
bool AddSegment(char* out, size_t* length, size_t capacity, const char* segment, size_t n) {
  // Empty segments come from doubled or leading slashes and, like ".", add nothing.
  if (n == 0 || (n == 1 && segment[0] == '.')) return true;
  // From "/a/b" this first cuts back to "/a/", then to "/a"; at the root it changes nothing, so
  // "/.." is "/".
  if (n == 2 && segment[0] == '.' && segment[1] == '.') {
    while (*length > 1 && out[*length - 1] != '/') --*length;
    if (*length > 1) --*length;  // the separator before the dropped segment
    return true;
  }
  size_t need = (*length > 1 ? 1 : 0) + n;
  // Using >= keeps one byte of out spare after each segment.
  if (*length + need >= capacity) return false;
  if (*length > 1) out[(*length)++] = '/';
  memcpy(out + *length, segment, n);
  *length += n;
  return true;
}

bool AddPath(char* out, size_t* length, size_t capacity, const char* path) {
  const char* p = path;
  while (*p) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (!AddSegment(out, length, capacity, p, n)) return false;
    p += n;
    if (*p == '/') ++p;
  }
  return true;
}

}  // namespace

// The caller's out must hold kMaxFullPath + 1 bytes, and it is written only on success. An empty
// name gives the current directory.
bool FileFullPath(const char* name, char* out) {
  // Room for a long current directory, so that only the folded result is
  // held to the limit: "/a/long/cwd/../x" may still fit.
  char folded[PATH_MAX + kMaxFullPath + 2];
  size_t length = 1;
  folded[0] = '/';
  if (name[0] != '/') {
    char cwd[PATH_MAX + 1];
    if (!Os.getcwd(cwd, sizeof cwd)) {
      if (errno == ERANGE) {
        OsSetLastError(ScNameTooLong);
      } else {
        Fail(errno, false);
      }
      return false;
    }
    // The directory is folded in first, so that a ".." in the name can climb out of it.
    if (!AddPath(folded, &length, sizeof folded, cwd)) {
      OsSetLastError(ScNameTooLong);
      return false;
    }
  }
  if (!AddPath(folded, &length, sizeof folded, name)) {
    OsSetLastError(ScNameTooLong);
    return false;
  }
  // "file/" must not become "file": the separator keeps its meaning.
  size_t nameLength = strlen(name);
  // The root already ends in its separator, hence the test on length: "/a/b/" gets its slash back,
  // "/" does not get a second one.
  if (nameLength > 0 && name[nameLength - 1] == '/' && length > 1) {
    if (length + 1 >= sizeof folded) {
      OsSetLastError(ScNameTooLong);
      return false;
    }
    folded[length++] = '/';
  }
  if (length > kMaxFullPath) {
    OsSetLastError(ScNameTooLong);
    return false;
  }
  memcpy(out, folded, length);
  out[length] = '\0';
  return true;
}

// The share mode is ignored. The result is an open descriptor the caller must pass to FileClose,
// or kInvalidFile with the last error set.
FileHandle FileCreate(const char* path, uint32_t access, uint32_t /*share*/, uint32_t creation) {
  int flags = O_CLOEXEC;
  bool reading = (access & GENERIC_READ) != 0;
  bool writing = (access & GENERIC_WRITE) != 0;
  flags |= reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
  switch (creation) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    default:
      break;  // OPEN_EXISTING
  }
  int fd;
  do {
    fd = Os.open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(errno, writing);
    return kInvalidFile;
  }
  // A directory opens read-only on this kernel; nothing was created or
  // emptied by then, since an existing directory refuses O_CREAT and O_TRUNC.
  struct stat st;
  if (Os.fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    Os.close(fd);
    Fail(err, writing);
    return kInvalidFile;
  }
  if (S_ISDIR(st.st_mode)) {
    Os.close(fd);
    OsSetLastError(ScAccessDenied);
    return kInvalidFile;
  }
  return fd;
}

bool FileSize(FileHandle file, uint32_t* size) {
  // This moves the descriptor's own position to the end, which does not disturb FileReadAt and
  // FileWriteAt, since pread and pwrite do not use it.
  off_t end = Os.lseek(file, 0, SEEK_END);
  if (end < 0) {
    Fail(errno, false);
    return false;
  }
  // A size that 32 bits cannot hold is an error instead of being cut: 4294967296 would otherwise
  // read as 0.
  if (static_cast<uint64_t>(end) > UINT32_MAX) {
    FileFailTooLarge();
    return false;
  }
  *size = static_cast<uint32_t>(end);
  return true;
}

void FileFailTooLarge() { Fail(EFBIG, true); }

bool FileReadAt(FileHandle file, uint64_t offset, void* buffer, uint32_t n, uint32_t* got) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = Os.pread(file, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail(errno, false);
      *got = done;
      return false;
    }
    // The end of the file is no error: asking for 100 bytes where 40 remain returns true with 40
    // in got, so callers must compare the counts.
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
  }
  *got = done;
  return true;
}

bool FileWriteAt(FileHandle file, uint64_t offset, const void* bytes, uint32_t n, uint32_t* put) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = Os.pwrite(file, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      // Interrupted before any byte was taken, so the same piece is tried again from done.
      if (errno == EINTR) continue;
      Fail(errno, true);
      *put = done;
      return false;
    }
    if (r == 0) {  // the kernel took nothing and said nothing: a write fault
      Fail(EIO, true);
      *put = done;
      return false;
    }
    done += static_cast<uint32_t>(r);
  }
  *put = done;
  return true;
}

void FileClose(FileHandle file) {
  if (file != kInvalidFile) Os.close(file);
}
