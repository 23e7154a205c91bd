// What velmora-batch does for one mesh folder: finding the converter,
// starting it there without a shell, and reading what a run left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace batch {

// An executable named `name`: the one given, else the one beside this
// program, else the first on PATH (absolute PATH entries only, so the current
// folder never supplies a program). Empty when there is none.
std::filesystem::path FindProgram(const std::string& name, const std::string& given);

struct Run {
  std::filesystem::path folder;
  pid_t pid = -1;
};

// Starts `program` in `folder` (empty: here), in a process group of its own,
// with `answers` as its whole standard input and its output in FOLDER/LOG
// (empty: this program's). What it writes on standard error is kept aside
// until AppendStderr, so the transcript stays the console's text alone.
// Empty and `why` set when it could not start.
std::optional<Run> Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& folder, const std::string& answers, const std::string& log,
                         std::string& why);

// Where a run's standard error is kept, and adding it to the end of the log
// once the run has ended.
std::filesystem::path StderrPath(const std::filesystem::path& folder, const std::string& log);
void AppendStderr(const std::filesystem::path& folder, const std::string& log);

// The converter's error report in a transcript: its report line and the
// message line after it, joined by a blank ("" when there is none).
std::string ErrorReport(const std::filesystem::path& log);

// The converter's interruption report in a transcript ("" when none).
std::string InterruptionReport(const std::filesystem::path& log);

// The output pair a good run made: the newest STEM_H.hdr that has its
// STEM_H.bil beside it.
std::optional<std::filesystem::path> OutputHeader(const std::filesystem::path& folder);

// "exit status 1", "killed by signal 9", ... from a waitpid status.
std::string Ending(int status);

}  // namespace batch
