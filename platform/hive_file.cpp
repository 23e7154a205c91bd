#include "platform/hive_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "platform/os.h"
#include "platform/program.h"

namespace {

// A signal may cut a call short (the console's handlers do not restart
// calls, so that a wait sees the signal): the call is made again, as the
// channels' calls are, rather than the record being lost.
template <typename Call>
auto Retried(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

void MakeFolders(const HiveTarget& t) {
  char path[kHivePathMax];
  std::memcpy(path, t.file, t.folderLength);
  path[t.folderLength] = '\0';
  for (size_t i = 1; i < t.folderLength; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    path[i] = '\0';
    Os.mkdir(path, 0700);
    path[i] = '/';
  }
  if (t.folderLength > 0) Os.mkdir(path, 0700);
}

bool TakeLock(int fd, bool wait) {
  if (wait) {
    while (Os.flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  for (int tries = 0; tries < 100; ++tries) {
    if (Os.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    Os.poll(nullptr, 0, 10);
  }
  return false;
}

// 0: the whole file is in buf; 1: it does not fit (*size says how large it
// is); -1: a read failed.
int ReadWhole(int fd, char* buf, size_t capacity, size_t* length, size_t* size) {
  struct stat st;
  if (Os.fstat(fd, &st) != 0) return -1;
  *size = static_cast<size_t>(st.st_size);
  if (*size >= capacity) return 1;
  *length = 0;
  while (*length < capacity) {
    ssize_t r = Os.read(fd, buf + *length, capacity - *length);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    *length += static_cast<size_t>(r);
  }
  *size = capacity * 2;  // it grew while read
  return 1;
}

bool Replace(const HiveTarget& t, const char* text, size_t n) {
  Os.unlink(t.temp);  // a replacement left by a writer that died
  int fd = Retried([&] { return Os.open(t.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return false;
  bool ok = ProgramWriteAll(fd, text, n) && Retried([&] { return Os.fsync(fd); }) == 0;
  // An interrupted close has still let the descriptor go, and the bytes were
  // synced before it.
  ok = (Os.close(fd) == 0 || errno == EINTR) && ok;
  ok = ok && Retried([&] { return Os.rename(t.temp, t.file); }) == 0;
  if (!ok) {
    Os.unlink(t.temp);
    return false;
  }
  char folder[kHivePathMax];
  if (t.folderLength == 0) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    std::memcpy(folder, t.file, t.folderLength);
    folder[t.folderLength] = '\0';
  }
  int dir = Os.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    Os.fsync(dir);  // the rename itself survives a power cut
    Os.close(dir);
  }
  return true;
}

long UpdateLocked(const HiveTarget& t, std::string_view section, const HiveItem* items, size_t count,
                  const HiveBuffers& b) {
  size_t length = 0;
  size_t size = 0;
  int fd = Retried([&] { return Os.open(t.file, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) {
    if (errno != ENOENT) return -1;
  } else {
    int r = ReadWhole(fd, b.in, b.inCapacity, &length, &size);
    Os.close(fd);
    if (r < 0) return -1;
    if (r > 0) return static_cast<long>(size + HiveItemsLength(section, items, count));
  }
  size_t n = HiveMerge(std::string_view(b.in, length), section, items, count, b.out, b.outCapacity);
  if (n == SIZE_MAX) return static_cast<long>(length + HiveItemsLength(section, items, count));
  return Replace(t, b.out, n) ? 0 : -1;
}

}  // namespace

bool HiveTargetFor(std::string_view file, HiveTarget* t) {
  if (file.empty() || file.size() + 6 > kHivePathMax) return false;
  std::memcpy(t->file, file.data(), file.size());
  t->file[file.size()] = '\0';
  std::memcpy(t->temp, t->file, file.size());
  std::memcpy(t->temp + file.size(), ".tmp", 5);
  std::memcpy(t->lock, t->file, file.size());
  std::memcpy(t->lock + file.size(), ".lock", 6);
  size_t slash = file.rfind('/');
  t->folderLength = slash == std::string_view::npos ? 0 : (slash == 0 ? 1 : slash);
  return true;
}

long HiveUpdate(const HiveTarget& target, std::string_view section, const HiveItem* items, size_t count,
                const HiveBuffers& buffers, bool wait) {
  if (count > kHiveItemsMax) return -1;
  MakeFolders(target);
  // A lock file of its own: the hive is replaced by rename, and a lock on the
  // replaced file would no longer keep anyone out.
  int lock = Retried([&] { return Os.open(target.lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (lock < 0) return -1;
  long result = TakeLock(lock, wait) ? UpdateLocked(target, section, items, count, buffers) : -1;
  Os.close(lock);
  return result;
}

bool HiveReadFile(const char* path, std::string* text) {
  int fd = Retried([&] { return Os.open(path, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t r = Os.read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    text->append(buf, static_cast<size_t>(r));
  }
  Os.close(fd);
  return ok;
}
