// The command line. The routine takes none: --help, -h and --version are
// answered before the run starts, in the GNU forms (--vers, "--"), a word
// that is no option of these gets the usage on standard error, and an
// operand is noted, said once after the run, and left alone.
#pragma once

#include <string>
#include <vector>

enum ArgumentAnswer { ArgRun, ArgHelp, ArgVersion, ArgUnknown };

// What the arguments after the program's name ask for (the first of
// --help and --version given); the operands go to ignored, and a word that
// is no option to *bad.
ArgumentAnswer ReadArguments(int argc, const char* const* argv, std::vector<std::string>* ignored, std::string* bad);

// The texts of the answers, UTF-8.
std::string UsageText(bool japanese);
std::string VersionText();

// The exit status of a command line misused.
constexpr int kUsageStatus = 2;

// Answers --help or --version on standard output (0), or a word that is no
// option with a line and the usage on standard error (kUsageStatus);
// false: run.
bool AnswerArguments(int argc, const char* const* argv, std::vector<std::string>* ignored, int* status);
