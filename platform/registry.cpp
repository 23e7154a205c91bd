#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/os.h"
#include "platform/program.h"

namespace {

// ---------------------------------------------------------------- lines

struct LineSpan {
  size_t start;
  size_t contentEnd;  // before a CR LF or LF
  size_t end;         // after it
};

LineSpan LineAt(std::string_view s, size_t pos) {
  LineSpan l{pos, pos, pos};
  while (l.contentEnd < s.size() && s[l.contentEnd] != '\n') ++l.contentEnd;
  l.end = l.contentEnd < s.size() ? l.contentEnd + 1 : l.contentEnd;
  if (l.contentEnd > pos && s[l.contentEnd - 1] == '\r') --l.contentEnd;
  return l;
}

std::string_view Content(std::string_view s, const LineSpan& l) { return s.substr(l.start, l.contentEnd - l.start); }

// Key and value names are compared as the system does, ASCII letters without
// regard to case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiSameNoCase(a.data(), b.data(), a.size());
}

bool IsBlank(std::string_view c) {
  for (char ch : c)
    if (ch != ' ' && ch != '\t') return false;
  return true;
}

bool IsHeader(std::string_view c) { return !c.empty() && c[0] == '['; }

bool HeaderIs(std::string_view c, std::string_view section) {
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
  return SameName(c, section);
}

// The escaped name of a value line ("name"=...) and where its data starts.
bool ValueName(std::string_view c, std::string_view* name, size_t* dataStart) {
  if (c.empty() || c[0] != '"') return false;
  size_t i = 1;
  while (i < c.size() && c[i] != '"') i += (c[i] == '\\') ? 2 : 1;
  if (i + 1 >= c.size() || c[i + 1] != '=') return false;
  *name = c.substr(1, i - 1);
  *dataStart = i + 2;
  return true;
}

int MatchItem(std::string_view c, const HiveItem* items, size_t count) {
  std::string_view name;
  size_t data;
  if (!ValueName(c, &name, &data)) return -1;
  for (size_t k = 0; k < count; ++k)
    if (SameName(name, std::string_view(items[k].name, items[k].nameLength))) return static_cast<int>(k);
  return -1;
}

struct Writer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool overflow = false;
  void Put(const char* p, size_t n) {
    if (n > capacity - length) {
      overflow = true;
      return;
    }
    std::memcpy(out + length, p, n);
    length += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  void PutItem(const HiveItem& item) {
    Put("\"", 1);
    Put(item.name, item.nameLength);
    Put("\"=", 2);
    Put(item.data, item.dataLength);
  }
};

// ---------------------------------------------------------------- files

