#include "tools/common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tools/common/i18n.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace cli {

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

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

std::vector<option> WithCommon(std::vector<option> own) {
  own.push_back({"help", no_argument, nullptr, kOptHelp});
  own.push_back({"version", no_argument, nullptr, kOptVersion});
  own.push_back({nullptr, 0, nullptr, 0});
  return own;
}

std::string ShortOptions(const std::string& own) { return ":h" + own; }

void Common(const Program& program, int c, char** argv) {
  if (c == kOptHelp) {
    std::fputs(_(program.usage), stdout);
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
