// The handler of processor exceptions: SIGSEGV, SIGBUS, SIGILL and SIGFPE,
// on a stack of its own so that a stack overflow is caught too. What runs in
// the handler allocates nothing and makes only async-signal-safe calls:
// every text it writes is rendered ahead, while the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/hive_text.h"
#include "platform/registry.h"

struct CrashException {
  uint32_t code;     // the system's exception code; 0xFFFFFFFF when unknown
  uint32_t address;  // low 32 bits of the faulting instruction's address; 0xFFFFFFFF when unknown
};

// Runs in the handler. Afterwards the signal's default action is restored and
// the signal raised again, which ends the process.
using CrashFilter = void (*)(const CrashException* exception);

bool CrashInstall(CrashFilter filter);
void CrashRemove();

constexpr size_t kCrashTextMax = 512;

struct CrashText {
  uint16_t length;
  char bytes[kCrashTextMax];
};

// A code page 932 text in the output character set, for standard error.
bool CrashRenderOutput(CrashText* text, std::string_view cp932);
// A code page 932 text as a hive value's data: quoted, escaped UTF-8.
bool CrashRenderHive(CrashText* text, std::string_view cp932);
// Fixes where the handler writes its record: the key in the root's hive.
bool CrashPrepareRecord(RegRoot root, std::string_view key);

// ---------------------------------------------------------------- async-signal-safe

struct CrashLine {
  size_t length = 0;
  char bytes[2048];
  void Put(const char* p, size_t n);
  void Put(const CrashText& text) { Put(text.bytes, text.length); }
  void PutDecimal(uint32_t value);
};

void CrashWriteError(const CrashLine& line);
bool CrashWriteRecord(const HiveItem* items, size_t count);
