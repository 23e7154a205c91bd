/*
 * Finds the tiles named by the inputs and reads their bytes later, one at a time. Gather sorts
 * each input into plain file, zip archive or folder and lists sources without loading tile
 * contents, noting a refusal for what it can't use and carrying on with the rest. Each source
 * records its file and an entry number, by which Read chooses between reading the file and
 * unpacking the archive entry. No handle is kept between the two steps, so files must stay
 * unchanged from gathering to reading.
 */
#include "tools/tile_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace sources {
namespace {

// Only the name is folded to lower case, so suffix must be given in lower case: "A.XML" matches
// ".xml".
bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

struct ZipCloser {
  // zip_discard closes without trying to write anything back, which suits archives opened only for
  // reading.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// On failure the result is null and why is set; unique_ptr doesn't call its deleter for null.
Archive OpenArchive(const fs::path& path, std::string& why) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message belongs to error, so it is copied into why before zip_error_fini releases it.
    why = std::string("not a readable zip archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
  }
  return Archive(z);
}

void AddArchive(const fs::path& path, Gathered& out) {
  std::string why;
  Archive z = OpenArchive(path, why);
  if (!z) {
    out.refusals.push_back({path.string(), why});
    return;
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  size_t found = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* entry = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!entry) continue;
    const std::string inner(entry);
    // Leaves out folder entries and everything but .xml; an archive inside an archive is not
    // opened.
    if (inner.empty() || inner.back() == '/' || !EndsWith(inner, ".xml")) continue;
    const size_t slash = inner.find_last_of('/');
    const std::string name = slash == std::string::npos ? inner : inner.substr(slash + 1);
    // The entry's index is kept for ReadEntry, and the bare name without inner folders is stored
    // beside the full label.
    out.sources.push_back({path.string() + "/" + inner, path, i, name});
    ++found;
  }
  if (found == 0) out.refusals.push_back({path.string(), "no .xml tile in the archive"});
}

// An entry of -1 marks a plain file; Read tests for a negative number to tell it from an archive
// entry.
void AddFile(const fs::path& path, Gathered& out) {
  const std::string name = path.filename().string();
  if (EndsWith(name, ".zip"))
    AddArchive(path, out);
  else
    out.sources.push_back({path.string(), path, -1, name});
}

// The same folder, whichever way it was named.
bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent compares the folders themselves, so links and relative names match. If it fails,
  // for instance because a folder doesn't exist, the result is false and the search goes on.
  return !b.empty() && fs::equivalent(a, b, ec);
}

void AddFolder(const fs::path& folder, const fs::path& skip, Gathered& out) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Separate from ec, so an entry whose type can't be read is passed over without ending the
    // walk.
    std::error_code kind;
    // Tiles already prepared are no input: the output folder may lie inside
    // the folder searched.
    if (it->is_directory(kind) && SameFolder(it->path(), skip)) {
      // Has to be called before the iterator moves on, as it only cancels the descent into the
      // current entry.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(kind)) continue;
    const std::string name = it->path().filename().string();
    if (EndsWith(name, ".xml") || EndsWith(name, ".zip")) found.push_back(it->path());
  }
  // A walk that breaks off adds none of its finds, so a folder is never used in part without
  // notice.
  if (ec) {
    out.refusals.push_back({folder.string(), "cannot search the folder: " + ec.message()});
    return;
  }
  if (found.empty()) {
    out.refusals.push_back({folder.string(), "no .xml tile or .zip archive in the folder"});
    return;
  }
  // The same tiles in the same order on every machine.
  std::sort(found.begin(), found.end());
  for (const fs::path& p : found) AddFile(p, out);
}

// why must be empty on entry, since the last test reads it to see whether anything failed; Read
// clears it.
std::string ReadFile(const fs::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return {};
  }
  std::string bytes;
  struct stat st {};
  // Only saves reallocations. The loop reads to the end whatever fstat said, so a wrong or missing
  // size does no harm.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
      // Drops what was read so far, so that a partial tile is not returned with the error.
      bytes.clear();
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (why.empty() && bytes.empty()) why = "the file is empty";
  return bytes;
}

std::string ReadEntry(const Source& s, std::string& why) {
  // One archive handle per read: libzip's handles are not shared across
  // threads.
  Archive z = OpenArchive(s.file, why);
  if (!z) return {};
  zip_stat_t st;
  zip_stat_init(&st);
  // The size must be known beforehand, because the buffer is allocated from it and the amount
  // unpacked is compared with it.
  if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(s.entry), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    why = std::string("cannot read the archive entry: ") + zip_strerror(z.get());
    return {};
  }
  // Declared after z and so destroyed before it, while the archive is still open.
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(s.entry), 0));
  if (!f) {
    why = std::string("cannot read the archive entry: ") + zip_strerror(z.get());
    return {};
  }
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_uint64_t got = 0;
  while (got < st.size) {
    // zip_fread may return less than asked for, so it is repeated until the size is reached; an
    // early end or an error leaves got short and is reported below.
    const zip_int64_t n = zip_fread(f.get(), bytes.data() + got, st.size - got);
    if (n <= 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  if (got != st.size) {
    why = std::string("the archive entry is damaged: ") + zip_file_strerror(f.get());
    return {};
  }
  if (bytes.empty()) why = "the file is empty";
  return bytes;
}

}  // namespace

// Keeps the order of inputs and doesn't remove repeats: a file named twice is listed twice. skip
// is compared only with folders met inside an input folder.
Gathered Gather(const std::vector<std::string>& inputs, const fs::path& skip) {
  Gathered out;
  for (const std::string& input : inputs) {
    const fs::path path(input);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
      out.refusals.push_back({input, "no such file or folder"});
    else if (fs::is_directory(st))
      AddFolder(path, skip, out);
    else if (EndsWith(input, ".xml") || EndsWith(input, ".zip"))
      AddFile(path, out);
    else
      out.refusals.push_back({input, "not a .xml tile, a .zip archive or a folder"});
  }
  return out;
}

// why tells success from failure: it is empty when the bytes are good. An empty file counts as a
// failure and sets it too.
std::string Read(const Source& source, std::string& why) {
  why.clear();
  return source.entry < 0 ? ReadFile(source.file, why) : ReadEntry(source, why);
}

}  // namespace sources
