// Raising errors, the translation of system codes, the message library and
// its lookup, the help steps, and the crash handler.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "tests/runtime_support.h"
#include "runtime/errors.h"
#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "tests/registry_support.h"
#include "tests/system_codes_support.h"

namespace {

// The runtime writes its error records under this key: APIERR for system codes, and the names
// starting with X for crashes.
constexpr char kErrorKey[] = "Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR";
// TESSEL and HELP under this key name the folders of the message library and of the help file.
constexpr char kEnvKey[] = "Software\\Orvalis\\Tessel V6.3\\ENV";
const ModuleRecord kModule{nullptr, 7, "Velmora"};

// Reads straight from the user hive's file, so a check sees what was really stored. The text slot
// is null because a number is wanted.
bool UserDword(const HiveScope& h, const char* name, uint32_t* value) {
  return RegGetValueAt(h.userHive.c_str(), RegCurrentUser, kErrorKey, name, RegDword, nullptr, value);
}

bool UserText(const HiveScope& h, const char* name, std::string* text) {
  return RegGetValueAt(h.userHive.c_str(), RegCurrentUser, kErrorKey, name, RegText, text, nullptr);
}

// The ASSERT returns only from this helper; the calling test goes on after a failed write.
void SetEnv(RegRoot root, const char* name, const std::string& folder) {
  RegValue v{name, RegText, folder, 0};
  ASSERT_TRUE(RegSetValues(root, kEnvKey, &v, 1));
}

// ---------------------------------------------------------------- RtRaise

TEST(ErrorsRaise, TrapGetsTheErrorWithItsState) {
  ErrorTrapScope trap;
  RtSetModule(&kModule);
  RtSetLine(17);
  // An operand is left on the stack on purpose, so that the raise has something to discard.
  uint8_t bytes[] = {'a', 'b'};
  TextPushTemp(bytes, 2);
  EXPECT_RAISES(RtRaise(75, 0x2A03), 75, 0x2A03);
  EXPECT_EQ(TextStackDepth(), 0) << "the operand stack is discarded";
  EXPECT_EQ(Runtime.errors.number, 75);
  EXPECT_EQ(Runtime.errors.line, 17);
  EXPECT_EQ(Runtime.errors.module, &kModule);
  EXPECT_EQ(Runtime.errors.location, 0x2A03u);
  EXPECT_FALSE(Runtime.frame.ending) << "a trapped error is handled";
  // A second raise must get through as well, which it could not if the first had left the run
  // marked as ending.
  EXPECT_RAISES(RtRaise(9, 0xBF02), 9, 0xBF02);
  RtSetLine(0);
  // The module pointers are shared state and would otherwise show up in the errors of later tests.
  Runtime.frame.currentModule = Runtime.frame.mainModule = nullptr;
}

TEST(ErrorsRaise, IgnoredWhileEndingAndForNumberZero) {
  ErrorTrapScope trap;
  // Raising records the location first and the number only if the error counts. Both calls below
  // therefore change the location, while the number stays 0.
  Runtime.errors.number = 0;
  RtRaise(0, 0x1234);  // returns: nothing to raise
  EXPECT_EQ(Runtime.errors.number, 0);
  EXPECT_EQ(Runtime.errors.location, 0x1234u);
  EXPECT_FALSE(Runtime.frame.ending);

  Runtime.frame.ending = true;  // a report or EndRun under way
  RtRaise(67, 0x4401);          // returns: ignored
  EXPECT_EQ(Runtime.errors.number, 0) << "an ignored error is not recorded";
  EXPECT_EQ(Runtime.errors.location, 0x4401u) << "but its location is";
  EXPECT_TRUE(Runtime.frame.ending);
  // Left set, this mark would make every later raise in the process return without effect.
  Runtime.frame.ending = false;
}

// ---------------------------------------------------------------- system codes

TEST(ErrorsSystem, EveryCodeOfTheTableAndApiErr) {
  HiveScope hives;
  std::vector<SystemCodeCase> cases(std::begin(kSystemCodeErrors), std::end(kSystemCodeErrors));
  // Codes outside the table share one error. They include 0 and the largest 32-bit value, so the
  // lookup has to cope with both ends.
  for (uint32_t unlisted : {0u, 6u, 31u, 999u, 0xFFFFFFFFu}) cases.push_back({unlisted, kUnlistedCodeError});
  for (const SystemCodeCase& c : cases) {
    // The translation takes its input from the last system error, not from an argument.
    OsSetLastError(c.code);
    EXPECT_EQ(SystemErrorToRuntimeError(), c.error) << "system code " << c.code;
    uint32_t apierr = 0;
    ASSERT_TRUE(UserDword(hives, "APIERR", &apierr));
    // The untranslated system code is stored, also when the table does not list it.
    EXPECT_EQ(apierr, c.code);
  }
}

TEST(ErrorsSystem, FileExistsIsSixtyFourAndLeavesApiErr) {
  HiveScope hives;
  OsSetLastError(80);
  EXPECT_EQ(SystemErrorToRuntimeError(), 64);
  // The hive file is read as text here to fix its form: 80 is written as eight hex digits,
  // 00000050.
  EXPECT_NE(ReadAll(hives.userHive).find("\"APIERR\"=dword:00000050\n"), std::string::npos);
  OsSetLastError(999);
  EXPECT_EQ(SystemErrorToRuntimeError(), 27);
  EXPECT_NE(ReadAll(hives.userHive).find("\"APIERR\"=dword:000003e7\n"), std::string::npos);
}

TEST(ErrorsSystem, UnwritableRegistryStillTranslates) {
  TempFolder t;
  WriteAll(t / "file", "");
  // The configuration folder is a regular file, so no hive can be created below it. Storing the
  // code fails, but the translation of code 2 to 63 must not depend on that.
  EnvScope user("XDG_CONFIG_HOME", (t / "file").c_str());
  OsSetLastError(2);
  EXPECT_EQ(SystemErrorToRuntimeError(), 63);
  EXPECT_TRUE(std::filesystem::is_regular_file(t / "file"));
}

// ---------------------------------------------------------------- the message library

const uint16_t kRaisedNumbers[] = {5,  6,  7,  9,  10, 11, 13, 15, 16, 27, 28, 50, 51, 52, 54,   55,   57,
                                   59, 60, 61, 63, 64, 66, 67, 71, 72, 73, 75, 82, 89, 98, 1000, 1002, 1006};

using MessageEntry = uint32_t (*)(void*, uint32_t, char*, uint32_t);

// Opens the message library for one test and closes it again. The order of the members matters:
// entry is looked up through handle, so handle must be initialised first. If the library does not
// open, entry is null and the destructor has nothing to close.
struct Library {
  void* handle = dlopen(VELMORA_MSGLIB_DIR "Q7R2RE63.DLL", RTLD_NOW | RTLD_LOCAL);
  MessageEntry entry = handle ? reinterpret_cast<MessageEntry>(dlsym(handle, "$VkGetErrMsg")) : nullptr;
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(ErrorsLibrary, HasAMessageForEveryNumberRaised) {
  Library lib;
  ASSERT_NE(lib.entry, nullptr) << dlerror();
  for (uint16_t number : kRaisedNumbers) {
    char buffer[256];
    // With the buffer full of 'x', a missing terminator shows as a length of 256.
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t r = lib.entry(lib.handle, number, buffer, sizeof buffer);
    EXPECT_NE(r, 0u) << number;
    size_t n = strnlen(buffer, sizeof buffer);
    EXPECT_LT(n, sizeof buffer) << number;
    EXPECT_GT(n, 0u) << number;
    std::string back;
    // Going to UTF-8 and back must give the same bytes, which a damaged or halved double-byte
    // character would not.
    EXPECT_TRUE(Utf8ToCp932(Cp932ToUtf8(std::string(buffer, n)), &back) && back == std::string(buffer, n))
        << "code page 932 text for " << number;
  }
  char buffer[256];
  // 65536 + 9 has 9 in its low 16 bits, so it would find a message if the library cut the number
  // to 16 bits.
  for (uint32_t number : {0u, 1u, 8u, 99u, 1001u, 65536u + 9u})
    EXPECT_EQ(lib.entry(lib.handle, number, buffer, 256), 0u);
  ASSERT_NE(lib.entry(lib.handle, 9, buffer, 256), 0u);
  EXPECT_STREQ(buffer,
               "\x93Y\x8E\x9A\x82\xAA\x90\xE9\x8C\xBE\x82\xCC\x94\xCD\x88\xCD\x8AO\x82\xC5\x82\xB7\x81"
               "B");
}

TEST(ErrorsLibrary, NeverWritesPastTheBuffer) {
  Library lib;
  ASSERT_NE(lib.entry, nullptr);
  char full[256];
  ASSERT_NE(lib.entry(lib.handle, 9, full, sizeof full), 0u);
  // The message for 9 consists of double-byte characters only, so a cut text must have an even
  // length. With size 4 the terminator leaves room for three bytes, of which at most two may be
  // used.
  for (uint32_t size = 0; size <= 8; ++size) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t r = lib.entry(lib.handle, 9, buffer, size);
    // Everything from the given size on must still hold the filler, also when the call reports
    // failure.
    for (size_t k = size; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], '#') << "size " << size;
    // Returning 0 for a buffer this small is allowed, and its text is then not checked.
    if (r == 0) continue;
    size_t n = std::strlen(buffer);
    EXPECT_LT(n, size);
    EXPECT_EQ(n % 2, 0u) << "whole double-byte characters";
    EXPECT_EQ(std::string(buffer, n), std::string(full, n));
  }
  EXPECT_EQ(lib.entry(lib.handle, 9, nullptr, 256), 0u);
}

