/*
 * Turns a raised error number into a registry record, a report to the user and the end of the run.
 * RtRaise notes where the run stands, discards the text operands, flushes the channels and has
 * ErrorReport write the record and show the message, on a text console or else in a message box;
 * EndRun then unwinds to RtMain. WaitForKey holds the screen for both error reports and
 * interruptions. A fatal exception takes another path: its texts are rendered while the program
 * runs, because the handler only puts ready pieces together.
 */
#include "runtime/errors.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crash.h"
#include "platform/library.h"
#include "platform/os.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/error_numbers.h"
#include "runtime/frame.h"
#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

constexpr char kErrorKey[] = "Software\\Orvalis\\Tessel V6.3\\RUNTIME\\ERROR";
constexpr char kEnvKey[] = "Software\\Orvalis\\Tessel V6.3\\ENV";
constexpr char kLibraryFile[] = "Q7R2RE63.DLL";
constexpr char kLibraryEntry[] = "$VkGetErrMsg";
constexpr char kHelpFile[] = "Q7R2REF.HLP";
// Folder plus file name stays within 259 characters: 247 + 12 for the library, 248 + 11 for the
// help file.
constexpr size_t kLibraryFolderMax = 247;
constexpr size_t kHelpFolderMax = 248;

constexpr char kLineClose[] = "\x8Ds]";                      // 行]
constexpr char kErrorOpen[] = "\x8Ds]:\x83G\x83\x89\x81[[";  // 行]:エラー[
// The literals are broken where the next letter is a hex digit, which the escape before it would
// swallow.
constexpr char kPressKey[] =                                 // \r\n任意のキーを押してください
    "\r\n\x94"
    "C\x88\xD3\x82\xCC\x83L\x81[\x82\xF0\x89\x9F\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2";
constexpr char kInterrupted[] =
    "\r\n\x92\x86\x92"
    "f\x82\xB5\x82\xDC\x82\xB5\x82\xBD";           // \r\n中断しました
constexpr char kMode[] = "\x93\xC6\x97\xA7\x8C^";  // 独立型
constexpr char kVersion[] = "V6.30 L10 U002+1";
constexpr char kNoModule[] =  // (モジュール名不明)
    "(\x83\x82\x83W\x83\x85\x81[\x83\x8B\x96\xBC\x95s\x96\xBE)";
constexpr char kCrashMessage[] =  // 続行不可能なエラーが発生しました
    "\x91\xB1\x8Ds\x95s\x89\xC2\x94\x5C\x82\xC8\x83G\x83\x89\x81["
    "\x82\xAA\x94\xAD\x90\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD ";

using MessageEntry = uint32_t (*)(void* library, uint32_t number, char* buffer, uint32_t size);

struct SystemCodeError {
  uint32_t code;
  uint16_t error;
};

constexpr SystemCodeError kSystemErrors[] = {
    {ScInvalidFunction, ErInvalidArgument},
    {ScFileNotFound, ErFileNotFound},
    {ScPathNotFound, ErFileNotFound},
    {ScTooManyOpenFiles, ErTooManyFiles},
    {ScAccessDenied, ErAccessDenied},
    {ScNotEnoughMemory, ErOutOfMemory},
    {ScBadFormat, ErBadMedium},
    {ScInvalidAccess, ErAccessDenied},
    {ScOutOfMemory, ErOutOfMemory},
    {ScInvalidDrive, ErDeviceNotReady},
    {ScCurrentDirectory, ErDeviceNotReady},
    {ScNotSameDevice, ErDeviceNotReady},
    {ScNoMoreFiles, ErDiskFull},
    {ScWriteProtected, ErWriteProtected},
    {ScUnknownUnit, ErDeviceUnavailable},
    {ScNotReady, ErDeviceNotReady},
    {ScNotDosDisk, ErBadMedium},
    {ScSectorNotFound, ErBadMedium},
    {ScOutOfPaper, ErDeviceUnavailable},
    {ScWriteFault, ErDiskFull},
    {ScReadFault, ErReadPastEnd},
    {ScSharingViolation, ErAccessDenied},
    {ScLockViolation, ErAccessDenied},
    {ScWrongDisk, ErDeviceUnavailable},
    {ScHandleDiskFull, ErDiskFull},
    {ScNotSupported, ErNotSupported},
    {ScNetworkAccessDenied, ErBadFileName},
    {ScFileExists, ErFileExists},
    {ScInvalidParameter, ErInvalidArgument},
    {ScDriveLocked, ErDriveLocked},
    {ScOpenFailed, ErFileNotFound},
    {ScNameTooLong, ErNameTooLong},
    {ScDiskFull, ErDiskFull},
    {ScNoMoreFileIds, ErTooManyFiles},
    {ScInvalidName, ErBadFileName},
    {ScAlreadyExists, ErFileExists},
    {ScInvalidDirectory, ErBadFileName},
    {ScNoAssociation, ErBadFileName},
};