// A signal may cut a call short (the console's handlers do not restart
// calls, so that a wait sees the signal): the call is made again, as the
// channels' calls are, rather than the record being lost.
template <typename Call>
auto Retried(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

void MakeFolders(const HiveTarget& t) {
  char path[kHivePathMax];
  std::memcpy(path, t.file, t.folderLength);
  path[t.folderLength] = '\0';
  for (size_t i = 1; i < t.folderLength; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    path[i] = '\0';
    Os.mkdir(path, 0700);
    path[i] = '/';
  }
  if (t.folderLength > 0) Os.mkdir(path, 0700);
}

bool TakeLock(int fd, bool wait) {
  if (wait) {
    while (Os.flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  for (int tries = 0; tries < 100; ++tries) {
    if (Os.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    Os.poll(nullptr, 0, 10);
  }
  return false;
}

// 0: the whole file is in buf; 1: it does not fit (*size says how large it
// is); -1: a read failed.
int ReadWhole(int fd, char* buf, size_t capacity, size_t* length, size_t* size) {
  struct stat st;
  if (Os.fstat(fd, &st) != 0) return -1;
  *size = static_cast<size_t>(st.st_size);
  if (*size >= capacity) return 1;
  *length = 0;
  while (*length < capacity) {
    ssize_t r = Os.read(fd, buf + *length, capacity - *length);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    *length += static_cast<size_t>(r);
  }
  *size = capacity * 2;  // it grew while read
  return 1;
}

bool Replace(const HiveTarget& t, const char* text, size_t n) {
  Os.unlink(t.temp);  // a replacement left by a writer that died
  int fd = Retried([&] { return Os.open(t.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return false;
  bool ok = ProgramWriteAll(fd, text, n) && Retried([&] { return Os.fsync(fd); }) == 0;
  // An interrupted close has still let the descriptor go, and the bytes were
  // synced before it.
  ok = (Os.close(fd) == 0 || errno == EINTR) && ok;
  ok = ok && Retried([&] { return Os.rename(t.temp, t.file); }) == 0;
  if (!ok) {
    Os.unlink(t.temp);
    return false;
  }
  char folder[kHivePathMax];
  if (t.folderLength == 0) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    std::memcpy(folder, t.file, t.folderLength);
    folder[t.folderLength] = '\0';
  }
  int dir = Os.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    Os.fsync(dir);  // the rename itself survives a power cut
    Os.close(dir);
  }
  return true;
}

size_t ItemsLength(std::string_view section, const HiveItem* items, size_t count) {
  size_t n = section.size() + 64;
  for (size_t k = 0; k < count; ++k) n += items[k].nameLength + items[k].dataLength + 5;
  return n;
}

long UpdateLocked(const HiveTarget& t, std::string_view section, const HiveItem* items, size_t count,
                  const HiveBuffers& b) {
  size_t length = 0;
  size_t size = 0;
  int fd = Retried([&] { return Os.open(t.file, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) {
    if (errno != ENOENT) return -1;
  } else {
    int r = ReadWhole(fd, b.in, b.inCapacity, &length, &size);
    Os.close(fd);
    if (r < 0) return -1;
    if (r > 0) return static_cast<long>(size + ItemsLength(section, items, count));
  }
  size_t n = HiveMerge(std::string_view(b.in, length), section, items, count, b.out, b.outCapacity);
  if (n == SIZE_MAX) return static_cast<long>(length + ItemsLength(section, items, count));
  return Replace(t, b.out, n) ? 0 : -1;
}

// ---------------------------------------------------------------- reading

bool ReadFile(const char* path, std::string* text) {
  int fd = Retried([&] { return Os.open(path, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t r = Os.read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    text->append(buf, static_cast<size_t>(r));
  }
  Os.close(fd);
  return ok;
}

bool ParseText(std::string_view d, std::string* utf8) {
  if (d.empty() || d[0] != '"') return false;
  utf8->clear();
  for (size_t i = 1; i < d.size(); ++i) {
    if (d[i] == '"') return true;
    if (d[i] == '\\' && i + 1 < d.size()) ++i;
    utf8->push_back(d[i]);
  }
  return false;
}

bool ParseDword(std::string_view d, uint32_t* value) {
  if (d.size() < 7 || !SameName(d.substr(0, 6), "dword:")) return false;
  uint32_t v = 0;
  size_t i = 6;
  for (; i < d.size() && i < 14; ++i) {
    char c = d[i];
    int digit = (c >= '0' && c <= '9')                           ? c - '0'
                : (AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'F') ? AsciiUpper(c) - 'A' + 10
                                                                 : -1;
    if (digit < 0) break;
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  if (i == 6 || !IsBlank(d.substr(i))) return false;
  *value = v;
  return true;
}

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
    items[k] = HiveItem{names[k].data(), names[k].size(), data[k].data(), data[k].size()};
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the core

bool HiveTargetFor(std::string_view file, HiveTarget* t) {
  if (file.empty() || file.size() + 6 > kHivePathMax) return false;
  std::memcpy(t->file, file.data(), file.size());
  t->file[file.size()] = '\0';
  std::memcpy(t->temp, t->file, file.size());
  std::memcpy(t->temp + file.size(), ".tmp", 5);
  std::memcpy(t->lock, t->file, file.size());
  std::memcpy(t->lock + file.size(), ".lock", 6);
  size_t slash = file.rfind('/');
  t->folderLength = slash == std::string_view::npos ? 0 : (slash == 0 ? 1 : slash);
  return true;
}

size_t HiveMerge(std::string_view in, std::string_view section, const HiveItem* items, size_t count, char* out,
                 size_t capacity) {
  if (count > kHiveItemsMax) return SIZE_MAX;
  Writer w{out, capacity};
  bool found[kHiveItemsMax] = {};
  size_t insertAt = SIZE_MAX;  // after the last non-blank line of the key's section
  bool lastBlank = false;
  bool inTarget = false;
  for (size_t pos = 0; pos < in.size();) {
    LineSpan l = LineAt(in, pos);
    std::string_view c = Content(in, l);
    if (IsHeader(c)) {
      // Only the first section of the key counts, as a reader finds it first.
      inTarget = insertAt == SIZE_MAX && HeaderIs(c, section);
      if (inTarget) insertAt = l.end;
    } else if (inTarget) {
      if (!IsBlank(c)) insertAt = l.end;
      int k = MatchItem(c, items, count);
      if (k >= 0) found[k] = true;
    }
    lastBlank = IsBlank(c);
    pos = l.end;
  }

  if (insertAt == SIZE_MAX) {
    if (in.empty()) {
      w.Put("REGEDIT4\n");
    } else {
      w.Put(in);
      if (in.back() != '\n') w.Put("\n");
    }
    if (!lastBlank) w.Put("\n");
    w.Put(section);
    w.Put("\n");
    for (size_t k = 0; k < count; ++k) {
      w.PutItem(items[k]);
      w.Put("\n");
    }
    return w.overflow ? SIZE_MAX : w.length;
  }

  inTarget = false;
  bool seen = false;
  for (size_t pos = 0; pos < insertAt;) {
    LineSpan l = LineAt(in, pos);
    std::string_view c = Content(in, l);
    int k = -1;
    if (IsHeader(c)) {
      inTarget = !seen && HeaderIs(c, section);
      seen = seen || inTarget;
    } else if (inTarget) {
      k = MatchItem(c, items, count);
    }
    if (k >= 0) {
      w.PutItem(items[k]);
      w.Put(in.substr(l.contentEnd, l.end - l.contentEnd));
    } else {
      w.Put(in.substr(l.start, l.end - l.start));
    }
    pos = l.end;
  }
  if (insertAt > 0 && in[insertAt - 1] != '\n') w.Put("\n");
  for (size_t k = 0; k < count; ++k) {
    if (found[k]) continue;
    w.PutItem(items[k]);
    w.Put("\n");
  }
  w.Put(in.substr(insertAt));
  return w.overflow ? SIZE_MAX : w.length;
}

long HiveUpdate(const HiveTarget& target, std::string_view section, const HiveItem* items, size_t count,
                const HiveBuffers& buffers, bool wait) {
  if (count > kHiveItemsMax) return -1;
  MakeFolders(target);
  // A lock file of its own: the hive is replaced by rename, and a lock on the
  // replaced file would no longer keep anyone out.
  int lock = Retried([&] { return Os.open(target.lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (lock < 0) return -1;
  long result = TakeLock(lock, wait) ? UpdateLocked(target, section, items, count, buffers) : -1;
  Os.close(lock);
  return result;
}

size_t HiveRenderDword(uint32_t value, char* out) {
  static const char kHex[] = "0123456789abcdef";
  std::memcpy(out, "dword:", 6);
  for (int i = 0; i < 8; ++i) out[6 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
  return 14;
}

std::string HiveSection(RegRoot root, std::string_view key) {
  return std::string("[") + (root == RegLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER") + "\\" +
         Cp932ToUtf8(key) + "]";
}

bool HiveEscape(std::string_view cp932, std::string* out) {
  // A line of the file holds one value: no line end inside a text.
  if (cp932.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string utf8 = Cp932ToUtf8(cp932);
  std::string back;
  if (!Utf8ToCp932(utf8, &back) || back != cp932) return false;
  out->clear();
  for (char c : utf8) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  return true;
}

// ---------------------------------------------------------------- the interface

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
    if (!first.empty() && first[0] == '/') {
      *path = std::string(first) + "/orvalis/system.reg";
      return true;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  *path = "/etc/xdg/orvalis/system.reg";
  return true;
}

bool RegSetValuesAt(const char* hive, RegRoot root, std::string_view key, const RegValue* values, size_t count) {
  if (count > kHiveItemsMax) return false;
  std::string names[kHiveItemsMax];
  std::string data[kHiveItemsMax];
  HiveItem items[kHiveItemsMax];
  if (!RenderItems(values, count, names, data, items)) return false;
  auto target = std::make_unique<HiveTarget>();
  if (!HiveTargetFor(hive, target.get())) return false;
  std::string section = HiveSection(root, key);
  struct stat st;
  size_t capacity =
      ItemsLength(section, items, count) + (Os.stat(hive, &st) == 0 ? static_cast<size_t>(st.st_size) : 0);
  // Another writer may make the file larger between the look and the lock.
  for (int tries = 0; tries < 4; ++tries) {
    std::vector<char> in(capacity), out(capacity);
    long r =
        HiveUpdate(*target, section, items, count, HiveBuffers{in.data(), in.size(), out.data(), out.size()}, true);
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
  if (!HiveEscape(name, &wanted) || !ReadFile(hive, &file)) return false;
  std::string section = HiveSection(root, key);
  bool inTarget = false;
  bool seen = false;
  for (size_t pos = 0; pos < file.size();) {
    LineSpan l = LineAt(file, pos);
    std::string_view c = Content(file, l);
    pos = l.end;
    if (IsHeader(c)) {
      if (seen) break;
      inTarget = seen = HeaderIs(c, section);
      continue;
    }
    std::string_view found;
    size_t data;
    if (!inTarget || !ValueName(c, &found, &data) || !SameName(found, wanted)) continue;
    if (type == RegDword) return ParseDword(c.substr(data), dword);
    std::string utf8;
    return ParseText(c.substr(data), &utf8) && Utf8ToCp932(utf8, text);
  }
  return false;
}

bool RegGetValue(RegRoot root, std::string_view key, const char* name, RegType type, std::string* text,
                 uint32_t* dword) {
  std::string hive;
  return RegHivePath(root, &hive) && RegGetValueAt(hive.c_str(), root, key, name, type, text, dword);
}
