// The hive files: their form, the merge that keeps what it does not know,
// the locked atomic replace, and the failures that leave a file as it was.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/hive_file.h"
#include "platform/hive_text.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "tests/registry_support.h"

namespace {

namespace fs = std::filesystem;

// The key as callers pass it, without its root; kSection is the same key as the file's header line
// spells it. The two must change together.
constexpr char kKey[] = "Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR";
constexpr char kSection[] = "[HKEY_CURRENT_USER\\Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR]";

bool SetText(const std::string& hive, const char* name, std::string_view text, const char* key = kKey) {
  RegValue v{name, RegText, text, 0};
  return RegSetValuesAt(hive.c_str(), RegCurrentUser, key, &v, 1);
}

bool SetDword(const std::string& hive, const char* name, uint32_t value) {
  RegValue v{name, RegDword, {}, value};
  return RegSetValuesAt(hive.c_str(), RegCurrentUser, kKey, &v, 1);
}

// Reads a text from the current user's hive. The pointer for the other type is null here, as the
// text pointer is in GetDword.
bool GetText(const std::string& hive, const char* name, std::string* text, const char* key = kKey) {
  return RegGetValueAt(hive.c_str(), RegCurrentUser, key, name, RegText, text, nullptr);
}

bool GetDword(const std::string& hive, const char* name, uint32_t* value) {
  return RegGetValueAt(hive.c_str(), RegCurrentUser, kKey, name, RegDword, nullptr, value);
}

TEST(RegistryHive, NewFileHasTheExportForm) {
  TempFolder t;
  // The folder orvalis does not exist yet, so the write has to create it as well.
  std::string hive = t / "orvalis/user.reg";
  const RegValue values[] = {
      {"MODL", RegText, "Velmora", 0},
      {"LINE", RegDword, {}, 17},
      {"MODE", RegText, "\x93\xC6\x97\xA7\x8C^", 0},  // 独立型 in code page 932
  };
  ASSERT_TRUE(RegSetValuesAt(hive.c_str(), RegCurrentUser, kKey, values, 3));
  // The interface takes code page 932 and the file holds UTF-8. The last byte of the MODE text is
  // an ASCII ^, the second half of a two-byte character, so conversion has to go by characters,
  // not bytes. 17 is written in hexadecimal as 11.
  EXPECT_EQ(ReadAll(hive), std::string("REGEDIT4\n\n") + kSection +
                               "\n\"MODL\"=\"Velmora\"\n\"LINE\"=dword:00000011\n\"MODE\"=\"独立型\"\n");
  std::string text;
  uint32_t line = 0;
  ASSERT_TRUE(GetText(hive, "MODE", &text));
  EXPECT_EQ(text, "\x93\xC6\x97\xA7\x8C^");
  ASSERT_TRUE(GetDword(hive, "LINE", &line));
  EXPECT_EQ(line, 17u);

  struct stat st;
  ASSERT_EQ(stat(hive.c_str(), &st), 0);
  // Hive and folder are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((t / "orvalis").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(hive + ".tmp")) << "no replacement is left behind";
}

TEST(RegistryHive, TextsAreEscapedAndComeBackWhole) {
  TempFolder t;
  std::string hive = t / "user.reg";
  // A final backslash could swallow the closing quote, and =, ; and [ have a meaning elsewhere in
  // the file; inside the quotes they are plain text.
  const std::string texts[] = {"C:\\TESSEL\\", "say \"hi\"", "\\\"", "", "a=b;c", "[not a section]"};
  for (const std::string& text : texts) {
    ASSERT_TRUE(SetText(hive, "VALUE", text)) << text;
    std::string back;
    ASSERT_TRUE(GetText(hive, "VALUE", &back)) << text;
    EXPECT_EQ(back, text);
  }
  ASSERT_TRUE(SetText(hive, "PATH", "C:\\A\"B"));
  EXPECT_NE(ReadAll(hive).find("\"PATH\"=\"C:\\\\A\\\"B\"\n"), std::string::npos) << ReadAll(hive);
  // Line ends cannot stand in a value line; nor can bytes that are no text.
  EXPECT_FALSE(SetText(hive, "BAD", "two\nlines"));
  // 0x81 is the first half of a two-byte character with nothing after it.
  EXPECT_FALSE(SetText(hive, "BAD", "\x81"));
  std::string back;
  // A refused write leaves no value under that name.
  EXPECT_FALSE(GetText(hive, "BAD", &back));
}

TEST(RegistryHive, DwordsAreEightLowerCaseDigits) {
  TempFolder t;
  std::string hive = t / "user.reg";
  for (uint32_t v : {0u, 17u, 191u, 0xC0000005u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(SetDword(hive, "CODE", v));
    char expected[32];
    std::snprintf(expected, sizeof expected, "\"CODE\"=dword:%08x\n", v);
    EXPECT_NE(ReadAll(hive).find(expected), std::string::npos) << ReadAll(hive);
    // Starts at 1, so that reading back 0 proves the value was stored.
    uint32_t back = 1;
    ASSERT_TRUE(GetDword(hive, "CODE", &back));
    EXPECT_EQ(back, v);
  }
}

TEST(RegistryHive, MergeKeepsWhatItDoesNotKnow) {
  TempFolder t;
  std::string hive = t / "user.reg";
  // The same value name stands in another section, and the wanted one holds a comment's neighbour,
  // a default value and a binary value that the writer has no type for. These lines must come
  // through byte for byte.
  const std::string before =
      std::string("REGEDIT4\n\n; kept as it is\n[HKEY_CURRENT_USER\\Other]\n\"MODL\"=\"other\"\n\n") + kSection +
      "\n\"LINE\"=dword:00000001\n@=\"default\"\n\"BIN\"=hex:01,02\n\"MODL\"=\"old\"\n\n" +
      "[HKEY_CURRENT_USER\\After]\n\"X\"=dword:00000002\n";
  WriteAll(hive, before);
  // Names match without regard to case, so modl replaces the MODL line and leaves its own spelling
  // there. CODE is new and goes before the blank line that ends the section.
  const RegValue values[] = {{"modl", RegText, "Velmora", 0}, {"CODE", RegDword, {}, 9}};
  ASSERT_TRUE(RegSetValuesAt(hive.c_str(), RegCurrentUser, kKey, values, 2));
  // The value in place, the new one after the section's last line.
  EXPECT_EQ(ReadAll(hive),
            std::string("REGEDIT4\n\n; kept as it is\n[HKEY_CURRENT_USER\\Other]\n\"MODL\"=\"other\"\n\n") + kSection +
                "\n\"LINE\"=dword:00000001\n@=\"default\"\n\"BIN\"=hex:01,02\n\"modl\"=\"Velmora\"\n" +
                "\"CODE\"=dword:00000009\n\n[HKEY_CURRENT_USER\\After]\n\"X\"=dword:00000002\n");
  std::string text;
  uint32_t dword;
  ASSERT_TRUE(RegGetValueAt(hive.c_str(), RegCurrentUser, "software\\orvalis\\TESSEL V6.3\\runtime\\error", "MODL",
                            RegText, &text, nullptr));
  EXPECT_EQ(text, "Velmora");
  EXPECT_FALSE(GetDword(hive, "BIN", &dword)) << "a value of another type";
  EXPECT_FALSE(GetText(hive, "LINE", &text)) << "a value of another type";
  EXPECT_FALSE(GetText(hive, "X", &text)) << "a value of another key";
}

TEST(RegistryHive, NewSectionGoesAtTheEnd) {
  TempFolder t;
  std::string hive = t / "user.reg";
  // The file ends without a line end, with one, or with a blank line; in each case one blank line
  // separates the new section.
  for (const char* start :
       {"REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"1\"", "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"1\"\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"1\"\n\n"}) {
    WriteAll(hive, start);
    ASSERT_TRUE(SetDword(hive, "LINE", 17));
    EXPECT_EQ(ReadAll(hive), std::string("REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"1\"\n\n") + kSection +
                                 "\n\"LINE\"=dword:00000011\n");
  }
}

TEST(RegistryHive, CarriageReturnLinesAreRead) {
  TempFolder t;
  std::string hive = t / "user.reg";
  WriteAll(hive, std::string("REGEDIT4\r\n\r\n") + kSection + "\r\n\"LINE\"=dword:00000001\r\n\"MODL\"=\"x\"\r\n");
  ASSERT_TRUE(SetDword(hive, "LINE", 2));
  // The replaced line takes over the carriage return of the file, so the line ends do not become
  // mixed.
  EXPECT_EQ(ReadAll(hive),
            std::string("REGEDIT4\r\n\r\n") + kSection + "\r\n\"LINE\"=dword:00000002\r\n\"MODL\"=\"x\"\r\n");
  std::string text;
  ASSERT_TRUE(GetText(hive, "MODL", &text));
  EXPECT_EQ(text, "x");
}

TEST(RegistryHive, MissingThingsAreFailedReads) {
  TempFolder t;
  std::string hive = t / "user.reg";
  std::string text;
  EXPECT_FALSE(GetText(hive, "MODL", &text)) << "no file";
  ASSERT_TRUE(SetText(hive, "MODL", "Velmora"));
  EXPECT_FALSE(GetText(hive, "CODE", &text)) << "no value";
  EXPECT_FALSE(GetText(hive, "MODL", &text, "Software\\Orvalis\\Tessel V6.3\\ENV")) << "no key";
  EXPECT_FALSE(RegGetValueAt(hive.c_str(), RegLocalMachine, kKey, "MODL", RegText, &text, nullptr)) << "other root";
}

TEST(RegistryHive, UnwritablePlacesFailAndChangeNothing) {
  TempFolder t;
  // A plain file stands where a folder would be needed, so the path cannot be created.
  WriteAll(t / "file", "not a folder");
  EXPECT_FALSE(SetText(t / "file/orvalis/user.reg", "MODL", "Velmora"));

  std::string hive = t / "user.reg";
  ASSERT_TRUE(SetText(hive, "MODL", "before"));
  const std::string before = ReadAll(hive);
  // The system calls go through a table that a test can alter. It is put back right after the
  // call, so the failure touches that one write.
  OsCalls saved = Os;
  // The rename is the last step: the replacement is already written, and has to be removed again.
  Os.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  EXPECT_FALSE(SetText(hive, "MODL", "after"));
  Os = saved;
  EXPECT_EQ(ReadAll(hive), before);
  EXPECT_FALSE(fs::exists(hive + ".tmp"));

  // Here the failure comes earlier, while the replacement is being written; the hive itself has
  // not been touched.
  Os.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_FALSE(SetText(hive, "MODL", "after"));
  Os = saved;
  EXPECT_EQ(ReadAll(hive), before);
  EXPECT_FALSE(fs::exists(hive + ".tmp"));
}

// Separate processes read, merge and replace the same file. Without a lock round the whole
// sequence, a writer could merge into an old copy and drop a value that another had just put
// there.
TEST(RegistryHive, ConcurrentWritersLoseNothing) {
  TempFolder t;
  std::string hive = t / "user.reg";
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  pid_t pids[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      std::string name = "W" + std::to_string(w);
      bool ok = true;
      for (int r = 1; r <= kRounds; ++r) {
        RegValue v{name.c_str(), RegDword, {}, static_cast<uint32_t>(r)};
        // The call stands before ok, so the remaining rounds still run after a failure.
        ok = RegSetValuesAt(hive.c_str(), RegCurrentUser, kKey, &v, 1) && ok;
      }
      // Leaves without unwinding: a child that returned would destroy the TempFolder while others
      // are writing in it, and go on with the remaining tests.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    uint32_t v = 0;
    std::string name = "W" + std::to_string(w);
    EXPECT_TRUE(GetDword(hive, name.c_str(), &v)) << name;
    EXPECT_EQ(v, static_cast<uint32_t>(kRounds)) << name;
  }
  // One section, each writer's value once.
  std::string text = ReadAll(hive);
  EXPECT_EQ(text.find(kSection), text.rfind(kSection));
  // The three fixed lines are REGEDIT4, the blank one and the section; with six writers that makes
  // nine.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + kWriters);
}

TEST(RegistryHive, LargeFilesAreMergedWhole) {
  TempFolder t;
  std::string hive = t / "user.reg";
  std::string big = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Big]\n";
  // Close to 470,000 bytes in all, so a merge that cut its input or output at a modest buffer
  // would lose lines.
  for (int k = 0; k < 20000; ++k) big += "\"V" + std::to_string(k) + "\"=dword:00000000\n";
  WriteAll(hive, big);
  ASSERT_TRUE(SetDword(hive, "LINE", 17));
  EXPECT_EQ(ReadAll(hive), big + "\n" + kSection + "\n\"LINE\"=dword:00000011\n");
}

TEST(RegistryCore, MergeReportsAnOutputTooSmall) {
  // The lengths are given apart from the texts: 4 for LINE and 14 for dword: with its eight
  // digits.
  HiveItem item{"LINE", 4, "dword:00000011", 14};
  char out[256];
  std::string section = kSection;
  size_t n = HiveMerge("", section, &item, 1, out, sizeof out);
  ASSERT_NE(n, SIZE_MAX);
  EXPECT_EQ(std::string(out, n), "REGEDIT4\n\n" + section + "\n\"LINE\"=dword:00000011\n");
  // One byte short gives SIZE_MAX and not a shortened text, which could otherwise replace a whole
  // hive.
  EXPECT_EQ(HiveMerge("", section, &item, 1, out, n - 1), SIZE_MAX);
}

TEST(RegistryCore, WriterWithoutWaitGivesUpOnAHeldLock) {
  TempFolder t;
  std::string hive = t / "user.reg";
  HiveTarget target;
  ASSERT_TRUE(HiveTargetFor(hive, &target));
  // The lock is a file of its own. The hive is replaced by a rename, so a lock on the hive would
  // stay with the old file.
  int held = open(target.lock, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file, not to the process, so this one holds off HiveUpdate, which
  // opens the lock again, within the same test.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  HiveItem item{"LINE", 4, "dword:00000011", 14};
  char in[1024], out[1024];
  HiveBuffers buffers{in, sizeof in, out, sizeof out};
  // With waiting off, a held lock gives -1 at once and nothing is written; 0 means done, and a
  // positive result, as below, is a buffer size.
  EXPECT_EQ(HiveUpdate(target, kSection, &item, 1, buffers, false), -1);
  EXPECT_FALSE(fs::exists(hive));
  flock(held, LOCK_UN);
  EXPECT_EQ(HiveUpdate(target, kSection, &item, 1, buffers, false), 0);
  close(held);
  uint32_t v = 0;
  EXPECT_TRUE(GetDword(hive, "LINE", &v));
  EXPECT_EQ(v, 17u);
  // Too small a buffer: the size that both need comes back.
  HiveBuffers small{in, 8, out, 8};
  // The caller can enlarge both buffers to this size and try again. It exceeds the present file
  // because the output may be longer than the input.
  long need = HiveUpdate(target, kSection, &item, 1, small, true);
  EXPECT_GT(need, static_cast<long>(ReadAll(hive).size()));
}

TEST(RegistryPaths, HivesFollowTheConfigurationFolders) {
  // A null leaves the variable unset and an empty text sets it to nothing; both lead to the
  // default folder. A relative path is passed over too, so relative:/sys2 gives /sys2. Of several
  // absolute folders the first is taken.
  struct Case {
    const char* configHome;
    const char* home;
    const char* configDirs;
    const char* user;
    const char* machine;
  } cases[] = {
      {"/cfg", "/home/u", "/sys1:/sys2", "/cfg/orvalis/user.reg", "/sys1/orvalis/system.reg"},
      {nullptr, "/home/u", nullptr, "/home/u/.config/orvalis/user.reg", "/etc/xdg/orvalis/system.reg"},
      {"", "/home/u", "", "/home/u/.config/orvalis/user.reg", "/etc/xdg/orvalis/system.reg"},
      {"relative", "/home/u", "relative:/sys2", "/home/u/.config/orvalis/user.reg", "/sys2/orvalis/system.reg"},
  };
  for (const Case& c : cases) {
    // The scopes end with each round, so one case's variables do not reach the next.
    EnvScope a("XDG_CONFIG_HOME", c.configHome), b("HOME", c.home), d("XDG_CONFIG_DIRS", c.configDirs);
    std::string user, machine;
    ASSERT_TRUE(RegHivePath(RegCurrentUser, &user));
    ASSERT_TRUE(RegHivePath(RegLocalMachine, &machine));
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(machine, c.machine);
  }
  EnvScope a("XDG_CONFIG_HOME", nullptr), b("HOME", nullptr);
  std::string user;
  EXPECT_FALSE(RegHivePath(RegCurrentUser, &user)) << "no folder to name";
}

}  // namespace
