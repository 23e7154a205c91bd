// The converter itself, with faults put into the platform's call table.
//
// VELMORA_FAULT holds rules separated by ";", each CALL:ACTION[:key=value]...
//
//   CALL    open close read write fsync fstat lseek rename unlink mkdir flock
//           opendir readdir dlopen dlsym stat; "read" is read and pread,
//           "write" is write and pwrite
//   ACTION  an errno name (ENOSPC, EIO, EACCES, EMFILE, ...): the call fails
//           with it; "null": dlopen, dlsym, opendir or readdir give null;
//           SIGINT, SIGHUP, SIGTERM: the signal is raised at that call, which
//           then goes on as usual; "hold": the call waits for one of those
//           three signals sent from outside, which the program then takes as
//           it would have at that moment, and goes on as usual (once, unless
//           times says otherwise); "short": read or write hands over at most
//           max bytes a call, as a pipe or a network file system may
//   path=T  only calls on a path that contains T (for a descriptor, the path
//           it was opened with, or stdin, stdout, stderr; for rename, either
//           name)
//   after=N read and write: N bytes of the matching calls go through (the
//           call that reaches N is cut short there, as a full disk does), and
//           the rule applies from then on; any other call: the first N
//           matching calls go through
//   cwd=T   only in a working directory whose path ends with T
//   times=N the rule applies N times, then never again (signals and holds:
//           once)
//   max=N   the most a short read or write hands over (default 1)
//
// Each time a rule applies it says so on standard error ("fault: ..."), so a
// test can tell a fault that never struck from one that the run survived. A
// hold says so once the signals it waits for are held back for it: a test
// that has read the line may send one, and it is never lost.
//
// The command line is answered as the converter answers it.
//
// VELMORA_FAULT_REPORT names a file that receives, after the run, one line
// per descriptor open then that was not open at the start (its number and
// target): a channel or a hive file that the end of the run left open shows
// there.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "conversion/arguments.h"
#include "conversion/diagnosis.h"
#include "conversion/run.h"
#include "conversion/state.h"
#include "platform/os.h"
#include "runtime/rt.h"

namespace {

enum Call {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kFsync,
  kFstat,
  kLseek,
  kRename,
  kUnlink,
  kMkdir,
  kFlock,
  kOpendir,
  kReaddir,
  kDlopen,
  kDlsym,
  kStat,
  kCallCount
};
const char* const kCallNames[kCallCount] = {"open",    "close",  "read",   "write", "fsync", "fstat",
                                            "lseek",   "rename", "unlink", "mkdir", "flock", "opendir",
                                            "readdir", "dlopen", "dlsym",  "stat"};

enum Kind { kErrno, kNull, kSignal, kHold, kShort };

struct Rule {
  Call call = kOpen;
  Kind kind = kErrno;
  int value = 0;  // errno or signal number
  std::string path;
  long long after = 0;
  long long times = -1;  // -1: for ever
  size_t max = 1;
  bool cut = false;    // a short rule has cut a call (and said so)
  long long seen = 0;  // bytes or calls that went through
  std::string text;    // the rule as written, for the notes
};

struct FaultState {
  std::vector<Rule> rules;
  std::map<int, std::string> fdPaths;
  std::map<DIR*, std::string> dirPaths;
  std::map<void*, std::string> libraryPaths;
};

FaultState& Faults() {
  static FaultState state;
  return state;
}

struct Named {
  const char* name;
  int value;
};

const Named kErrnos[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EMFILE", EMFILE},
                         {"ENFILE", ENFILE}, {"ENOENT", ENOENT}, {"EPERM", EPERM},   {"EROFS", EROFS},
                         {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},   {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},
                         {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EINVAL", EINVAL}, {"EXDEV", EXDEV},
                         {"EPIPE", EPIPE}};
const Named kSignals[] = {{"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}};

[[noreturn]] void Refuse(const std::string& rule, const char* why) {
  std::fprintf(stderr, "faulty_velmora: %s: %s\n", rule.c_str(), why);
  std::exit(2);
}

std::vector<std::string> Split(const std::string& s, char at) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t next = s.find(at, start);
    parts.push_back(s.substr(start, next - start));
    if (next == std::string::npos) return parts;
    start = next + 1;
  }
}

void ParseRules(const char* rules) {
  for (const std::string& text : Split(rules, ';')) {
    if (text.empty()) continue;
    std::vector<std::string> f = Split(text, ':');
    if (f.size() < 2) Refuse(text, "CALL:ACTION expected");
    Rule r;
    r.text = text;
    int call = -1;
    for (int i = 0; i < kCallCount; ++i)
      if (f[0] == kCallNames[i]) call = i;
    if (call < 0) Refuse(text, "unknown call");
    r.call = static_cast<Call>(call);
    bool known = false;
    for (const Named& n : kErrnos)
      if (f[1] == n.name) r.kind = kErrno, r.value = n.value, known = true;
    for (const Named& n : kSignals)
      if (f[1] == n.name) r.kind = kSignal, r.value = n.value, r.times = 1, known = true;
    if (f[1] == "null") r.kind = kNull, known = true;
    if (f[1] == "hold") r.kind = kHold, r.times = 1, known = true;
    if (f[1] == "short") r.kind = kShort, known = true;
    if (!known) Refuse(text, "unknown action");
    bool here = true;
    for (size_t i = 2; i < f.size(); ++i) {
      size_t eq = f[i].find('=');
      if (eq == std::string::npos) Refuse(text, "key=value expected");
      std::string key = f[i].substr(0, eq), value = f[i].substr(eq + 1);
      if (key == "path") {
        r.path = value;
      } else if (key == "cwd") {
        char* cwd = getcwd(nullptr, 0);
        const std::string at = cwd ? cwd : "";
        std::free(cwd);
        here = at.size() >= value.size() && at.compare(at.size() - value.size(), value.size(), value) == 0;
      } else if (key == "after" || key == "times" || key == "max") {
        char* end = nullptr;
        long long v = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || v < 0) Refuse(text, "bad number");
        if (key == "after") r.after = v;
        if (key == "times") r.times = v;
        if (key == "max") r.max = v > 0 ? static_cast<size_t>(v) : 1;
      } else {
        Refuse(text, "unknown key");
      }
    }
    if (here) Faults().rules.push_back(r);
  }
}

void Note(const Rule& r) {
  std::string line = "fault: " + r.text + "\n";
  OsDefaults.write(2, line.data(), line.size());
}

// Waits for a stop signal from outside. The signals are held back before the
// note, so one sent once the note is seen waits for sigwait; it is then sent
// again and let through, and the program's own handler takes it.
void Hold(const Rule& r) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const Named& n : kSignals) sigaddset(&stops, n.value);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  Note(r);
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  OsDefaults.raise(sig);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool PathMatches(const Rule& r, const std::string& path) {
  return r.path.empty() || path.find(r.path) != std::string::npos;
}

