#include "tools/batch/batch_runs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/regular_file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace batch {
namespace {

// The child of Start runs a few system calls on this before it execs.
constexpr size_t kChildStack = 64 * 1024;

bool Executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Closes what it holds when the scope ends, whatever way.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the child of Start is to become, made ready before it exists.
struct Plan {
  pid_t parent;
  const char* program;
  char* const* argv;
  const char* folder;  // null: stay where the batch is
  int in, out, err;
  int failure = 0;  // the errno of a child that could not exec
};

[[noreturn]] void Fail(Plan& plan) {
  plan.failure = errno != 0 ? errno : ECHILD;
  ::_exit(127);
}

// The child's side of Start, between clone and exec. It shares the batch's
// memory (the batch waits until it has exec'd or ended), so it makes only
// system calls on what Start made ready, and tells a failure in `failure`.
int BecomeRun(void* arg) {
  Plan& plan = *static_cast<Plan*>(arg);
  // Dies with the batch, however the batch ends (SIGKILL included): a
  // converter left running would go on writing in a folder the next batch
  // is settling. Had the batch already gone before this took effect, the
  // child now belongs to another process and must not run.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail(plan);
  if (::getppid() != plan.parent) {
    errno = ESRCH;
    Fail(plan);
  }
  // Its own process group, so a Ctrl+C at the terminal reaches the batch
  // alone, which then interrupts each run itself; signals as a fresh
  // program has them.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(plan.in, STDIN_FILENO) < 0 || ::dup2(plan.out, STDOUT_FILENO) < 0 || ::dup2(plan.err, STDERR_FILENO) < 0)
    Fail(plan);
  if (plan.folder && ::chdir(plan.folder) != 0) Fail(plan);
  ::execve(plan.program, plan.argv, environ);
  Fail(plan);
}

// Reads "[" digits, anything but "]", "]" from `at`; npos when it is not so.
size_t LineNumber(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '[') return std::string_view::npos;
  size_t i = at + 1;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return std::string_view::npos;
  const size_t close = s.find(']', i);
  return close == std::string_view::npos ? close : close + 1;
}

std::string_view WithoutTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "Velmora [118行]:エラー[64]": the module, a blank, the line, ":", a word,
// the number; in whatever character set the transcript has.
bool IsErrorReport(std::string_view line) {
  const std::string_view s = WithoutTrailingBlanks(line);
  const size_t blank = s.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  const size_t after = LineNumber(s, blank + 1);
  if (after == std::string_view::npos || after >= s.size() || s[after] != ':') return false;
  const size_t number = s.find('[', after);
  return LineNumber(s, number) == s.size() &&
         s.substr(number + 1, s.size() - number - 2).find_first_not_of("0123456789") == std::string_view::npos;
}

// "中断しました Velmora[77行]": a word, a blank, the module and the line.
bool IsInterruptionReport(std::string_view line) {
  const std::string_view s = WithoutTrailingBlanks(line);
  const size_t blank = s.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  const size_t open = s.find('[', blank + 1);
  if (open == std::string_view::npos || open == blank + 1 ||
      s.substr(blank + 1, open - blank - 1).find(' ') != std::string_view::npos)
    return false;
  return LineNumber(s, open) == s.size();
}

