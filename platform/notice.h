// Notices to the person running the program: lines on standard error (the
// diagnosis after a run) or standard output (the usage), written once the
// console is gone, in the output character set. The texts are UTF-8 here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The language of messages is Japanese, as gettext would choose it:
// LANGUAGE, when the locale of messages (LC_ALL, then LC_MESSAGES, then
// LANG) is not C or POSIX, else that locale.
bool NoticeJapanese();
// Writes the UTF-8 text to fd (1 or 2) in the output character set; a
// character the set cannot hold becomes '?'. A reader that has gone away
// is not an error of the run: nothing is raised, nothing is reported.
void NoticeWrite(int fd, std::string_view utf8);
// The current folder, or "." when it cannot be told.
std::string NoticeCurrentFolder();
// The size of the file at path; false when there is none.
bool NoticeFileSize(const std::string& path, uint64_t* size);
// Up to n bytes from the start of the file at path; false when it cannot be
// read.
bool NoticeFileHead(const std::string& path, size_t n, std::string* head);
// How many entries of the current folder end in suffix, in any case.
size_t NoticeCountNamed(std::string_view suffix);
// The folder of the running program's file, or "" when it cannot be told.
std::string NoticeProgramFolder();
// Whether path names an executable file.
bool NoticeIsProgram(const std::string& path);
// The name of a signal by its number, as SIGTERM; the number when it has
// no name.
std::string NoticeSignalName(int sig);
