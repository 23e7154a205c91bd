/*
 * Gives tools their shared option handling: WithCommon and ShortOptions add help and version to a
 * tool's own options, and Common takes the getopt_long results the tool does not handle itself.
 * Common and UsageError end the process, so nothing after a call to them runs.
 */
#include "tools/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace cli {

void Error(const Program& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program.name, text.c_str());
}

void UsageError(const Program& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n%s", program.name, text.c_str(), program.usage);
  std::exit(kExitUsage);
}

std::vector<option> WithCommon(std::vector<option> own) {
  own.push_back({"help", no_argument, nullptr, kOptHelp});
  own.push_back({"version", no_argument, nullptr, kOptVersion});
  // getopt_long finds the end of the table by this all-zero entry, so it has to stay last.
  own.push_back({nullptr, 0, nullptr, 0});
  return own;
}

// The leading colon keeps getopt_long from printing its own message and makes it return ':' for a
// missing value, which Common tells apart from an unknown option.
std::string ShortOptions(const std::string& own) { return ":h" + own; }

void Common(const Program& program, int c, char** argv) {
  if (c == kOptHelp) {
    std::fputs(program.usage, stdout);
    std::exit(kExitOk);
  }
  if (c == kOptVersion) {
    std::printf("%s %s\n", program.name, VELMORA_VERSION);
    std::exit(kExitOk);
  }
  // getopt_long leaves the offending argument at optind - 1 for long options,
  // and the character in optopt for short ones.
  const std::string given = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
  if (c == ':') UsageError(program, given + " needs a value");
  UsageError(program, "unknown option " + given);
}

long Count(const Program& program, const char* optionName, const char* text, long low, long high) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would pass for one. "12x"
  // is refused because end stops at the x, "" because end does not move.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < low || n > high)
    UsageError(program, std::string(optionName) + " takes a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not '" + text + "'");
  return n;
}

}  // namespace cli
