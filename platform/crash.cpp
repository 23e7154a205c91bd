/*
 * Work is split between ordinary running time and the signal handler. Beforehand, texts are
 * rendered into fixed CrashText buffers and the record's file and section are copied into static
 * storage, because those steps use std::string and may allocate. When a fault comes, the handler
 * gives the terminal back, calls the installed filter and then lets the signal end the process;
 * the filter can build a CrashLine and write it and the record from the prepared storage. A
 * non-null installedFilter also marks the handlers as installed.
 */
#include "platform/crash.h"

#include <errno.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/hive_file.h"
#include "platform/hive_text.h"
#include "platform/os.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/rescue.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

CrashFilter installedFilter = nullptr;
struct sigaction previousActions[kSignalCount];
stack_t previousStack;
// Static, because after a stack overflow the ordinary stack has no room left for the handler.
alignas(64) char handlerStack[128 * 1024];

// The record's file and key, and room to merge it, all fixed beforehand.
bool recordPrepared = false;
HiveTarget recordTarget;
char recordSection[1024];
size_t recordSectionLength = 0;
char recordIn[256 * 1024];
char recordOut[256 * 1024 + 4096];

uint32_t ExceptionCode(int sig, int code) {
  switch (sig) {
    case SIGILL:
      return 0xC000001D;
    case SIGFPE:
      return code == FPE_INTDIV ? 0xC0000094 : 0xC0000090;
    default:
      return 0xC0000005;  // SIGSEGV, SIGBUS: an access violation
  }
}

uint32_t FaultAddress(void* context) {
  if (!context) return 0xFFFFFFFF;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  // The cast keeps the low half: 0x555555551234 becomes 0x55551234.
  return static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uint32_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0xFFFFFFFF;
#endif
}

void Handler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  CrashException exception{0xFFFFFFFF, 0xFFFFFFFF};
  // A signal sent by a process (si_code 0 or below) comes with no fault.
  if (info && info->si_code > 0) {
    exception.code = ExceptionCode(sig, info->si_code);
    exception.address = FaultAddress(context);
  }
  // The terminal first: the message is then written where the shell shows it.
  RescueTerminal();
  if (installedFilter) installedFilter(&exception);
  // The default action goes back before the raise; otherwise the raised signal would enter this
  // handler again.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  Os.sigaction(sig, &fallback, nullptr);
  errno = savedErrno;
  Os.raise(sig);  // delivered, by the default action, once the handler returns
}

}  // namespace

bool CrashInstall(CrashFilter filter) {
  // Without this, a second install would save our own Handler as the previous action, and the
  // original ones would be lost.
  if (installedFilter) CrashRemove();
  stack_t stack;
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  stack.ss_flags = 0;
  if (Os.sigaltstack(&stack, &previousStack) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // All four are blocked while the handler runs, so a fault inside the filter cannot enter it a
  // second time.
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  // Set before the first action is installed, so that a signal arriving during the loop already
  // finds its filter.
  installedFilter = filter;
  for (int i = 0; i < kSignalCount; ++i) {
    // Only the actions already replaced are put back: a failure at i = 2 restores 1 and then 0.
    if (Os.sigaction(kSignals[i], &action, &previousActions[i]) != 0) {
      while (i-- > 0) Os.sigaction(kSignals[i], &previousActions[i], nullptr);
      Os.sigaltstack(&previousStack, nullptr);
      installedFilter = nullptr;
      return false;
    }
  }
  return true;
}

void CrashRemove() {
  if (!installedFilter) return;
  // The actions go first and the stack after them, so Handler is not left installed without its
  // alternate stack.
  for (int i = 0; i < kSignalCount; ++i) Os.sigaction(kSignals[i], &previousActions[i], nullptr);
  Os.sigaltstack(&previousStack, nullptr);
  installedFilter = nullptr;
}

bool CrashRenderOutput(CrashText* text, std::string_view cp932) {
  std::string out = Cp932ToOutput(cp932);
  text->length = 0;
  // A text that does not fit is refused whole and left empty, not cut, which could split a
  // character.
  if (out.size() > kCrashTextMax) return false;
  std::memcpy(text->bytes, out.data(), out.size());
  text->length = static_cast<uint16_t>(out.size());
  return true;
}

bool CrashRenderHive(CrashText* text, std::string_view cp932) {
  std::string escaped;
  text->length = 0;
  // The two quotes count towards the limit, so the escaped text may take at most 510 bytes.
  if (!HiveEscape(cp932, &escaped) || escaped.size() + 2 > kCrashTextMax) return false;
  text->bytes[0] = '"';
  std::memcpy(text->bytes + 1, escaped.data(), escaped.size());
  text->bytes[escaped.size() + 1] = '"';
  text->length = static_cast<uint16_t>(escaped.size() + 2);
  return true;
}

bool CrashPrepareRecord(RegRoot root, std::string_view key) {
  // Cleared first, so that a failed call leaves CrashWriteRecord refusing to write, even if an
  // earlier call had succeeded.
  recordPrepared = false;
  std::string hive;
  std::string section = HiveSection(root, key);
  if (!RegHivePath(root, &hive) || section.size() > sizeof recordSection || !HiveTargetFor(hive, &recordTarget))
    return false;
  std::memcpy(recordSection, section.data(), section.size());
  recordSectionLength = section.size();
  recordPrepared = true;
  return true;
}

void CrashLine::Put(const char* p, size_t n) {
  // What exceeds the 2048 bytes is dropped silently: with length at 2040, a put of 20 bytes keeps
  // the first 8.
  if (n > sizeof bytes - length) n = sizeof bytes - length;
  std::memcpy(bytes + length, p, n);
  length += n;
}

void CrashLine::PutDecimal(uint32_t value) {
  char digits[10];
  size_t n = 0;
  // Digits come out lowest first and are put in reverse: 305 is stored as 5, 0, 3. Testing at the
  // end gives zero its one digit, and ten places hold the largest 32-bit value.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) Put(&digits[--n], 1);
}

void CrashWriteError(const CrashLine& line) { ProgramWriteAll(2, line.bytes, line.length); }

bool CrashWriteRecord(const HiveItem* items, size_t count) {
  if (!recordPrepared) return false;
  HiveBuffers buffers{recordIn, sizeof recordIn, recordOut, sizeof recordOut};
  // No waiting without end: the lock may be held by this very process, which
  // the signal interrupted in the middle of a registry write.
  return HiveUpdate(recordTarget, std::string_view(recordSection, recordSectionLength), items, count, buffers, false) ==
         0;
}
