/*
 * Serves wildcard folder searches with POSIX calls and converts file times. FindFirstFile reads
 * the whole folder once and keeps the matching names sorted; each step then takes the next name
 * and asks for its details only at that moment, so sizes and attributes are as fresh as the step.
 * The search lives on the heap until FindClose. Times are carried as 100 ns counts, and
 * FileTimeToSystemTime applies no zone, so a caller that wants local fields shifts the count with
 * FileTimeToLocalFileTime first.
 */
#include "platform/findfile.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/os.h"

struct FindSearch {
  std::string folder;              // joined with "/" and a name for stat
  std::vector<std::string> names;  // matching names, in search order
  size_t next = 0;
};

namespace {

// Only its address matters: it marks a failed search. It has static storage, so FindClose must
// never delete it.
FindSearch invalidSearch;

constexpr uint64_t kTicksPerSecond = 10000000ull;
// 134774 days of 86400 seconds. Being whole days, it divides without remainder in
// FileTimeToSystemTime.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600ll;

uint64_t ToFileTime(const struct timespec& t) {
  int64_t seconds = static_cast<int64_t>(t.tv_sec) + kSecondsFrom1601To1970;
  // The count is unsigned, so a time before 1601 is held at 0 instead of wrapping.
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// Fills the record for the next name that can still be described; an entry
// removed since the folder was read is passed over.
bool NextEntry(FindSearch* search, EntryRecord* entry) {
  while (search->next < search->names.size()) {
    const std::string& name = search->names[search->next++];
    std::string path = search->folder == "/" ? "/" + name : search->folder + "/" + name;
    struct stat st;
    // stat describes the target of a link; for a link whose target is gone it fails, and lstat
    // then describes the link itself.
    if (Os.stat(path.c_str(), &st) != 0 && Os.lstat(path.c_str(), &st) != 0) continue;
    EntryRecord e{};
    if (S_ISDIR(st.st_mode)) {
      e.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
      e.dwFileAttributes |= FILE_ATTRIBUTE_ARCHIVE;
    }
    if ((st.st_mode & S_IWUSR) == 0) e.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    e.ftLastWriteTime = ToFileTime(st.st_mtim);
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A file of 5 GiB (5368709120 bytes) gives high 1 and low 1073741824.
    e.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    e.nFileSizeLow = static_cast<uint32_t>(size);
    // The name and its NUL fit, because ReadFolder kept no name of 260 bytes or more.
    memcpy(e.cFileName, name.c_str(), name.size() + 1);
    *entry = e;
    return true;
  }
  return false;
}

bool ReadFolder(const char* pattern, FindSearch* search) {
  const char* slash = strrchr(pattern, '/');
  const char* wildcard = pattern;
  if (slash) {
    search->folder.assign(pattern, static_cast<size_t>(slash - pattern));
    // For "/a*" nothing stands before the slash, which means the root and not the current folder.
    if (search->folder.empty()) search->folder = "/";
    wildcard = slash + 1;
  } else {
    search->folder = ".";
  }
  DIR* dir = Os.opendir(search->folder.c_str());
  if (!dir) return false;
  while (struct dirent* d = Os.readdir(dir)) {
    size_t n = strlen(d->d_name);
    if (n >= sizeof(EntryRecord{}.cFileName)) continue;
    if (FindMatch(wildcard, d->d_name)) search->names.emplace_back(d->d_name, n);
  }
  Os.closedir(dir);
  std::sort(search->names.begin(), search->names.end(),
            [](const std::string& a, const std::string& b) { return FindBefore(a.c_str(), b.c_str()); });
  return true;
}

// Years are counted from 1 March, so that a leap day falls at a year's end. Day 0 becomes 719468:
// era 4, day 135080 of the era, year 369 of it, day 306 of that year, hence month index 10 and 1
// January; January and February belong to the next civil year, giving 1970.
int64_t DaysToCivil(int64_t z, int64_t* month, int64_t* day) {
  // Days since 1970-01-01 to the proleptic Gregorian calendar.
  z += 719468;
  // Division truncates toward zero; taking 146096 off a negative z first makes it round down, so
  // doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

FindSearch* const kInvalidFind = &invalidSearch;

bool FindMatch(const char* pattern, const char* name) {
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;  // last "*" seen, and where its run may end
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p && (*p == '?' ||
                      AsciiUpper(static_cast<unsigned char>(*p)) == AsciiUpper(static_cast<unsigned char>(*n)))) {
      ++p;
      ++n;
    } else if (star) {
      // On a mismatch the last "*" takes one more byte and matching restarts behind it. With "*ab"
      // and "aab" the first try fails at the second "a", and the next, from index 1, succeeds.
      // Earlier stars need no second look.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

bool FindBefore(const char* a, const char* b) {
  // Folded bytes first; names equal when folded keep a fixed order by
  // their own bytes, so the walk is the same everywhere.
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0;; ++i) {
    unsigned char fx = AsciiUpper(x[i]);
    unsigned char fy = AsciiUpper(y[i]);
    if (fx != fy) return fx < fy;
    if (x[i] == 0) break;
  }
  return strcmp(a, b) < 0;
}

// Running out of memory, an unreadable folder and a folder without a usable match all end in
// kInvalidFind, with the search already freed; no exception for lack of memory leaves here.
FindHandle FindFirstFile(const char* pattern, EntryRecord* entry) {
  FindSearch* search = new (std::nothrow) FindSearch;
  if (!search) return kInvalidFind;
  bool found = false;
  try {
    found = ReadFolder(pattern, search) && NextEntry(search, entry);
  } catch (const std::bad_alloc&) {
    found = false;
  }
  if (!found) {
    delete search;
    return kInvalidFind;
  }
  return search;
}

bool FindNextFile(FindHandle search, EntryRecord* entry) {
  if (!search || search == kInvalidFind) return false;
  try {
    return NextEntry(search, entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void FindClose(FindHandle search) {
  if (search && search != kInvalidFind) delete search;
}

uint64_t FileTimeToLocalFileTime(uint64_t utc) {
  time_t now = Os.time(nullptr);
  struct tm local;
  if (!Os.localtime_r(&now, &local)) return utc;
  int64_t shift = static_cast<int64_t>(local.tm_gmtoff) * static_cast<int64_t>(kTicksPerSecond);
  if (shift < 0 && static_cast<uint64_t>(-shift) > utc) return 0;
  // A negative shift wraps when cast and the sum wraps back: five hours west subtracts
  // 180000000000. The test above has ruled out a result below zero.
  return utc + static_cast<uint64_t>(shift);
}

void FileTimeToSystemTime(uint64_t fileTime, SystemTime* out) {
  uint64_t seconds = fileTime / kTicksPerSecond;
  uint64_t days = seconds / 86400;
  uint64_t inDay = seconds % 86400;
  int64_t month = 0;
  int64_t day = 0;
  int64_t year = DaysToCivil(static_cast<int64_t>(days) - kSecondsFrom1601To1970 / 86400, &month, &day);
  out->wYear = static_cast<uint16_t>(year);
  out->wMonth = static_cast<uint16_t>(month);
  out->wDay = static_cast<uint16_t>(day);
  out->wHour = static_cast<uint16_t>(inDay / 3600);
  out->wMinute = static_cast<uint16_t>(inDay / 60 % 60);
  out->wSecond = static_cast<uint16_t>(inDay % 60);
  out->wMilliseconds = static_cast<uint16_t>(fileTime % kTicksPerSecond / 10000);
}
