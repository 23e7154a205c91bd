#include "tools/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

StatusOr<std::string> ReadFrom(int fd, size_t most) {
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(std::min(static_cast<size_t>(st.st_size), most));
  char buf[1 << 16];
  while (bytes.size() < most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errno(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

StatusOr<std::string> Read(const std::filesystem::path& path, Links links, size_t most) {
  const int fd = Open(path, links);
  if (fd < 0) return Status{true, errno, Why(errno)};
  StatusOr<std::string> bytes = ReadFrom(fd, most);
  ::close(fd);
  return bytes;
}

}  // namespace regular
