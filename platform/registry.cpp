/*
 * Stores and reads registry values in hive files, one path per root. The plain calls find the path
 * from the environment and pass it to the At variants, which do the work on a named file. Writing
 * renders all values first and then hands them to HiveUpdate in one call; reading loads the file,
 * finds the value's raw data and parses it as the type asked for.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/hive_file.h"
#include "platform/hive_text.h"
#include "platform/os.h"

namespace {

// Renders values for the file; false when a name or a text cannot be held.
bool RenderItems(const RegValue* values, size_t count, std::string* names, std::string* data, HiveItem* items) {
  for (size_t k = 0; k < count; ++k) {
    const RegValue& v = values[k];
    if (!HiveEscape(v.name, &names[k])) return false;
    if (v.type == RegText) {
      std::string text;
      if (!HiveEscape(v.text, &text)) return false;
      data[k] = "\"" + text + "\"";
    } else {
      char buf[16];
      data[k].assign(buf, HiveRenderDword(v.dword, buf));
    }
    // The item points into names[k] and data[k], so neither string may change or go away while
    // items is in use.
    items[k] = HiveItem{names[k].data(), names[k].size(), data[k].data(), data[k].size()};
  }
  return true;
}

}  // namespace

bool RegHivePath(RegRoot root, std::string* path) {
  if (root == RegCurrentUser) {
    const char* config = Os.getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
      *path = config;
    } else {
      const char* home = Os.getenv("HOME");
      if (!home || home[0] == '\0') return false;
      *path = std::string(home) + "/.config";
    }
    *path += "/orvalis/user.reg";
    return true;
  }
  const char* dirs = Os.getenv("XDG_CONFIG_DIRS");
  std::string_view list = dirs && dirs[0] ? dirs : "/etc/xdg";
  // The first folder that is usable: a relative one is ignored.
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view first = list.substr(0, colon);
    // With "etc:/opt/a:/opt/b" the relative "etc" is skipped and /opt/a is taken, without a check
    // that it exists.
    if (!first.empty() && first[0] == '/') {
      *path = std::string(first) + "/orvalis/system.reg";
      return true;
    }
    // The last folder has no colon after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  *path = "/etc/xdg/orvalis/system.reg";
  return true;
}

bool RegSetValuesAt(const char* hive, RegRoot root, std::string_view key, const RegValue* values, size_t count) {
  // The arrays below have a fixed size, so a larger count is refused before anything is rendered.
  if (count > kHiveItemsMax) return false;
  std::string names[kHiveItemsMax];
  std::string data[kHiveItemsMax];
  HiveItem items[kHiveItemsMax];
  if (!RenderItems(values, count, names, data, items)) return false;
  auto target = std::make_unique<HiveTarget>();
  if (!HiveTargetFor(hive, target.get())) return false;
  std::string section = HiveSection(root, key);
  struct stat st;
  // Room for the new items plus the file at its present size; a file that stat cannot find counts
  // as 0 bytes.
  size_t capacity =
      HiveItemsLength(section, items, count) + (Os.stat(hive, &st) == 0 ? static_cast<size_t>(st.st_size) : 0);
  // Another writer may make the file larger between the look and the lock.
  for (int tries = 0; tries < 4; ++tries) {
    std::vector<char> in(capacity), out(capacity);
    long r =
        HiveUpdate(*target, section, items, count, HiveBuffers{in.data(), in.size(), out.data(), out.size()}, true);
    // Zero is success and a negative result is failure. A positive one becomes the base of the
    // next capacity, doubled to leave room for more growth: 3000 gives buffers of 6000 bytes.
    if (r <= 0) return r == 0;
    capacity = static_cast<size_t>(r) * 2;
  }
  return false;
}

bool RegSetValues(RegRoot root, std::string_view key, const RegValue* values, size_t count) {
  std::string hive;
  return RegHivePath(root, &hive) && RegSetValuesAt(hive.c_str(), root, key, values, count);
}

bool RegGetValueAt(const char* hive, RegRoot root, std::string_view key, const char* name, RegType type,
                   std::string* text, uint32_t* dword) {
  std::string file;
  std::string wanted;
  std::string_view data;
  if (!HiveEscape(name, &wanted) || !HiveReadFile(hive, &file) ||
      !HiveFindValue(file, HiveSection(root, key), wanted, &data))
    return false;
  // Only the output that matches type is used: dword here, text in the last step. The other
  // pointer is not touched.
  if (type == RegDword) return HiveParseDword(data, dword);
  std::string utf8;
  return HiveParseText(data, &utf8) && Utf8ToCp932(utf8, text);
}

bool RegGetValue(RegRoot root, std::string_view key, const char* name, RegType type, std::string* text,
                 uint32_t* dword) {
  std::string hive;
  return RegHivePath(root, &hive) && RegGetValueAt(hive.c_str(), root, key, name, type, text, dword);
}