TEST(ErrorsLookup, MachineHiveThenUserHive) {
  HiveScope hives;
  char buffer[256];
  EXPECT_FALSE(MessageLookup(9, buffer, sizeof buffer)) << "no TESSEL anywhere";

  // The values change step by step, and each lookup must see the new ones at once: user only, then
  // a useless machine folder beside a good user folder, then neither, then machine only.
  SetEnv(RegCurrentUser, "TESSEL", VELMORA_MSGLIB_DIR);
  ASSERT_TRUE(MessageLookup(9, buffer, sizeof buffer)) << "the user hive when the machine has none";
  EXPECT_EQ(buffer[0], '\x93');
  EXPECT_FALSE(MessageLookup(3, buffer, sizeof buffer)) << "a number without a message";

  SetEnv(RegLocalMachine, "TESSEL", hives.folder / "nothing/");
  EXPECT_TRUE(MessageLookup(9, buffer, sizeof buffer)) << "a machine folder without the library";

  SetEnv(RegCurrentUser, "TESSEL", hives.folder / "nothing/");
  EXPECT_FALSE(MessageLookup(9, buffer, sizeof buffer));
  // The user's folder is still the wrong one, so only the machine's value can make this succeed.
  SetEnv(RegLocalMachine, "TESSEL", VELMORA_MSGLIB_DIR);
  EXPECT_TRUE(MessageLookup(9, buffer, sizeof buffer));
}

