// Directory search: the kernel's wildcard search over one folder, and the
// file time conversions its entry record needs.
#pragma once

#include <cstdint>

// One directory entry as the search describes it. File times count 100 ns
// steps from 1601-01-01 00:00 UTC.
struct EntryRecord {
  uint32_t dwFileAttributes;
  uint64_t ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  char cFileName[260];
};

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01u;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10u;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20u;

struct FindSearch;  // the entries still to come
using FindHandle = FindSearch*;
// The handle of a search that found nothing (distinct from "no search").
extern FindSearch* const kInvalidFind;

// The pattern is split at its last "/": the folder (the current one when
// there is none) and the wildcard ("*" any run of bytes, "?" one byte, ASCII
// letters without regard to case). Entries come by their bytes with ASCII
// letters folded to upper case. kInvalidFind when nothing matches or the
// folder cannot be read.
FindHandle FindFirstFile(const char* pattern, EntryRecord* entry);
// False when no entry is left (the record is then unchanged).
bool FindNextFile(FindHandle search, EntryRecord* entry);
void FindClose(FindHandle search);

// Adds the offset from UTC in force now (not the one at that date).
uint64_t FileTimeToLocalFileTime(uint64_t utc);

struct SystemTime {
  uint16_t wYear, wMonth, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void FileTimeToSystemTime(uint64_t fileTime, SystemTime* out);

// Exposed for tests: the wildcard rule and the entry order.
bool FindMatch(const char* pattern, const char* name);
bool FindBefore(const char* a, const char* b);