std::vector<std::string> Lines(const fs::path& log) {
  std::istringstream in(regular::Read(log, regular::Links::kRefuse).value_or(""));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

fs::path FindProgram(const std::string& name, const std::string& given) {
  if (!given.empty()) {
    const fs::path p = fs::absolute(given);
    return Executable(p) ? p : fs::path();
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && Executable(self.parent_path() / name)) return self.parent_path() / name;
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (!dir.empty() && dir[0] == '/' && Executable(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return {};
}

StatusOr<Run> Start(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                    const std::string& answers, int out, int err) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    return Status::Failed(i18n::Fill(_("cannot make a pipe: %1"), {std::strerror(errno)}));
  Fd readEnd{pipeEnds[0]}, writeEnd{pipeEnds[1]};
  std::vector<char*> argv;
  std::string programText = program.string();
  argv.push_back(programText.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  Plan plan{::getpid(), program.c_str(), argv.data(), folder.empty() ? nullptr : folder.c_str(), readEnd.fd, out, err};
  // Not fork(2): the libraries' fork handlers run in its child, and one
  // (PROJ's) waits there for a lock that the GIS thread held at the fork.
  // A child on a stack of its own, sharing the memory until it execs, runs
  // none of them, as posix_spawn does. No handler of this program may run
  // in it before its dispositions are reset: every signal is held across
  // the clone.
  std::vector<char> stack(kChildStack);
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(BecomeRun, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return Status::Failed(i18n::Fill(_("cannot start %1: %2"), {program.string(), std::strerror(cloneErr)}));
  if (plan.failure != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Status::Failed(i18n::Fill(_("cannot start %1: %2"), {program.string(), std::strerror(plan.failure)}));
  }
  // The answers are a few bytes, well within a pipe's buffer; the converter
  // reads them only when it asks.
  const char* p = answers.data();
  size_t left = answers.size();
  while (left > 0) {
    const ssize_t n = ::write(writeEnd.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Run{folder, pid};
}

StatusOr<std::string> Version(const fs::path& program) {
  int outEnds[2];
  if (::pipe2(outEnds, O_CLOEXEC) != 0)
    return Status::Failed(i18n::Fill(_("cannot make a pipe: %1"), {std::strerror(errno)}));
  Fd outRead{outEnds[0]}, outWrite{outEnds[1]};
  Fd devNull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  const StatusOr<Run> run = Start(program, {"--version"}, {}, "", outWrite.fd, devNull.fd);
  ::close(outWrite.fd);
  outWrite.fd = -1;
  if (!run.ok()) return run.status;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(outRead.fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (text.size() < (1 << 16)) text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || line.empty())
    return Status::Failed(i18n::Fill(_("%1 --version gave no version (%2): it is not velmora (give --converter PATH)"),
                                     {program.string(), Ending(status)}));
  return line;
}

std::string ErrorReport(const fs::path& log) {
  // The message line follows the report when the message library gave one;
  // the key wait's prompt is the transcript's last line either way.
  const std::vector<std::string> lines = Lines(log);
  for (size_t i = lines.size(); i-- > 0;) {
    if (!IsErrorReport(lines[i])) continue;
    const bool message = i + 2 < lines.size() && !lines[i + 1].empty();
    return std::string(WithoutTrailingBlanks(lines[i])) + (message ? " " + lines[i + 1] : "");
  }
  return "";
}

std::string ReportedError(const fs::path& log) {
  const std::string report = ErrorReport(log);
  const size_t line = report.find(' ');
  const size_t open = line == std::string::npos ? std::string::npos : report.find('[', report.find(':', line));
  const size_t close = open == std::string::npos ? std::string::npos : report.find(']', open);
  return close == std::string::npos ? "" : report.substr(open + 1, close - open - 1);
}

std::string InterruptionReport(const fs::path& log) {
  const std::vector<std::string> lines = Lines(log);
  for (size_t i = lines.size(); i-- > 0;)
    if (IsInterruptionReport(lines[i])) return std::string(WithoutTrailingBlanks(lines[i]));
  return "";
}

std::string InterruptedWhere(const fs::path& log) {
  const std::string report = InterruptionReport(log);
  if (report.empty()) return "";
  const size_t blank = report.find(' ');
  const size_t open = report.find('[', blank + 1);
  const size_t digits = report.find_first_not_of("0123456789", open + 1);
  return i18n::Fill(_("it stopped at line %1 of %2"),
                    {report.substr(open + 1, digits - open - 1), report.substr(blank + 1, open - blank - 1)});
}

StatusOr<int> NewLog(const fs::path& folder, const std::string& name) {
  const fs::path log = folder / name;
  const fs::path previous = folder / (name + ".1");
  // rename(2) moves whatever the name is, a link included, and never
  // writes through it.
  if (::rename(log.c_str(), previous.c_str()) != 0 && errno != ENOENT)
    return Status::Failed(
        i18n::Fill(_("cannot move %1 to %2: %3"), {log.string(), previous.string(), std::strerror(errno)}));
  const int fd = output::OpenNoFollow(log, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return Status::Failed(i18n::Fill(_("cannot write %1: %2"), {log.string(), std::strerror(errno)}));
  return fd;
}

std::string ReadBack(int fd) {
  std::string text;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

void AppendToLog(const fs::path& log, const std::string& text) {
  if (text.empty()) return;
  // Never waits for a reader, should something other than the log the
  // batch made have taken its name.
  const int fd = output::OpenNoFollow(log, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  output::WriteAll(fd, text);
  ::close(fd);
}

std::string Ending(int status) {
  if (WIFEXITED(status)) return i18n::Fill(_("exit status %1"), {std::to_string(WEXITSTATUS(status))});
  if (WIFSIGNALED(status))
    return i18n::Fill(_("killed by signal %1 (%2)"), {std::to_string(WTERMSIG(status)), ::strsignal(WTERMSIG(status))});
  return i18n::Fill(_("ended with status %1"), {std::to_string(status)});
}

}  // namespace batch