TEST(ErrorsLookup, TesselMustBeAShortText) {
  HiveScope hives;
  char buffer[256];
  // The library's folder named with "./" until the name has n bytes.
  auto named = [](size_t n) {
    // Each "./" adds two bytes without leading to another folder, and one extra "/" makes up an
    // odd byte. From a folder name of 20 bytes, 247 is reached with 113 pairs, which make 246, and
    // the slash.
    std::string folder = VELMORA_MSGLIB_DIR;
    while (folder.size() + 2 <= n) folder += "./";
    if (folder.size() < n) folder += "/";
    return folder;
  };
  // Stops the test if the build's own folder name is already too long to be padded to the limit.
  ASSERT_EQ(named(248).size(), 248u);
  SetEnv(RegLocalMachine, "TESSEL", named(248));
  EXPECT_FALSE(MessageLookup(9, buffer, sizeof buffer)) << "248 bytes are one too many";
  SetEnv(RegLocalMachine, "TESSEL", named(247));
  EXPECT_TRUE(MessageLookup(9, buffer, sizeof buffer)) << "247 bytes are allowed";

  // The number replaces the text under the same name, so the lookup finds a value but has to
  // refuse its type.
  RegValue dword{"TESSEL", RegDword, {}, 1};
  ASSERT_TRUE(RegSetValues(RegLocalMachine, kEnvKey, &dword, 1));
  EXPECT_FALSE(MessageLookup(9, buffer, sizeof buffer)) << "not a text";
}

