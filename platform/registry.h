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
