/*
 * Hands out consecutive ranges of one unlinked temporary file and moves cells in and out of them
 * by position. Reserve finds or makes the file and advances its end under a lock; Put and Get then
 * use pwrite and pread, which share no file position and so need no lock. Each Cells shares
 * ownership of the file, and the last one gone closes the descriptor, which frees the disk space.
 */
#include "tools/common/grid_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tools/common/i18n.h"

namespace spill {

struct File {
  int fd = -1;
  std::mutex mutex;  // over `end`
  long end = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The file the grids of the run share, while any of them lives.
std::mutex shared;
// Weak, so that this global does not itself keep the file open.
std::weak_ptr<File> current;

// An unnamed file of `folder`, or of the nearest folder above it that
// exists (an output folder is made only once a tile goes into it); where
// its file system cannot make one, a named one unlinked at once.
StatusOr<int> Unnamed(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path at = folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
  while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
  const std::string dir = at.empty() ? "." : at.string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/.velmora-tmp-grids-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return Status::Failed(i18n::Fill(_("cannot make a temporary file in %1: %2"), {dir, std::strerror(errno)}));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::string Cells::Path() const { return "/proc/self/fd/" + std::to_string(file->fd); }

StatusOr<Cells> Reserve(const std::filesystem::path& folder, long count, int cellBytes) {
  std::shared_ptr<File> f;
  {
    std::lock_guard<std::mutex> lock(shared);
    // While a file lives, `folder` is ignored; once its last owner is gone, the next call makes a
    // new one.
    f = current.lock();
    if (!f) {
      StatusOr<int> fd = Unnamed(folder);
      if (!fd.ok()) return fd.status;
      f = std::make_shared<File>();
      f->fd = *fd;
      current = f;
    }
  }
  Cells c{f, 0, count, cellBytes};
  std::lock_guard<std::mutex> lock(f->mutex);
  // With end at 0, 100 cells of 4 bytes get offset 0 and move end to 400, where the next grid
  // begins.
  c.offset = f->end;
  f->end += count * cellBytes;
  return c;
}

Status Put(const Cells& cells, long first, const void* data, long count) {
  const char* p = static_cast<const char*>(data);
  const off_t at = static_cast<off_t>(cells.offset) + static_cast<off_t>(first) * cells.cellBytes;
  for (size_t done = 0, size = static_cast<size_t>(count) * cells.cellBytes; done < size;) {
    const ssize_t n = ::pwrite(cells.file->fd, p + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A pwrite of 0 bytes sets no errno, so it is reported as a full disk.
    if (n <= 0)
      return Status::Failed(
          i18n::Fill(_("cannot write a temporary file: %1"), {std::strerror(n < 0 ? errno : ENOSPC)}));
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

bool Get(const Cells& cells, long first, long count, void* out) {
  if (first < 0 || count < 0 || first + count > cells.count) return false;
  char* p = static_cast<char*>(out);
  const off_t at = static_cast<off_t>(cells.offset) + static_cast<off_t>(first) * cells.cellBytes;
  for (size_t done = 0, size = static_cast<size_t>(count) * cells.cellBytes; done < size;) {
    const ssize_t n = ::pread(cells.file->fd, p + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file: Reserve only moves a counter, so cells past the last byte
    // written are not there, while unwritten ones before it read as zeros.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

StatusOr<Cells> Write(const std::filesystem::path& folder, const void* data, long count, int cellBytes) {
  StatusOr<Cells> c = Reserve(folder, count, cellBytes);
  if (!c.ok()) return c;
  if (Status put = Put(*c, 0, data, count); !put.ok()) return put;
  return c;
}

}  // namespace spill
