#include "tools/common/cli.h"

#include <wchar.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iterator>

#include "tools/common/i18n.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace cli {

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The options every tool has, shown after its own.
const Option kCommonOptions[] = {
    {"help", kOptHelp, nullptr, N_("this text")},
    {"version", kOptVersion, nullptr, N_("the version")},
};

bool HasShortForm(const Option& o) { return o.value > 0 && o.value <= 0xff && std::isalnum(o.value); }

// A text of the table in the user's language; none for an empty one (whose
// lookup would give the catalogue's header).
std::string Translated(const char* text) { return text && *text ? _(text) : ""; }

// "  -x, --name=ARG", or "      --name" without a short form, in English
// or as shown.
std::string Left(const Option& o, bool shown) {
  std::string left = HasShortForm(o) ? std::string("  -") + static_cast<char>(o.value) + ", --" : "      --";
  left += o.name;
  if (o.argument) left += "=" + (shown ? Translated(o.argument) : std::string(o.argument));
  return left;
}

// The columns a text takes on a terminal in the locale's character set: two
// for a wide character, as Japanese ones are.
size_t Columns(const std::string& text) {
  std::vector<wchar_t> wide(text.size() + 1);
  std::mbstate_t state{};
  const char* from = text.c_str();
  const size_t n = std::mbsrtowcs(wide.data(), &from, wide.size(), &state);
  if (n == static_cast<size_t>(-1)) return text.size();
  const int width = ::wcswidth(wide.data(), n);
  return width < 0 ? text.size() : static_cast<size_t>(width);
}

}  // namespace

std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControl(c)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      const unsigned char u = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool HasControl(std::string_view name) {
  for (char c : name)
    if (IsControl(c)) return true;
  return false;
}

void Error(const Program& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program.name, Shown(text).c_str());
}

void UsageError(const Program& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n%s\n", program.name, Shown(text).c_str(),
               i18n::Fill(_("Try '%1 --help' for more information."), {program.name}).c_str());
  std::exit(kExitUsage);
}

std::string Usage(const Program& program) {
  std::vector<Option> all = program.options;
  all.insert(all.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
  size_t column = 0;
  for (const Option& o : all) {
    const size_t width = Left(o, false).size();
    if (width <= kWidestAligned) column = std::max(column, width + 2);
  }
  std::string out = Translated(program.synopsis) + "\n";
  for (const Option& o : all) {
    const std::string left = Left(o, true);
    const std::string help = Translated(o.help);
    out += left;
    if (!help.empty()) {
      const size_t width = Columns(left);
      out += width + 2 <= column ? std::string(column - width, ' ') : std::string(2, ' ');
      for (size_t at = 0; at < help.size();) {
        const size_t end = std::min(help.find('\n', at), help.size());
        if (at > 0) out += "\n" + std::string(column, ' ');
        out.append(help, at, end - at);
        at = end + 1;
      }
    }
    out += "\n";
  }
  if (program.epilogue) out += "\n" + Translated(program.epilogue);
  return out;
}

std::vector<option> LongOptions(const Program& program) {
  std::vector<option> longs;
  for (const Option& o : program.options)
    longs.push_back({o.name, o.argument ? required_argument : no_argument, nullptr, o.value});
  for (const Option& o : kCommonOptions) longs.push_back({o.name, no_argument, nullptr, o.value});
  longs.push_back({nullptr, 0, nullptr, 0});
  return longs;
}

std::string ShortOptions(const Program& program) {
  std::string shorts = ":h";
  for (const Option& o : program.options)
    if (HasShortForm(o)) {
      shorts += static_cast<char>(o.value);
      if (o.argument) shorts += ':';
    }
  return shorts;
}

void Common(const Program& program, int c, char** argv) {
  if (c == kOptHelp) {
    std::fputs(Usage(program).c_str(), stdout);
    std::exit(kExitOk);
  }
  if (c == kOptVersion) {
    std::printf("%s %s\n", program.name, VELMORA_VERSION);
    std::exit(kExitOk);
  }
  // getopt_long leaves the character of a short option in optopt, and for a
  // long one 0 (unknown) or the option's value (a missing or unwanted
  // argument), with the argument itself at optind - 1. The argument is only
  // taken for a long option, since a short one may sit inside a cluster.
  const std::string last = optind > 0 ? argv[optind - 1] : "";
  const bool isLong = last.compare(0, 2, "--") == 0 &&
                      (c == ':' || optopt == 0 || optopt > 0xff || last.find('=') != std::string::npos);
  const std::string given = isLong ? last.substr(0, last.find('=')) : std::string("-") + static_cast<char>(optopt);
  if (c == ':') UsageError(program, i18n::Fill(_("%1 needs a value"), {given}));
  if (isLong && optopt != 0) UsageError(program, i18n::Fill(_("%1 takes no value"), {given}));
  UsageError(program, i18n::Fill(_("unknown option %1"), {given}));
}

long Count(const Program& program, const char* optionName, const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < low || n > high)
    UsageError(program, i18n::Fill(_("%1 takes a whole number from %2 to %3, not '%4'"),
                                   {optionName, std::to_string(low), std::to_string(high), text}));
  return n;
}

}  // namespace cli
