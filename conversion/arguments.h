// The command line. The routine takes none: --help, -h and --version are
// answered before the run starts, and anything else is noted, said once
// after the run, and left alone.
#pragma once

#include <string>
#include <vector>

enum ArgumentAnswer { ArgRun, ArgHelp, ArgVersion };

// What the arguments after the program's name ask for; the ones that ask
// for nothing go to ignored.
ArgumentAnswer ReadArguments(int argc, const char* const* argv, std::vector<std::string>* ignored);

// The texts of the answers, UTF-8.
std::string UsageText(bool japanese);
std::string VersionText();

// Answers --help or --version on standard output; false: run.
bool AnswerArguments(int argc, const char* const* argv, std::vector<std::string>* ignored);
