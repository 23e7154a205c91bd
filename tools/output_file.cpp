/*
 * Writes an output into a temporary in the target's folder and then gives it the target's name, so
 * a reader never finds a half-written target. MakeTemp creates and enlists the temporary, WriteAll
 * fills it and Commit puts it in place; WriteFile runs the three in that order. A Temp destroyed
 * without a commit deletes its file. The signal handler reads the same table of names, so a name
 * leaves the table before its memory is freed.
 */
#include "tools/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace output {

namespace {

// The temporaries that exist now, for a signal handler to remove. A fixed
// table of atomics, since a handler may neither lock nor allocate.
constexpr int kLiveSlots = 1 << 14;

struct LiveTemps {
  std::array<std::atomic<const char*>, kLiveSlots> slots{};
};

LiveTemps& Live() {
  static LiveTemps live;
  return live;
}

int Enlist(const char* path) {
  for (int i = 0; i < kLiveSlots; ++i) {
    // Set anew each round, because a failed exchange overwrites it with the path found in the
    // slot.
    const char* empty = nullptr;
    if (Live().slots[i].compare_exchange_strong(empty, path)) return i;
  }
  return -1;  // more at once than the table holds: only a signal leaves it behind
}

void Release(Temp& t) {
  if (t.slot >= 0) Live().slots[t.slot].store(nullptr);
  t.slot = -1;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int OpenNoFollow(const fs::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, and callers print errno after a failure.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The slot number stays right after the move: the table points at the heap buffer, which keeps its
// address.
Temp::Temp(Temp&& other) noexcept : path(std::move(other.path)), fd(other.fd), slot(other.slot) {
  other.fd = -1;
  other.slot = -1;
}

Temp& Temp::operator=(Temp&& other) noexcept {
  if (this != &other) {
    this->~Temp();
    path = std::move(other.path);
    fd = other.fd;
    slot = other.slot;
    other.fd = -1;
    other.slot = -1;
  }
  return *this;
}

Temp::~Temp() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (path) ::unlink(path.get());
  Release(*this);
  path.reset();
}

std::optional<Temp> MakeTemp(const fs::path& folder, std::string& why) {
  const std::string templ = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  Temp t;
  t.path = std::make_unique<char[]>(templ.size() + 1);
  std::memcpy(t.path.get(), templ.c_str(), templ.size() + 1);
  t.fd = ::mkostemp(t.path.get(), O_CLOEXEC);
  if (t.fd < 0) {
    why = "cannot write in " + folder.string() + ": " + std::strerror(errno);
    // No file was made, so the destructor must find no name to unlink.
    t.path.reset();
    return std::nullopt;
  }
  t.slot = Enlist(t.path.get());
  // mkostemp creates the file with mode 0600; without this the finished output would stay closed
  // to other users.
  if (::fchmod(t.fd, NewFileMode()) != 0) {
    why = "cannot write in " + folder.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return t;
}

int Close(Temp& temp) {
  const int fd = temp.fd;
  // Cleared first, so that neither a second Close nor the destructor closes a number another file
  // may hold by then.
  temp.fd = -1;
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int Commit(Temp& temp, const fs::path& target, Replace replace) {
  if (const int err = Close(temp); err != 0) return err;
  if (replace == Replace::kAlways) {
    if (::rename(temp.name(), target.c_str()) != 0) return errno;
  } else {
    // link fails with EEXIST where rename would replace the target. After a failure here the Temp
    // still has its name, so its destructor removes the file.
    if (::link(temp.name(), target.c_str()) != 0) return errno;
    ::unlink(temp.name());
  }
  Release(temp);
  temp.path.reset();
  return 0;
}

std::optional<std::string> WriteFile(const fs::path& target, std::string_view bytes, Replace replace) {
  std::string why;
  std::optional<Temp> temp = MakeTemp(target.parent_path().empty() ? fs::path(".") : target.parent_path(), why);
  if (!temp) return why;
  if (!WriteAll(temp->fd, bytes)) return "cannot write " + target.string() + ": " + std::strerror(errno);
  if (const int err = Commit(*temp, target, replace); err != 0)
    return err == EEXIST ? target.string() + " exists" : "cannot write " + target.string() + ": " + std::strerror(err);
  return std::nullopt;
}

void RemoveLeftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name and file type alone decide, so a sweep has to come before the run makes temporaries
    // of its own.
    if (name.compare(0, kTempPrefix.size(), kTempPrefix) == 0 && it->is_regular_file(ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void RemoveLiveTemps() {
  for (std::atomic<const char*>& slot : Live().slots)
    if (const char* p = slot.load()) ::unlink(p);
}

namespace {

void EndOnSignal(int sig) {
  RemoveLiveTemps();
  // The status a shell gives a command the signal ended.
  ::_exit(128 + sig);
}

}  // namespace

void RemoveTempsOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = EndOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace output
