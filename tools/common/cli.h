// The one option grammar and error convention of the tools: getopt_long
// with GNU forms, --help and --version on standard output (exit 0), an
// unknown option, a missing argument or any other usage error as one line
// and where to find the usage on standard error (exit 2), and every other
// message as "PROGRAM: text".
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit statuses every tool shares; a tool may add its own above these.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The option values getopt_long returns for the two options every tool has.
constexpr int kOptHelp = 'h';
constexpr int kOptVersion = 0x100;

// One option of a tool, as getopt_long takes it and as --help shows it.
struct Option {
  const char* name;      // the long form, without "--"
  int value;             // what getopt_long returns: a letter, which is then the short form too, or above 0xff
  const char* argument;  // the value's name in --help ("N", "FILE.tif"), marked N_(); null when none is taken
  const char* help;      // marked N_(); a line after the first starts at the help column
};

// A tool's --help is its synopsis, a blank line, the options in the
// table's order (then --help and --version) and, after a blank line, the
// epilogue, each part translated on its own. The help column is the same in
// every language: two past the widest English "  -x, --name=ARG" of at
// most kWidestAligned columns; a wider one has its help two spaces after it.
constexpr size_t kWidestAligned = 25;

struct Program {
  const char* name;             // as messages begin: "velmora-batch"
  const char* synopsis;         // "usage: ..." and what the tool does, ending in a newline; marked N_()
  std::vector<Option> options;  // the tool's own
  const char* epilogue;         // ending in a newline, or null; marked N_()
};

// The --help text, translated.
std::string Usage(const Program& program);

// `text` as a message shows it: every control character (a newline, ESC,
// DEL, ...) written as an escape (\n, \t, \r or \xHH), so a name can neither
// break a line that tools read back nor reach a terminal as a command.
std::string Shown(std::string_view text);

// True when `name` holds a control character.
bool HasControl(std::string_view name);

// "PROGRAM: text" on standard error, `text` as Shown.
void Error(const Program& program, const std::string& text);

// "PROGRAM: text" (as Shown), then "Try 'PROGRAM --help' for more information.", on
// standard error; exits 2. The usage itself would bury the line that says
// what was wrong.
[[noreturn]] void UsageError(const Program& program, const std::string& text);

// The long options of a tool with --help and --version added, ready for
// getopt_long (terminated by a zero entry).
std::vector<option> LongOptions(const Program& program);

// The short option string, 'h' and the letters among the tool's options,
// with errors left to us (leading ':' so a missing argument is told apart
// from an unknown option).
std::string ShortOptions(const Program& program);

// What every tool does with getopt_long's answers that are not its own:
// --help and --version print and exit 0; '?' and ':' are usage errors.
// Returns only for the tool's own options.
void Common(const Program& program, int c, char** argv);

// A count given to an option ("-j 4"): the number, or a usage error naming
// the option when the text is not a whole number from `low` to `high`.
long Count(const Program& program, const char* optionName, const char* text, long low, long high);

}  // namespace cli
