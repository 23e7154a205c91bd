// The tools' words in Japanese inside a test, without a Japanese locale on
// the machine: gettext takes the language from LANGUAGE under any locale
// but C, and C.UTF-8 is always there. The catalogue is the build's own
// (share/locale beside the tests' folder), found as a tool finds it.
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "tools/common/i18n.h"

class InJapanese {
 public:
  InJapanese() : lcAll_(Get("LC_ALL")), language_(Get("LANGUAGE")) {
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANGUAGE", "ja", 1);
    i18n::Start();
  }
  ~InJapanese() {
    Restore("LC_ALL", lcAll_);
    Restore("LANGUAGE", language_);
    std::setlocale(LC_ALL, "C");
  }
  InJapanese(const InJapanese&) = delete;
  InJapanese& operator=(const InJapanese&) = delete;

 private:
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> lcAll_, language_;
};
