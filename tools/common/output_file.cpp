#include "tools/common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/common/i18n.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace output {

namespace {

// The temporaries that exist now, for a signal handler to remove. A fixed
// table of atomics, since a handler may neither lock nor allocate.
constexpr int kLiveSlots = 1 << 14;
// The run's lock files, removed by the handler after the temporaries.
constexpr int kRunSlots = 1 << 12;
// Temporary folders, removed by the handler between the two.
constexpr int kFolderSlots = 64;

struct LiveTemps {
  std::array<std::atomic<const char*>, kLiveSlots> slots{};
  std::array<std::atomic<const char*>, kRunSlots> runs{};
  std::array<std::atomic<const char*>, kFolderSlots> folders{};
  // A file being made is in no table yet: the handler, once `ending` is
  // set, waits for those `making` to be listed before it removes them.
  std::atomic<int> making{0};
  std::atomic<bool> ending{false};
};

LiveTemps& Live() {
  static LiveTemps live;
  return live;
}

template <size_t N>
int Enlist(std::array<std::atomic<const char*>, N>& table, const char* path) {
  for (size_t i = 0; i < N; ++i) {
    const char* empty = nullptr;
    if (table[i].compare_exchange_strong(empty, path)) return static_cast<int>(i);
  }
  return -1;  // more at once than the table holds: only a signal leaves it behind
}

void Release(Temp& t) {
  if (t.slot >= 0) Live().slots[t.slot].store(nullptr);
  t.slot = -1;
}

// While a file is made and listed: the stop signals are held off this
// thread (their handler waits for it), and once a handler runs on another
// thread, which may have passed the file's slot, no file is begun.
struct Making {
  sigset_t before{};
  Making() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    while (true) {
      Live().making.fetch_add(1);
      if (!Live().ending.load()) break;
      Live().making.fetch_sub(1);
      while (Live().ending.load()) sched_yield();  // the handler ends the process, mostly
    }
  }
  ~Making() {
    Live().making.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
};

// The name's characters a host name may hold; any other becomes '.'.
std::string HostInName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string out = name;
  for (char& ch : out)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.') ch = '.';
  return out;
}

// When this process began, in clock ticks since boot: with the pid, a name
// no later process on this host reuses.
std::string StartTime() {
  const std::string stat = regular::Read("/proc/self/stat", regular::Links::kFollow).value_or("");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return "0";
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field.empty() ? "0" : field;
}

// HOST_PID_START: what this run's temporaries and lock files are named by.
// '_' is in no host name, so the parts stay apart.
const std::string& RunTag() {
  static const std::string tag = ThisHost() + "_" + std::to_string(::getpid()) + "_" + StartTime();
  return tag;
}

std::string RandomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out(10, 'x');
  for (char& ch : out) ch = kChars[random() % (sizeof kChars - 1)];
  return out;
}

// The run's tag a temporary's name carries; empty for a name of no run.
std::string TagOf(const std::string& name) {
  if (name.compare(0, kTempPrefix.size(), kTempPrefix) != 0) return "";
  const size_t host = name.find('_', kTempPrefix.size());
  const size_t pid = host == std::string::npos ? host : name.find('_', host + 1);
  const size_t start = pid == std::string::npos ? pid : name.find('_', pid + 1);
  if (start == std::string::npos) return "";
  return name.substr(kTempPrefix.size(), start - kTempPrefix.size());
}

bool SameFile(int fd, const fs::path& path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// The run's lock in one folder: made with the first temporary there, and
// removed with the last.
struct RunLock {
  std::unique_ptr<char[]> path;
  int fd = -1;
  int slot = -1;
  ~RunLock();
};

struct RunLocks {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<RunLock>> byFolder;
};

RunLocks& Runs() {
  static RunLocks runs;
  return runs;
}

RunLock::~RunLock() {
  std::lock_guard<std::mutex> lock(Runs().mutex);
  if (path && fd >= 0 && SameFile(fd, path.get())) ::unlink(path.get());
  if (fd >= 0) ::close(fd);
  if (slot >= 0) Live().runs[slot].store(nullptr);
}

int OpenLockFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EMFILE) {
    // A run with temporaries in more folders than the usual limit of
    // descriptors: the hard limit is ours to take.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
  }
  return fd;
}

