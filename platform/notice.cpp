#include "platform/notice.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/os.h"
#include "platform/program.h"

namespace {

// The first of these that is set and not empty names the messages' locale,
// as the C library chooses LC_MESSAGES.
constexpr const char* kLanguageVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// A locale or a language of that list is Japanese by its first letters, as
// "ja_JP.UTF-8", "ja" or the alias "japanese".
bool NamesJapanese(std::string_view name) { return name.substr(0, 2) == "ja"; }

}  // namespace

// The tools speak through gettext, and one run speaks one language: the
// same choice as gettext's. LANGUAGE, languages tried in turn, decides
// unless messages are in the C locale; a language without a catalogue is
// passed over (the tools have Japanese alone), and C or POSIX there ends
// the list in English.
bool NoticeJapanese() {
  std::string_view locale;
  for (const char* name : kLanguageVariables) {
    const char* value = Os.getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return false;
  const char* languages = Os.getenv("LANGUAGE");
  if (!languages || !*languages) return NamesJapanese(locale);
  for (std::string_view list = languages; !list.empty();) {
    const size_t colon = list.find(':');
    const std::string_view language = list.substr(0, colon);
    if (language == "C" || language == "POSIX") return false;
    if (NamesJapanese(language)) return true;
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
  }
  return false;
}

void NoticeWrite(int fd, std::string_view utf8) {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, a reader that has gone makes the write fail instead of ending the
  // process. The setting stays in force afterwards.
  Os.sigaction(SIGPIPE, &ignore, nullptr);
  std::string out = Utf8ToOutput(utf8);
  ProgramWriteAll(fd, out.data(), out.size());
}

std::string NoticeCurrentFolder() {
  char buf[4096];
  if (!Os.getcwd(buf, sizeof buf)) return ".";
  return buf;
}

bool NoticeFileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (Os.stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool NoticeFileHead(const std::string& path, size_t n, std::string* head) {
  const int fd = Os.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  head->assign(n, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, hence the loop. The end of the file or an error
  // stops it, and head keeps what arrived: 10 bytes for a 10-byte file and n = 16.
  while (got < n) {
    const ssize_t r = Os.read(fd, head->data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  Os.close(fd);
  head->resize(got);
  return true;
}

std::string NoticeSignalName(int sig) {
  const char* abbreviation = sigabbrev_np(sig);
  return abbreviation ? std::string("SIG") + abbreviation : std::to_string(sig);
}

size_t NoticeCountNamed(std::string_view suffix) {
  DIR* dir = Os.opendir(".");
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* e = Os.readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > suffix.size() && AsciiEndsNoCase(name, suffix)) ++count;
  }
  Os.closedir(dir);
  return count;
}

std::string NoticeProgramFolder() {
  char path[4096];
  const ssize_t n = Os.readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string whole(path, static_cast<size_t>(n));
  const size_t slash = whole.rfind('/');
  return slash == std::string::npos ? "" : whole.substr(0, slash);
}

bool NoticeIsProgram(const std::string& path) {
  struct stat st;
  return Os.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Os.access(path.c_str(), X_OK) == 0;
}
