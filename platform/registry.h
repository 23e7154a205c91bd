// The registry, kept as one hive file per root in the registry's own export
// form (REGEDIT4, UTF-8): HKEY_CURRENT_USER under the user's configuration
// folder, HKEY_LOCAL_MACHINE under the first system configuration folder.
// Names and texts cross this interface in code page 932. Every failure is a
// plain false: the runtime ignores a failed registry call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum RegRoot : uint8_t { RegLocalMachine, RegCurrentUser };

enum RegType : uint8_t { RegText, RegDword };  // REG_SZ, REG_DWORD

struct RegValue {
  const char* name;
  RegType type;
  std::string_view text;  // RegText
  uint32_t dword;         // RegDword
};

// The hive file of a root, from the environment; false when none can be named.
bool RegHivePath(RegRoot root, std::string* path);

// Sets the values in the key, creating the key and the file as needed, in one
// locked replace of the file: the values land together or not at all.
bool RegSetValues(RegRoot root, std::string_view key, const RegValue* values, size_t count);
bool RegSetValuesAt(const char* hive, RegRoot root, std::string_view key, const RegValue* values, size_t count);

// Reads one value; false when the file, the key or the value is missing, or
// the value is of another type. A text comes back in code page 932.
bool RegGetValue(RegRoot root, std::string_view key, const char* name, RegType type, std::string* text,
                 uint32_t* dword);
bool RegGetValueAt(const char* hive, RegRoot root, std::string_view key, const char* name, RegType type,
                   std::string* text, uint32_t* dword);

// ---------------------------------------------------------------- the core
// What follows allocates nothing and makes only async-signal-safe calls, so
// the crash handler writes its record with it. Everything it takes is
// rendered beforehand.

// One value as it stands in the file: the escaped name (without quotes) and
// what follows "=" ("\"text\"" or "dword:0000000b").
struct HiveItem {
  const char* name;
  size_t nameLength;
  const char* data;
  size_t dataLength;
};

constexpr size_t kHivePathMax = 4096;
constexpr size_t kHiveItemsMax = 16;

struct HiveTarget {
  char file[kHivePathMax];
  char temp[kHivePathMax];  // the replacement while it is written
  char lock[kHivePathMax];  // held exclusively by each writer
  size_t folderLength;      // file[0, folderLength) is the folder
};

struct HiveBuffers {
  char* in;
  size_t inCapacity;
  char* out;
  size_t outCapacity;
};

bool HiveTargetFor(std::string_view file, HiveTarget* target);

// Merges the items into the section (the whole "[ROOT\key]" line) of the
// file and replaces the file. 0: done; -1: failed; otherwise the capacity
// that both buffers need for the file as it now is. Without wait, a lock held
// elsewhere is tried for about a second and then given up.
long HiveUpdate(const HiveTarget& target, std::string_view section, const HiveItem* items, size_t count,
                const HiveBuffers& buffers, bool wait);

// The merge alone: the file's text in, the new text out. Returns the length
// written, or SIZE_MAX when out is too small.
size_t HiveMerge(std::string_view in, std::string_view section, const HiveItem* items, size_t count, char* out,
                 size_t capacity);

// "dword:" and eight lower-case hex digits into out (at least 14 bytes).
size_t HiveRenderDword(uint32_t value, char* out);

// Rendering for the file, not async-signal-safe: the section line of a key,
// and a code page 932 text escaped in UTF-8 (false when it does not convert).
std::string HiveSection(RegRoot root, std::string_view key);
bool HiveEscape(std::string_view cp932, std::string* out);
