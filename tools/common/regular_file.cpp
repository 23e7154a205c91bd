#include "tools/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/common/i18n.h"

namespace regular {

int Open(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK makes the open of a FIFO return at once; once the file is
  // known to be regular the flag is dropped (it means nothing there).
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (::fcntl(fd, F_SETFL, O_RDONLY) != 0)
    err = errno;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

std::string Why(int err) { return err == EINVAL ? _("not a regular file") : std::strerror(err); }

namespace {

// Reads into `to` until `n` bytes are there or the file ends: how many
// were read, or -1 and errno.
ssize_t ReadUpTo(int fd, char* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

StatusOr<std::string> ReadFrom(int fd, size_t most) {
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(std::min(static_cast<size_t>(st.st_size), most));
  char buf[1 << 16];
  while (bytes.size() < most) {
    const size_t want = std::min(sizeof buf, most - bytes.size());
    const ssize_t n = ReadUpTo(fd, buf, want);
    if (n < 0) return Status::Errno(errno);
    bytes.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) break;
  }
  return bytes;
}

Status ReadPieces(int fd, size_t piece, const std::function<void(std::string_view)>& take) {
  piece = std::max<size_t>(piece, 1);
  const std::unique_ptr<char[]> buf(new char[piece]);
  for (;;) {
    const ssize_t n = ReadUpTo(fd, buf.get(), piece);
    if (n < 0) return Status::Errno(errno);
    if (n > 0) take(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (static_cast<size_t>(n) < piece) return Status::Ok();
  }
}

StatusOr<std::string> Read(const std::filesystem::path& path, Links links, size_t most) {
  const int fd = Open(path, links);
  if (fd < 0) return Status{true, errno, Why(errno)};
  StatusOr<std::string> bytes = ReadFrom(fd, most);
  ::close(fd);
  return bytes;
}

}  // namespace regular