// The current module is null until RtSetModule runs, and an error may come before that.
const char* ModuleName(const ModuleRecord* module) { return module && module->name ? module->name : kNoModule; }

std::string BoxTitle() { return std::string(Runtime.frame.programName) + ".EXE"; }

bool TextConsole() { return ConsoleExists() && ConsoleIsText(); }

void ConsoleText(const std::string& text) { ConsoleWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

std::string TimeText() {
  LocalTime t;
  if (!ProgramLocalTime(&t)) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// A folder named by the ENV key, HKEY_LOCAL_MACHINE first, with the file
// name appended; the first root whose value passes check wins.
template <typename Check>
bool EnvFile(const char* name, size_t maxFolder, const char* file, Check check) {
  for (RegRoot root : {RegLocalMachine, RegCurrentUser}) {
    std::string folder;
    // A value that is too long is passed over rather than cut, and the next root is tried.
    if (!RegGetValue(root, kEnvKey, name, RegText, &folder, nullptr) || folder.size() > maxFolder) continue;
    // No separator is put in, so the folder value has to end with one.
    if (check(folder + file)) return true;
  }
  return false;
}

bool HelpFileFound() {
  return EnvFile("HELP", kHelpFolderMax, kHelpFile,
                 [](const std::string& path) { return ProgramFileExists(path.c_str()); });
}

void ErrorReport(const ModuleRecord* module, uint16_t number, uint16_t line, uint32_t location) {
  const char* name = ModuleName(module);
  std::string report =
      std::string("\r\n") + name + " [" + std::to_string(line) + kErrorOpen + std::to_string(number) + "]";
  std::string time = TimeText();
  // The location is split into its low byte and the rest: 0x4C02 gives FUNC 0x4C and INFO 0x02.
  const RegValue record[] = {
      {"MODL", RegText, name, 0},
      {"LINE", RegDword, {}, line},
      {"CODE", RegDword, {}, number},
      {"FUNC", RegDword, {}, location >> 8},
      {"INFO", RegDword, {}, location & 0xFF},
      {"TIME", RegText, time, 0},
      {"MODE", RegText, kMode, 0},
      {"RTL", RegText, kVersion, 0},
  };
  RegSetValues(RegCurrentUser, kErrorKey, record, sizeof record / sizeof record[0]);  // a failure is not reported

  char message[256];
  if (TextConsole()) {
    ConsoleText(report);
    if (MessageLookup(number, message, sizeof message)) ConsoleText(std::string("\r\n") + message);
    WaitForKey(false);
    return;
  }
  if (MessageLookup(number, message, sizeof message)) report = report + "\n" + message;
  ProgramMessageBox(BoxTitle(), report);
}

}  // namespace

// Does not return, except when the run is already ending or the number is 0; then only the
// location is recorded and the caller must leave by itself.
void RtRaise(uint16_t number, uint32_t location) {
  ErrorState& e = Runtime.errors;
  FrameState& f = Runtime.frame;
  e.location = location;
  RealEnvSet();
  if (f.ending || number == 0) return;
  e.number = number;
  e.line = f.currentLine;
  e.module = f.currentModule;
  // Set before the flush and the report, so that an error raised by either returns at once instead
  // of starting a second report.
  f.ending = true;
  TextStackDiscard();
  if (e.trap) {
    f.ending = false;
    e.trap(number, location);
  }
  ChannelsFlush();
  // FrameInterrupt ends the run itself; it comes back only while interruptions are disabled, and
  // then the EndRun below does it without a report.
  if (number == ErInterruption) {
    FrameInterrupt();
  } else {
    f.exitStatus = 1;
    ErrorReport(e.module, number, e.line, location);
  }
  EndRun();
}

uint16_t SystemErrorToRuntimeError() {
  // Read first, as the registry write below may change the last error; callers for the same reason
  // ask right after the failed call.
  uint32_t code = OsLastError();
  const RegValue value{"APIERR", RegDword, {}, code};
  RegSetValues(RegCurrentUser, kErrorKey, &value, 1);
  for (const SystemCodeError& s : kSystemErrors)
    if (s.code == code) return s.error;
  return ErDeviceFault;
}

void WaitForKey(bool interrupted) {
  ErrorState& e = Runtime.errors;
  // Counted down however the wait ends, EndRun's unwinding included.
  struct Depth {
    uint32_t& depth;
    explicit Depth(uint32_t& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(e.waitDepth);

  std::string text = kPressKey;
  if (interrupted) {
    const FrameState& f = Runtime.frame;
    text = std::string(kInterrupted) + " " + ModuleName(f.currentModule) + "[" + std::to_string(f.currentLine) +
           kLineClose + " " + kPressKey;
  }
  if (!TextConsole()) {
    ProgramMessageBox(BoxTitle(), text);
    return;
  }
  ConsoleText(text);
  ConsoleClearKeys();
  ConsoleShowCaret(true);
  e.waiting = true;
  while (e.waiting && !ConsoleKeyWaiting()) {
    // EndRun throws, so waiting has to be cleared before it; the lines after the loop are not
    // reached.
    if (!ConsoleWaitMessage() || !ConsoleExists()) {
      e.waiting = false;
      EndRun();
    }
  }
  e.waiting = false;
  ConsoleShowCaret(false);
  // Drops the key that ended the wait, which the next input would otherwise read.
  ConsoleClearKeys();
  ConsoleText("\r\n");
  HelpClose();
}

bool MessageLookup(uint16_t number, char* buffer, uint32_t size) {
  if (size == 0) return false;
  // Opened and closed for each lookup. A library that cannot be opened, lacks the entry or has no
  // text for the number sends the search on to the next root.
  return EnvFile("TESSEL", kLibraryFolderMax, kLibraryFile, [&](const std::string& path) {
    void* library = LibraryOpen(path.c_str());
    if (!library) return false;
    auto entry = reinterpret_cast<MessageEntry>(LibraryEntry(library, kLibraryEntry));
    uint32_t found = entry ? entry(library, number, buffer, size) : 0;
    LibraryClose(library);
    buffer[size - 1] = '\0';  // whatever the library did with the last byte
    return found != 0;
  });
}

bool MessageLibraryPlace(std::string* folder, std::string* file) {
  *file = kLibraryFile;
  // Goes by the registry value alone: unlike MessageLookup it does not open the library, so true
  // does not mean that the file is there.
  for (RegRoot root : {RegLocalMachine, RegCurrentUser}) {
    if (RegGetValue(root, kEnvKey, "TESSEL", RegText, folder, nullptr) && folder->size() <= kLibraryFolderMax)
      return true;
  }
  folder->clear();
  return false;
}

void HelpClose() {
  // The viewer would be asked to close the file here; there is none.
  HelpFileFound();
}

uint32_t HelpRequest() {
  uint16_t number = Runtime.errors.number;
  if (!HelpFileFound() || number == 0) return 0;
  // 1002 becomes 100002, past the range of the 16-bit number, hence the wider result.
  return (number >= 1000 && number <= 2008) ? number + 99000u : number;
}

void CrashNoteModule(const ModuleRecord* module) {
  CrashTexts& c = Runtime.errors.crash;
  const char* name = ModuleName(module);
  // Both forms fall back together, so the message and the record name the same module.
  if (!CrashRenderOutput(&c.name, name) || !CrashRenderHive(&c.nameData, name)) {
    CrashRenderOutput(&c.name, kNoModule);
    CrashRenderHive(&c.nameData, kNoModule);
  }
}

void InstallFatalExceptionFilter() {
  CrashTexts& c = Runtime.errors.crash;
  // The box's title is the console window's, which bears the program's name.
  std::string head = Runtime.frame.programName[0] ? std::string(Runtime.frame.programName) + ": " : std::string();
  CrashRenderOutput(&c.head, head + kCrashMessage);
  CrashRenderOutput(&c.lineTail, std::string(kLineClose) + "\n");
  CrashRenderHive(&c.modeData, kMode);
  CrashRenderHive(&c.versionData, kVersion);
  CrashNoteModule(Runtime.frame.currentModule);
  CrashPrepareRecord(RegCurrentUser, kErrorKey);
  // Last, because the handler uses the texts and the record prepared above.
  CrashInstall(FatalExceptionFilter);
}

void RemoveFatalExceptionFilter() { CrashRemove(); }

// Works with buffers on the stack and texts made ready earlier, with no std::string. The line is
// read now; the module name is the one CrashNoteModule rendered last.
void FatalExceptionFilter(const CrashException* exception) {
  const CrashTexts& c = Runtime.errors.crash;
  uint16_t line = Runtime.frame.currentLine;
  CrashLine message;
  message.Put(c.head);
  message.Put(c.name);
  message.Put(" [", 2);
  message.PutDecimal(line);
  message.Put(c.lineTail);
  CrashWriteError(message);

  char lineData[16], addressData[16], codeData[16];
  // The number after each name is its length, 5 for XMODL and 4 for XRTL, and must follow a
  // changed name.
  const HiveItem record[] = {
      {"XMODL", 5, c.nameData.bytes, c.nameData.length},
      {"XLINE", 5, lineData, HiveRenderDword(line, lineData)},
      {"XMODE", 5, c.modeData.bytes, c.modeData.length},
      {"XRTL", 4, c.versionData.bytes, c.versionData.length},
      {"XADDR", 5, addressData, HiveRenderDword(exception->address, addressData)},
      {"XCODE", 5, codeData, HiveRenderDword(exception->code, codeData)},
  };
  CrashWriteRecord(record, sizeof record / sizeof record[0]);
}

bool RtMessageText(uint16_t number, char* buffer, uint32_t size) { return MessageLookup(number, buffer, size); }

bool RtMessageLibraryPlace(std::string* folder, std::string* file) { return MessageLibraryPlace(folder, file); }