// The first rule for this call and path that strikes now. For read and
// write, *allowed (n on entry) is how much may go through before a rule that lies
// ahead within n strikes (the call is cut short there).
Rule* Strike(Call call, const std::string& path, size_t* allowed = nullptr) {
  const bool bytes = call == kRead || call == kWrite;
  for (Rule& r : Faults().rules) {
    if (r.call != call || r.times == 0 || !PathMatches(r, path)) continue;
    if (r.kind == kShort) {
      if (allowed && r.max < *allowed) {
        *allowed = r.max;
        if (!r.cut) Note(r);
        r.cut = true;
      }
      continue;
    }
    if (bytes) {
      long long left = r.after - r.seen;
      if (left > 0) {
        if (allowed && static_cast<unsigned long long>(left) < *allowed) *allowed = static_cast<size_t>(left);
        continue;
      }
    } else if (r.seen < r.after) {
      ++r.seen;
      continue;
    }
    if (r.times > 0) --r.times;
    if (r.kind != kHold) Note(r);
    return &r;
  }
  return nullptr;
}

// What the bytes rules saw go through.
void Count(Call call, const std::string& path, ssize_t done) {
  if (done <= 0) return;
  for (Rule& r : Faults().rules)
    if (r.call == call && PathMatches(r, path)) r.seen += done;
}

std::string FdPath(int fd) {
  auto it = Faults().fdPaths.find(fd);
  return it == Faults().fdPaths.end() ? std::string() : it->second;
}

