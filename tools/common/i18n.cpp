#include "tools/common/i18n.h"

#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <system_error>

#ifndef VELMORA_LOCALEDIR
#define VELMORA_LOCALEDIR "/usr/share/locale"
#endif

namespace i18n {
namespace {

// Where the catalogues are for this program: share/locale beside the
// folder it runs from (bin/ or tools/ of a build, /usr/bin of an install),
// when that holds one of ours.
std::string LocaleFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path().parent_path() / "share" / "locale";
    if (std::filesystem::exists(beside / "ja" / "LC_MESSAGES" / (std::string(kDomain) + ".mo"), ec))
      return beside.string();
  }
  return VELMORA_LOCALEDIR;
}

}  // namespace

void Start() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  bindtextdomain(kDomain, LocaleFolder().c_str());
  textdomain(kDomain);
}

std::string Fill(const char* text, std::initializer_list<std::string> args) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && static_cast<size_t>(p[1] - '1') < args.size()) {
      out += args.begin()[p[1] - '1'];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace i18n