TEST(ErrorsLookup, SmallBufferStaysTerminated) {
  HiveScope hives;
  SetEnv(RegLocalMachine, "TESSEL", VELMORA_MSGLIB_DIR);
  char buffer[6];
  std::memset(buffer, '#', sizeof buffer);
  // The size passed is one less than the real buffer, so the sixth byte shows a write past the
  // end.
  ASSERT_TRUE(MessageLookup(9, buffer, 5));
  EXPECT_LT(std::strlen(buffer), 5u);
  EXPECT_EQ(buffer[5], '#');
  // Size 0 has no room even for the terminator, so the lookup has to fail.
  EXPECT_FALSE(MessageLookup(9, buffer, 0));
}

// ---------------------------------------------------------------- help

TEST(ErrorsHelp, TopicOfTheLastErrorWhenTheFileIsThere) {
  HiveScope hives;
  // HelpRequest takes the topic from the last error number, which the test sets directly instead
  // of raising.
  Runtime.errors.number = 9;
  EXPECT_EQ(HelpRequest(), 0u) << "no HELP value";
  std::string folder = hives.folder / "help/";
  std::filesystem::create_directories(folder);
  SetEnv(RegCurrentUser, "HELP", folder);
  EXPECT_EQ(HelpRequest(), 0u) << "no help file";
  WriteAll(folder + "Q7R2REF.HLP", "help");
  struct Case {
    uint16_t number;
    uint32_t topic;
  } cases[] = {{0, 0}, {9, 9}, {999, 999}, {1000, 100000}, {1006, 100006}, {2008, 101008}, {2009, 2009}};
  // The numbers stand on both sides of each edge. 1000 and 2008 gain 99000, so 2008 gives topic
  // 101008, while 999 and 2009 are their own topics.
  for (const Case& c : cases) {
    Runtime.errors.number = c.number;
    EXPECT_EQ(HelpRequest(), c.topic) << c.number;
  }
  Runtime.errors.number = 0;
}

// ---------------------------------------------------------------- the crash handler

uintptr_t Opaque(uintptr_t v) {
  // The empty asm statement claims to change v, so the compiler cannot know the value. Without it
  // the null address and the zero divisor would be constants that the compiler may act on.
  asm volatile("" : "+r"(v));
  return v;
}

// Faults the sanitizers do not see coming, so that the signal itself arrives.
void StoreToNull() {
#if defined(__x86_64__)
  asm volatile("movl $1, (%0)" : : "r"(Opaque(0)) : "memory");
#else
  *reinterpret_cast<volatile int*>(Opaque(16)) = 1;
#endif
}

void IllegalInstruction() { __builtin_trap(); }

void DivideByZero() {
#if defined(__x86_64__)
  int quotient = 7;
  // idivl divides the 64-bit value in edx:eax, so cltd first extends the sign of eax into edx. The
  // zero divisor then makes the processor fault, which arrives as SIGFPE.
  asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(static_cast<int>(Opaque(0))) : "edx", "cc");
#else
  raise(SIGFPE);
#endif
}

// The mapping keeps its 4096 bytes while the file behind it shrinks to 0, so touching the page
// gives SIGBUS. The file is unlinked at once and lives on only through its descriptor. Exit code 3
// on a failed setup cannot be mistaken for death by a signal.
void TouchTruncatedMapping() {
  char path[] = "/tmp/velmora-bus.XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  if (ftruncate(fd, 4096) != 0) _exit(3);
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(3);
  static_cast<volatile char*>(p)[0] = 1;
}

// The signal is sent, not caused by an instruction, so there is no fault code or address to
// record.
void RaiseSegv() { raise(SIGSEGV); }

// Runs in the child process of a death test. The filter must be installed before the crash, and
// the module and line are set first because the message and the record quote them.
void CrashWith(void (*crash)(), bool withModule) {
  std::strcpy(Runtime.frame.programName, "velmora");
  Runtime.frame.currentModule = nullptr;
  InstallFatalExceptionFilter();
  if (withModule) RtSetModule(&kModule);
  RtSetLine(42);
  crash();
  // A crash function that returned would end here with code 0, which the death test rejects
  // because it expects a signal.
  _exit(0);  // not reached
}