// Applies a rule that does not fail the call: a signal or a hold. True when
// the call is to fail with errno set.
bool Apply(Rule* r) {
  if (!r) return false;
  switch (r->kind) {
    case kSignal:
      OsDefaults.raise(r->value);
      return false;
    case kHold:
      Hold(*r);
      return false;
    case kShort:
      return false;
    case kErrno:
      errno = r->value;
      return true;
    case kNull:
      errno = ENOENT;
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- the wrappers

int FaultOpen(const char* path, int flags, mode_t mode) {
  if (Apply(Strike(kOpen, path))) return -1;
  int fd = OsDefaults.open(path, flags, mode);
  if (fd >= 0) Faults().fdPaths[fd] = path;
  return fd;
}

int FaultClose(int fd) {
  std::string path = FdPath(fd);
  Faults().fdPaths.erase(fd);
  // The descriptor goes whatever close says, as on Linux.
  int r = OsDefaults.close(fd);
  if (Apply(Strike(kClose, path))) return -1;
  return r;
}

// One read or write through the byte rules: cut short where a rule lies
// ahead within n, failed where one strikes.
template <typename Do>
ssize_t Transfer(Call call, int fd, size_t n, Do operation) {
  std::string path = FdPath(fd);
  size_t allowed = n;
  Rule* r = Strike(call, path, &allowed);
  if (Apply(r)) return -1;
  if (allowed == 0) allowed = n;
  ssize_t done = operation(allowed);
  Count(call, path, done);
  return done;
}

ssize_t FaultRead(int fd, void* buf, size_t n) {
  return Transfer(kRead, fd, n, [&](size_t k) { return OsDefaults.read(fd, buf, k); });
}
ssize_t FaultPread(int fd, void* buf, size_t n, off_t at) {
  return Transfer(kRead, fd, n, [&](size_t k) { return OsDefaults.pread(fd, buf, k, at); });
}
ssize_t FaultWrite(int fd, const void* buf, size_t n) {
  return Transfer(kWrite, fd, n, [&](size_t k) { return OsDefaults.write(fd, buf, k); });
}
ssize_t FaultPwrite(int fd, const void* buf, size_t n, off_t at) {
  return Transfer(kWrite, fd, n, [&](size_t k) { return OsDefaults.pwrite(fd, buf, k, at); });
}

int FaultFsync(int fd) { return Apply(Strike(kFsync, FdPath(fd))) ? -1 : OsDefaults.fsync(fd); }
int FaultFstat(int fd, struct stat* st) { return Apply(Strike(kFstat, FdPath(fd))) ? -1 : OsDefaults.fstat(fd, st); }
off_t FaultLseek(int fd, off_t at, int whence) {
  return Apply(Strike(kLseek, FdPath(fd))) ? -1 : OsDefaults.lseek(fd, at, whence);
}
int FaultStat(const char* path, struct stat* st) { return Apply(Strike(kStat, path)) ? -1 : OsDefaults.stat(path, st); }

int FaultRename(const char* from, const char* to) {
  Rule* r = Strike(kRename, from);
  if (!r) r = Strike(kRename, to);
  return Apply(r) ? -1 : OsDefaults.rename(from, to);
}
int FaultUnlink(const char* path) { return Apply(Strike(kUnlink, path)) ? -1 : OsDefaults.unlink(path); }
int FaultMkdir(const char* path, mode_t mode) {
  return Apply(Strike(kMkdir, path)) ? -1 : OsDefaults.mkdir(path, mode);
}
int FaultFlock(int fd, int op) { return Apply(Strike(kFlock, FdPath(fd))) ? -1 : OsDefaults.flock(fd, op); }

DIR* FaultOpendir(const char* path) {
  if (Apply(Strike(kOpendir, path))) return nullptr;
  DIR* d = OsDefaults.opendir(path);
  if (d) Faults().dirPaths[d] = path;
  return d;
}
struct dirent* FaultReaddir(DIR* d) {
  auto it = Faults().dirPaths.find(d);
  if (Apply(Strike(kReaddir, it == Faults().dirPaths.end() ? std::string() : it->second))) return nullptr;
  return OsDefaults.readdir(d);
}
int FaultClosedir(DIR* d) {
  Faults().dirPaths.erase(d);
  return OsDefaults.closedir(d);
}

void* FaultDlopen(const char* path, int flags) {
  if (Apply(Strike(kDlopen, path ? path : ""))) return nullptr;
  void* h = OsDefaults.dlopen(path, flags);
  if (h) Faults().libraryPaths[h] = path ? path : "";
  return h;
}
void* FaultDlsym(void* h, const char* name) {
  auto it = Faults().libraryPaths.find(h);
  if (Apply(Strike(kDlsym, it == Faults().libraryPaths.end() ? std::string() : it->second))) return nullptr;
  return OsDefaults.dlsym(h, name);
}
int FaultDlclose(void* h) {
  Faults().libraryPaths.erase(h);
  return OsDefaults.dlclose(h);
}

void Install() {
  Faults().fdPaths = {{0, "stdin"}, {1, "stdout"}, {2, "stderr"}};
  Os.open = FaultOpen;
  Os.close = FaultClose;
  Os.read = FaultRead;
  Os.pread = FaultPread;
  Os.write = FaultWrite;
  Os.pwrite = FaultPwrite;
  Os.fsync = FaultFsync;
  Os.fstat = FaultFstat;
  Os.lseek = FaultLseek;
  Os.stat = FaultStat;
  Os.rename = FaultRename;
  Os.unlink = FaultUnlink;
  Os.mkdir = FaultMkdir;
  Os.flock = FaultFlock;
  Os.opendir = FaultOpendir;
  Os.readdir = FaultReaddir;
  Os.closedir = FaultClosedir;
  Os.dlopen = FaultDlopen;
  Os.dlsym = FaultDlsym;
  Os.dlclose = FaultDlclose;
}

// The descriptors open now, with their targets, as the kernel sees them.
std::map<int, std::string> OpenFiles() {
  std::map<int, std::string> open;
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      open[fd] = target;
    }
    closedir(d);
  }
  return open;
}

void ReportOpenFiles(const char* path, const std::map<int, std::string>& before) {
  std::string lines;
  for (const auto& [fd, target] : OpenFiles())
    if (before.count(fd) == 0) lines += std::to_string(fd) + " " + target + "\n";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

// Its command line is the converter's, so a batch can ask its version.
int main(int argc, char** argv) {
  int answered;
  if (AnswerArguments(argc, argv, &Conversion.Notes.ignoredArguments, &answered)) return answered;
  const std::map<int, std::string> before = OpenFiles();
  if (const char* rules = std::getenv("VELMORA_FAULT")) ParseRules(rules);
  Install();
  int status = RtMain("/proc/self/exe", RunConversion);
  Os = OsDefaults;
  DiagnoseRun();
  if (const char* report = std::getenv("VELMORA_FAULT_REPORT")) ReportOpenFiles(report, before);
  return status;
}