// This run's lock in `folder`, held before its first temporary there. A
// sweep that found the file unlocked may remove it before the lock is
// taken; then it is made again.
StatusOr<std::shared_ptr<void>> HoldRun(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Status::Failed(i18n::Fill(_("cannot write in %1: %2"), {folder.string(), std::strerror(errno)}));
  std::lock_guard<std::mutex> lock(Runs().mutex);
  std::weak_ptr<RunLock>& known = Runs().byFolder[{st.st_dev, st.st_ino}];
  if (std::shared_ptr<RunLock> held = known.lock())
    if (SameFile(held->fd, held->path.get())) return std::shared_ptr<void>(held);
  const std::string name = (folder / (std::string(kRunPrefix) + RunTag())).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto held = std::make_shared<RunLock>();
    held->path = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(held->path.get(), name.c_str(), name.size() + 1);
    held->slot = Enlist(Live().runs, held->path.get());
    held->fd = OpenLockFile(name);
    if (held->fd < 0)
      return Status::Failed(i18n::Fill(_("cannot write in %1: %2"), {folder.string(), std::strerror(errno)}));
    while (::flock(held->fd, LOCK_EX) != 0)
      if (errno != EINTR) return Status::Failed(i18n::Fill(_("cannot lock %1: %2"), {name, std::strerror(errno)}));
    if (SameFile(held->fd, name)) {
      known = held;
      return std::shared_ptr<void>(held);
    }
    // Not ours to remove: the sweep took it.
    if (held->slot >= 0) Live().runs[held->slot].store(nullptr);
    held->slot = -1;
    ::close(held->fd);
    held->fd = -1;
  }
  return Status::Failed(i18n::Fill(_("cannot lock %1: removed again and again"), {name}));
}

}  // namespace

const std::string& ThisHost() {
  static const std::string host = HostInName();
  return host;
}

