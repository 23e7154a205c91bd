// What velmora-batch does for one mesh folder: finding the converter,
// starting it there without a shell, and reading what a run left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/status.h"

namespace batch {

// An executable named `name`: the one given, else the one beside this
// program, else the first on PATH (absolute PATH entries only, so the current
// folder never supplies a program). Empty when there is none.
std::filesystem::path FindProgram(const std::string& name, const std::string& given);

struct Run {
  std::filesystem::path folder;
  pid_t pid = -1;
};

// Starts `program` in `folder` (this program's own when empty), in a process
// group of its own, with `answers` as its whole standard input, its standard
// output on `out` and its standard error on `err`. It is killed when the
// thread that started it ends (the batch's slot that starts a run waits for
// it), so no run outlives a batch that was killed; why not when it could
// not start.
StatusOr<Run> Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, const std::string& answers, int out, int err);

// The first line `program --version` writes on standard output, started
// as Start starts it, with nothing on its standard input; why not when it
// cannot run or does not end with status 0 after a line.
StatusOr<std::string> Version(const std::filesystem::path& program);

// The log of a run, FOLDER/NAME, made new: the one there before becomes
// NAME.1. Neither is opened through a symbolic link. The descriptor, or why
// not.
StatusOr<int> NewLog(const std::filesystem::path& folder, const std::string& name);

// Everything written to `fd` so far, read from its start.
std::string ReadBack(int fd);

// `text` added to the end of the log (what the run wrote on standard error
// goes after its transcript, which stays the console's text alone).
void AppendToLog(const std::filesystem::path& log, const std::string& text);

// The converter's error report in a transcript: its report line and the
// message line after it, joined by a blank ("" when there is none).
std::string ErrorReport(const std::filesystem::path& log);

// The error number of that report ("" when there is none).
std::string ReportedError(const std::filesystem::path& log);

// The converter's interruption report in a transcript ("" when none).
std::string InterruptionReport(const std::filesystem::path& log);

// Where that report says the run stopped, in the user's language ("it
// stopped at line 77 of Velmora"; "" when there is none): the report's own
// words are the converter's Japanese whatever the locale.
std::string InterruptedWhere(const std::filesystem::path& log);

// "exit status 1", "killed by signal 9", ... from a waitpid status.
std::string Ending(int status);

}  // namespace batch
