/*
 * Launches programs with their input already waiting in a pipe, and turns what they leave behind
 * into text. Start returns as soon as the child exists: reaping its pid is the caller's part, and
 * Ending words the status that waitpid gives. NewLog renames the earlier log away, so it has to
 * come before the run writes its own. ErrorReport and InterruptionReport then search the finished
 * log from its end, recognising reports by their ASCII punctuation and digits, since the words
 * around them may be in any character set.
 */
#include "tools/batch_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/output_file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace batch {
namespace {

// Folders usually have the execute bit too, so access alone would accept them.
bool Executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Closes what it holds when the scope ends, whatever way.
struct Fd {
  // -1 holds nothing. A copy would close the same descriptor twice, so each Fd is built in place.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Ties destroy to the scope, so Start's early returns release it too; copying is barred because
// destroy would run twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Reads "[" digits, anything but "]", "]" from `at`; npos when it is not so.
size_t LineNumber(std::string_view s, size_t at) {
  // A failed find hands in npos, which this test catches as well.
  if (at >= s.size() || s[at] != '[') return std::string_view::npos;
  size_t i = at + 1;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return std::string_view::npos;
  // Text between the digits and "]" is skipped: "[12x]" read from 0 gives 5, the index just past
  // the bracket.
  const size_t close = s.find(']', i);
  return close == std::string_view::npos ? close : close + 1;
}

// The result views the caller's characters, so it must not outlive them.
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
  // Take "M [5]:E[64]", 11 characters: the first bracket ends at 5, where ":" stands, the second
  // opens at 7 and closes the line at 11. LineNumber lets text follow the digits, so the middle,
  // "64", is checked again for digits alone. Without a second bracket the first test fails, and
  // substr is not reached.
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
  // In "W M[77]" the blank is at 1 and the bracket at 3, leaving "M" as the module; the bracket
  // must also end the line.
  return LineNumber(s, open) == s.size();
}

// A log that cannot be opened gives no lines, and so no report.
std::vector<std::string> Lines(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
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
    // Made absolute because Start changes the child's folder before the program is looked up. A
    // given name that is not executable ends the search rather than falling back to another
    // program.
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

std::optional<Run> Start(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                         const std::string& answers, int out, int err, std::string& why) {
  int pipeEnds[2];
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing the end of its input. The copies made by dup2 lack the flag and stay open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  Fd readEnd{pipeEnds[0]}, writeEnd{pipeEnds[1]};
  SpawnActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, readEnd.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, err, STDERR_FILENO);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
  SpawnAttributes sa;
  // Its own process group, so a Ctrl+C at the terminal reaches this program
  // alone, which then interrupts each run itself; signals as a fresh program
  // has them.
  sigset_t none, all;
  // A signal mask survives exec. ConvertAll blocks SIGINT, and a child inheriting that would not
  // react to the one Interrupt sends.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // Ignored signals would be inherited as well; this puts them back to their default.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // Each attribute set above takes effect through its flag here.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  std::string programText = program.string();
  argv.push_back(programText.data());
  // All copies exist before a pointer into them is taken; growing the vector later could move
  // short strings.
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    why = "cannot start " + program.string() + ": " + std::strerror(rc);
    return std::nullopt;
  }
  // The answers are a few bytes, well within a pipe's buffer; the converter
  // reads them only when it asks.
  const char* p = answers.data();
  // This process still holds the read end, so a child that has already exited causes no SIGPIPE
  // here.
  size_t left = answers.size();
  while (left > 0) {
    const ssize_t n = ::write(writeEnd.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Returning closes both pipe ends here, and the child then meets the end of input after the
  // answers.
  return Run{folder, pid};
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

std::string InterruptionReport(const fs::path& log) {
  const std::vector<std::string> lines = Lines(log);
  for (size_t i = lines.size(); i-- > 0;)
    if (IsInterruptionReport(lines[i])) return std::string(WithoutTrailingBlanks(lines[i]));
  return "";
}

int NewLog(const fs::path& folder, const std::string& name, std::string& why) {
  const fs::path log = folder / name;
  const fs::path previous = folder / (name + ".1");
  // rename(2) moves whatever the name is, a link included, and never
  // writes through it.
  if (::rename(log.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
    why = "cannot move " + log.string() + " to " + previous.string() + ": " + std::strerror(errno);
    return -1;
  }
  // The name was just freed, so O_EXCL makes anything that appeared there since an error instead
  // of a file to write into.
  const int fd = output::OpenNoFollow(log, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) why = "cannot write " + log.string() + ": " + std::strerror(errno);
  return fd;
}

std::string ReadBack(int fd) {
  std::string text;
  char buf[8192];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, which matters because a child given this descriptor
    // shares that offset for its writes.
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
  // Without O_CREAT a missing log stays missing, and the text is dropped silently.
  const int fd = output::OpenNoFollow(log, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  output::WriteAll(fd, text);
  ::close(fd);
}

std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
           ")";
  return "ended with status " + std::to_string(status);
}

}  // namespace batch
