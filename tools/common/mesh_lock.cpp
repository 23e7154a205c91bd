#include "tools/common/mesh_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/i18n.h"
#include "tools/common/output_file.h"

namespace fs = std::filesystem;

namespace meshlock {
namespace {

// "the run of pid P on HOST" from the holder's line; the line may be
// missing while a holder has just taken the lock and not yet written it.
std::string HolderOf(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
  line = line.substr(0, line.find('\n'));
  for (char& ch : line)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return line.rfind("pid ", 0) == 0 ? i18n::Fill(_("the run of %1"), {line}) : _("another run");
}

// Whether the descriptor is still the file at `path`: a holder removes it
// as it lets go, and a run that waited on the removed one must lock anew.
bool StillThere(int fd, const fs::path& path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

std::string HolderLine() { return "pid " + std::to_string(::getpid()) + " on " + output::ThisHost() + "\n"; }

void WriteHolder(int fd) {
  const std::string line = HolderLine();
  // Written before the old line is cut, so that a reader sees a whole line
  // (up to its newline: an old tail left after it is never read).
  if (::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
      ::ftruncate(fd, static_cast<off_t>(line.size())) != 0) {
  }
}

}  // namespace

Held::Held(Held&& other) noexcept : fd(other.fd), path(std::move(other.path)) { other.fd = -1; }

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    this->~Held();
    fd = other.fd;
    path = std::move(other.path);
    other.fd = -1;
  }
  return *this;
}

Held::~Held() {
  if (fd < 0) return;
  if (!path.empty()) ::unlink(path.c_str());  // still locked: no other run has it
  ::close(fd);
  fd = -1;
}

Taken Take(const fs::path& folder, bool wait, const std::function<void(const std::string&)>& waiting) {
  Taken t;
  const fs::path path = folder / kLockName;
  bool told = false;
  // Bounded: each turn means another run took and let go of the lock.
  for (int turn = 0; turn < 1000; ++turn) {
    Held h;
    h.fd = output::OpenNoFollow(path, O_RDWR);
    if (h.fd < 0 && errno == ENOENT) {
      // Made whole and locked before it takes the name, so that a run that
      // finds it always reads whose it is.
      StatusOr<output::Temp> made = output::MakeTemp(folder);
      if (!made.ok()) {
        t.why = made.why();
        return t;
      }
      if (!output::WriteAll(made->fd, HolderLine()) || ::flock(made->fd, LOCK_EX) != 0) {
        t.why = i18n::Fill(_("cannot make the lock %1: %2"), {path.string(), std::strerror(errno)});
        return t;
      }
      if (::link(made->name(), path.c_str()) == 0) {
        h.fd = made->fd;
        made->fd = -1;  // the temporary's name goes with it; the lock stays
        h.path = path;
        t.held = std::move(h);
        return t;
      }
      if (errno != EEXIST) {
        t.why = i18n::Fill(_("cannot make the lock %1: %2"), {path.string(), std::strerror(errno)});
        return t;
      }
      continue;  // another run made it first
    }
    if (h.fd < 0) {
      t.why = i18n::Fill(_("cannot make the lock %1: %2"), {path.string(), std::strerror(errno)});
      return t;
    }
    if (::flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        t.why = i18n::Fill(_("cannot lock %1: %2"), {path.string(), std::strerror(errno)});
        return t;
      }
      const std::string holder = HolderOf(h.fd);
      if (!wait) {
        t.busy = i18n::Fill(_("not waiting for %1 (--no-wait)"), {holder});
        return t;
      }
      if (!told && waiting) waiting(i18n::Fill(_("waiting for %1"), {holder}));
      told = true;
      while (::flock(h.fd, LOCK_EX) != 0)
        if (errno != EINTR) {
          t.why = i18n::Fill(_("cannot lock %1: %2"), {path.string(), std::strerror(errno)});
          return t;
        }
    }
    if (!StillThere(h.fd, path)) continue;  // closed unremoved: Held has no path yet
    h.path = path;
    WriteHolder(h.fd);
    t.held = std::move(h);
    return t;
  }
  t.why = i18n::Fill(_("cannot lock %1: taken and let go again and again"), {path.string()});
  return t;
}

}  // namespace meshlock