int OpenNoFollow(const fs::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Temp::Temp(Temp&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), slot(other.slot), run(std::move(other.run)) {
  other.fd = -1;
  other.slot = -1;
}

Temp& Temp::operator=(Temp&& other) noexcept {
  if (this != &other) {
    this->~Temp();
    path = std::move(other.path);
    fd = other.fd;
    slot = other.slot;
    run = std::move(other.run);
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
  run.reset();  // after the file: the lock tells a sweep that it is live
}

// `make` tried at fresh names of this run in `folder` until one is free,
// under the run's hold on the folder: it makes the file or folder named
// `t.path`, which is listed in `slots` for a stop signal's sweep meanwhile,
// and answers 0 or an errno.
template <class T, class Slots, class Make>
StatusOr<T> AtFreshName(const fs::path& folder, Slots& slots, Make make) {
  const Making making;
  T t;
  StatusOr<std::shared_ptr<void>> run = HoldRun(folder);
  if (!run.ok()) return run.status;
  t.run = std::move(*run);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = (folder / (std::string(kTempPrefix) + RunTag() + "_" + RandomPart())).string();
    t.path = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(t.path.get(), name.c_str(), name.size() + 1);
    t.slot = Enlist(slots, t.path.get());
    const int err = make(t);
    if (err == 0) return t;
    if (t.slot >= 0) slots[t.slot].store(nullptr);
    t.slot = -1;
    t.path.reset();
    if (err != EEXIST)
      return Status::Failed(i18n::Fill(_("cannot write in %1: %2"), {folder.string(), std::strerror(err)}));
  }
  return Status::Failed(i18n::Fill(_("cannot write in %1: no free temporary name"), {folder.string()}));
}

StatusOr<Temp> MakeTemp(const fs::path& folder) {
  return AtFreshName<Temp>(folder, Live().slots, [](Temp& t) {
    // 0666: the kernel applies the umask, which no thread then changes.
    t.fd = ::open(t.path.get(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return t.fd >= 0 ? 0 : errno;
  });
}

Status Close(Temp& temp) {
  const int fd = temp.fd;
  temp.fd = -1;
  return fd >= 0 && ::close(fd) != 0 ? Status::Errno(errno) : Status::Ok();
}

Status Commit(Temp& temp, const fs::path& target, Replace replace) {
  if (Status closed = Close(temp); !closed.ok()) return closed;
  if (replace == Replace::kAlways) {
    if (::rename(temp.name(), target.c_str()) != 0) return Status::Errno(errno);
  } else {
    if (::link(temp.name(), target.c_str()) != 0) return Status::Errno(errno);
    ::unlink(temp.name());
  }
  Release(temp);
  temp.path.reset();
  temp.run.reset();
  return Status::Ok();
}

Status WriteFile(const fs::path& target, std::string_view bytes, Replace replace) {
  StatusOr<Temp> temp = MakeTemp(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  if (!temp.ok()) return temp.status;
  if (!WriteAll(temp->fd, bytes))
    return Status::Failed(i18n::Fill(_("cannot write %1: %2"), {target.string(), std::strerror(errno)}));
  if (Status committed = Commit(*temp, target, replace); !committed.ok())
    return Status::Failed(committed.err == EEXIST
                              ? i18n::Fill(_("%1 exists"), {target.string()})
                              : i18n::Fill(_("cannot write %1: %2"), {target.string(), committed.why}));
  return Status::Ok();
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path(std::move(other.path)), slot(other.slot), run(std::move(other.run)) {
  other.slot = -1;
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    this->~TempFolder();
    path = std::move(other.path);
    slot = other.slot;
    run = std::move(other.run);
    other.slot = -1;
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path) {
    std::error_code ec;
    fs::remove_all(path.get(), ec);  // links inside are removed, never followed
  }
  if (slot >= 0) Live().folders[slot].store(nullptr);
  slot = -1;
  path.reset();
  run.reset();  // after the folder, as for a temporary
}

StatusOr<TempFolder> MakeTempFolder(const fs::path& folder) {
  return AtFreshName<TempFolder>(folder, Live().folders,
                                 [](TempFolder& t) { return ::mkdir(t.path.get(), 0777) == 0 ? 0 : errno; });
}

void RemoveLeftovers(const fs::path& folder) {
  // Every temporary, temporary folder and run lock file here, by the run
  // that made it.
  std::map<std::string, std::vector<fs::path>> byRun;
  std::vector<fs::path> ofNoRun;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    const bool isFolder = it->is_directory(kind) && !it->is_symlink(kind);
    if (!isFolder && (!it->is_regular_file(kind) || it->is_symlink(kind))) continue;
    if (name.compare(0, kRunPrefix.size(), kRunPrefix) == 0) {
      if (!isFolder) byRun[name.substr(kRunPrefix.size())];
    } else if (name.compare(0, kTempPrefix.size(), kTempPrefix) == 0) {
      const std::string tag = TagOf(name);
      if (!tag.empty())
        byRun[tag].push_back(it->path());
      else if (!isFolder)
        ofNoRun.push_back(it->path());  // folders were never made without a run's name
    }
  }
  // A name of no run is a former version's, which swept every one.
  for (const fs::path& p : ofNoRun) ::unlink(p.c_str());
  for (const auto& [tag, temps] : byRun) {
    // This process's lock files would answer for it only through another
    // descriptor, which a lock over NFS takes as the same owner.
    if (tag == RunTag()) continue;
    const fs::path lockPath = folder / (std::string(kRunPrefix) + tag);
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // the run is live
      continue;
    }
    // Its run is gone: it makes its lock file, locked, before its first
    // temporary, and removes it after its last.
    for (const fs::path& p : temps) {
      std::error_code gone;
      fs::remove_all(p, gone);
    }
    if (fd >= 0) {
      if (SameFile(fd, lockPath)) ::unlink(lockPath.c_str());
      ::close(fd);
    }
  }
}

namespace {

// A folder and all it holds, by the calls a signal handler may make. A
// pass that removed something is followed by another, since a listing
// read while its entries go may skip some; bounded in depth and passes.
void RemoveTreeAt(int parent, const char* name, int depth) {
  constexpr int kDeepest = 16;
  constexpr int kPasses = 4;
  const int fd = depth > kDeepest ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    for (int pass = 0, removed = 1; removed > 0 && pass < kPasses; ++pass) {
      removed = 0;
      ::lseek(fd, 0, SEEK_SET);
      for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
          const auto* d = reinterpret_cast<const dirent64*>(buf + at);
          at += d->d_reclen;
          const char* entry = d->d_name;
          if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) continue;
          if (d->d_type != DT_DIR && ::unlinkat(fd, entry, 0) == 0) {
            ++removed;
          } else if (d->d_type == DT_DIR || errno == EISDIR) {
            RemoveTreeAt(fd, entry, depth + 1);
            ++removed;
          }
        }
    }
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Every listed file unlinked and listed folder removed, once those being
// made are listed; no file is begun while `ending` stays set.
void UnlinkListed() {
  Live().ending.store(true);
  while (Live().making.load() > 0) {
  }
  for (std::atomic<const char*>& slot : Live().slots)
    if (const char* p = slot.load()) ::unlink(p);
  for (std::atomic<const char*>& slot : Live().folders)
    if (const char* p = slot.load()) RemoveTreeAt(AT_FDCWD, p, 0);
  for (std::atomic<const char*>& slot : Live().runs)
    if (const char* p = slot.load()) ::unlink(p);
}

void EndOnSignal(int sig) {
  UnlinkListed();  // and no file begun after it
  // The status a shell gives a command the signal ended.
  ::_exit(128 + sig);
}

}  // namespace

void RemoveLiveTemps() {
  UnlinkListed();
  Live().ending.store(false);
}

void RemoveTempsOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = EndOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace output