TEST(ErrorsCrashDeathTest, RecordAndMessageForEachKindOfFault) {
  HiveScope hives;
  struct Case {
    const char* what;
    void (*crash)();
    int signal;
    uint32_t code;
  } cases[] = {
    {"store to null", StoreToNull, SIGSEGV, 0xC0000005},
    {"illegal instruction", IllegalInstruction, SIGILL, 0xC000001D},
#if defined(__x86_64__)
    {"integer division by zero", DivideByZero, SIGFPE, 0xC0000094},
#endif
    {"bus error", TouchTruncatedMapping, SIGBUS, 0xC0000005},
    {"signal sent, no fault", RaiseSegv, SIGSEGV, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // Without this the values of the case before could pass for those of a crash that recorded
    // nothing.
    std::filesystem::remove(hives.userHive);
    // The child writes the record to the hive file, and the parent reads it from there after the
    // child's death. The handler must still let the process die of the original signal.
    EXPECT_EXIT(CrashWith(c.crash, true), testing::KilledBySignal(c.signal),
                "^velmora: 続行不可能なエラーが発生しました Velmora \\[42行\\]\n")
        << c.what;
    std::string text;
    uint32_t value = 0;
    ASSERT_TRUE(UserText(hives, "XMODL", &text)) << c.what;
    EXPECT_EQ(text, "Velmora");
    ASSERT_TRUE(UserDword(hives, "XLINE", &value));
    EXPECT_EQ(value, 42u);
    ASSERT_TRUE(UserText(hives, "XMODE", &text));
    EXPECT_EQ(text, "\x93\xC6\x97\xA7\x8C^");
    ASSERT_TRUE(UserText(hives, "XRTL", &text));
    EXPECT_EQ(text, "V6.30 L10 U002+1");
    ASSERT_TRUE(UserDword(hives, "XCODE", &value));
    EXPECT_EQ(value, c.code) << c.what;
    ASSERT_TRUE(UserDword(hives, "XADDR", &value));
    // A sent signal has no address and stores 0xFFFFFFFF; a real fault must store something else.
    if (c.code == 0xFFFFFFFF)
      EXPECT_EQ(value, 0xFFFFFFFFu) << c.what;
    else
      EXPECT_NE(value, 0xFFFFFFFFu) << c.what;
  }
}

TEST(ErrorsCrashDeathTest, NoModuleAndEarlierValuesKept) {
  HiveScope hives;
  // These names lack the leading X of the crash record, so the handler must leave both values as
  // they are.
  const RegValue earlier[] = {{"MODL", RegText, "Velmora", 0}, {"CODE", RegDword, {}, 9}};
  ASSERT_TRUE(RegSetValues(RegCurrentUser, kErrorKey, earlier, 2));
  EXPECT_EXIT(CrashWith(StoreToNull, false), testing::KilledBySignal(SIGSEGV),
              "続行不可能なエラーが発生しました \\(モジュール名不明\\) \\[42行\\]");
  std::string text;
  uint32_t code = 0;
  ASSERT_TRUE(UserText(hives, "XMODL", &text));
  // The registry holds the replacement name as code page 932 bytes, while the message on the error
  // stream is UTF-8.
  EXPECT_EQ(text, "(\x83\x82\x83W\x83\x85\x81[\x83\x8B\x96\xBC\x95s\x96\xBE)");
  ASSERT_TRUE(UserText(hives, "MODL", &text));
  EXPECT_EQ(text, "Velmora");
  ASSERT_TRUE(UserDword(hives, "CODE", &code));
  EXPECT_EQ(code, 9u);
}

TEST(ErrorsCrashDeathTest, UnwritableRegistryStillShowsTheMessage) {
  TempFolder t;
  WriteAll(t / "file", "");
  // No record can be stored here, and the message and the signal must come all the same.
  EnvScope user("XDG_CONFIG_HOME", (t / "file").c_str());
  EXPECT_EXIT(CrashWith(StoreToNull, true), testing::KilledBySignal(SIGSEGV),
              "続行不可能なエラーが発生しました Velmora \\[42行\\]");
}

}  // namespace
