// The hive file's text: the registry's export form (REGEDIT4, UTF-8), one
// "[ROOT\\key]" line per section and one "name"=data line per value. Only the
// first section of a key counts, as a reader finds it first. The merge and
// the rendering of a dword allocate nothing and make only
// async-signal-safe calls, so the crash handler writes its record with
// them; everything they take is rendered beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

// One value as it stands in the file: the escaped name (without quotes) and
// what follows "=" ("\"text\"" or "dword:0000000b").
struct HiveItem {
  const char* name;
  size_t nameLength;
  const char* data;
  size_t dataLength;
};

constexpr size_t kHiveItemsMax = 16;

// The merge alone: the file's text in, the new text out. Returns the length
// written, or SIZE_MAX when out is too small.
size_t HiveMerge(std::string_view in, std::string_view section, const HiveItem* items, size_t count, char* out,
                 size_t capacity);
// Room the items and their section take in the file, at most.
size_t HiveItemsLength(std::string_view section, const HiveItem* items, size_t count);

// "dword:" and eight lower-case hex digits into out (at least 14 bytes).
size_t HiveRenderDword(uint32_t value, char* out);

// Rendering for the file, not async-signal-safe: the section line of a key,
// and a code page 932 text escaped in UTF-8 (false when it does not convert).
std::string HiveSection(RegRoot root, std::string_view key);
bool HiveEscape(std::string_view cp932, std::string* out);

// The data of the value with the escaped name in the section (the whole
// "[ROOT\\key]" line); false when the section or the value is missing.
bool HiveFindValue(std::string_view text, std::string_view section, std::string_view name, std::string_view* data);
// A value's data as a text (UTF-8, unescaped) or a dword; false when it is
// not of that form.
bool HiveParseText(std::string_view data, std::string* utf8);
bool HiveParseDword(std::string_view data, uint32_t* value);
