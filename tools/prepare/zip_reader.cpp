/*
 * Opens zip archives from a file or from memory, lists their entries and gets an entry's bytes in
 * two steps. ReadPacked takes the packed bytes out through libzip; Unpack inflates and checks them
 * without the archive, so it can run on another thread. Methods other than stored and deflated are
 * unpacked by libzip within the first step. Both ways of opening look for overlapping entries
 * before any entry is read, and claimed sizes are held to kLargestEntry before buffers are sized
 * by them.
 */
#include "tools/prepare/zip_reader.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codepage.h"
#include "tools/common/i18n.h"
#include "tools/common/regular_file.h"
#include "tools/prepare/zip_ranges.h"

namespace zipread {
namespace {

constexpr const char* kIncomplete = N_("not a complete zip archive (was the download cut short?)");

// Takes ownership of z when there is one; otherwise `code` decides the message. Codes that a
// truncated download can cause share one text, the rest get libzip's own.
StatusOr<Archive> Opened(zip_t* z, int code) {
  if (z) {
    Archive a;
    a.zip.reset(z);
    return a;
  }
  if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_EOF || code == ZIP_ER_READ || code == ZIP_ER_SEEK)
    return Status::Failed(_(kIncomplete));
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text from zip_error_strerror belongs to `error`, so the message is built before
  // zip_error_fini frees it.
  Status failed = Status::Failed(i18n::Fill(_("cannot open the archive: %1"), {zip_error_strerror(&error)}));
  zip_error_fini(&error);
  return failed;
}

// A name without the UTF-8 flag is taken as code page 932, as Japanese
// archivers write them. libzip returns such a name unchanged when it is
// flagged or plain ASCII, which is how the two are told apart.
std::string NameOf(zip_t* z, uint64_t i) {
  const char* rawName = zip_get_name(z, i, ZIP_FL_ENC_RAW);
  if (!rawName) return "";
  const std::string raw(rawName);
  const char* guessed = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
  if (!guessed || raw == guessed) return raw;
  std::string out;
  // Bytes that are not valid in code page 932 fall back to libzip's guess, so the entry still has
  // a name to show.
  if (ConvertText("UTF-8", "CP932", raw, &out, nullptr) != Converted::kDone) return guessed;
  return out;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using File = std::unique_ptr<zip_file_t, FileCloser>;

std::string Damaged(const std::string& what) { return i18n::Fill(_("damaged in the archive: %1"), {what}); }

// Both sizes are checked because each sets the length of a buffer: the compressed one in
// ReadPacked, the full one in Unpack and ReadByLibzip.
Status SizeAllowed(const Entry& e) {
  if (e.size <= kLargestEntry && e.compressedSize <= kLargestEntry) return Status::Ok();
  return Status::Failed(
      i18n::Fill(_("claims %1 bytes, more than the %2 MiB an entry may have"),
                 {std::to_string(std::max(e.size, e.compressedSize)), std::to_string(kLargestEntry >> 20)}));
}

// Reads exactly `want` bytes, then confirms the stream ends there (which is
// where libzip checks the CRC of what it unpacked).
bool ReadAll(zip_file_t* f, std::string& out, uint64_t want) {
  out.resize(want);
  uint64_t got = 0;
  while (got < want) {
    const zip_int64_t n = zip_fread(f, out.data() + got, want - got);
    if (n <= 0) return false;
    got += static_cast<uint64_t>(n);
  }
  // Only 0 means a proper end: 1 would be data beyond the claimed size, and -1 an error such as a
  // wrong CRC. With `want` 0 this is the only read.
  char extra;
  return zip_fread(f, &extra, 1) == 0;
}

// Refuses the archive at `path` when entries share their bytes.
Status FileHasNoSharedData(const std::filesystem::path& path) {
  // A descriptor of its own, since the one given to zip_fdopen belongs to libzip from then on.
  const int fd = regular::Open(path, regular::Links::kFollow);
  if (fd < 0) return Status::Ok();
  const ReadAt read = [fd](uint64_t offset, size_t size, std::string& out) {
    out.resize(size);
    for (size_t got = 0; got < size;) {
      const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
      // An interrupted read is tried again and a short one continued; the end of the file before
      // `size` bytes gives false, as ReadAt asks.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  const off_t total = ::lseek(fd, 0, SEEK_END);
  Status shared = total > 0 ? zipread::NoSharedData(read, total) : Status::Ok();
  ::close(fd);
  return shared;
}

// Held once per thread in Unpack, because a libdeflate decompressor may serve only one call at a
// time and is worth reusing. `d` is null when the allocation failed, which Unpack checks.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

}  // namespace

StatusOr<Archive> Open(const std::filesystem::path& path) {
  // A regular file only: libzip would wait forever in open(2) on a FIFO.
  const int fd = regular::Open(path, regular::Links::kFollow);
  if (fd < 0) {
    return Status::Failed(i18n::Fill(_("cannot open the archive: %1"), {regular::Why(errno)}));
  }
  // libzip takes an empty file for an empty archive; a download is never one.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    ::close(fd);
    return Status::Failed(_(kIncomplete));
  }
  int code = 0;
  zip_t* z = zip_fdopen(fd, 0, &code);
  // zip_fdopen takes over the descriptor only when it succeeds; after a failure it is still ours
  // to close.
  if (!z) ::close(fd);
  StatusOr<Archive> a = Opened(z, code);
  if (!a.ok()) return a;
  if (Status shared = FileHasNoSharedData(path); !shared.ok()) return shared;
  return a;
}

StatusOr<Archive> OpenInMemory(std::shared_ptr<const std::string> bytes) {
  if (bytes->empty()) {
    return Status::Failed(_(kIncomplete));
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It does not copy it either, so `bytes` must live as
  // long as the archive.
  zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (!src) {
    Status failed = Status::Failed(i18n::Fill(_("cannot read the archive: %1"), {zip_error_strerror(&error)}));
    zip_error_fini(&error);
    return failed;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  // An opened archive owns its source; after a failure the source is still ours to free.
  if (!z) zip_source_free(src);
  StatusOr<Archive> a = Opened(z, code);
  if (!a.ok()) return a;
  const ReadAt read = [&](uint64_t offset, size_t size, std::string& out) {
    // The offset is compared first, so that the subtraction cannot wrap below zero.
    if (offset > bytes->size() || size > bytes->size() - offset) return false;
    out.assign(*bytes, offset, size);
    return true;
  };
  if (Status shared = zipread::NoSharedData(read, bytes->size()); !shared.ok()) return shared;
  // Moved only now, because `read` refers to `bytes` and would find it empty during the check
  // above.
  a->bytes = std::move(bytes);
  return a;
}

std::vector<Entry> Entries(const Archive& archive) {
  zip_t* z = archive.zip.get();
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry that cannot be described is left out, so a place in `out` may differ from the
    // entry's index in the archive; reading goes by e.index.
    if (zip_stat_index(z, static_cast<uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) continue;
    Entry e;
    e.index = static_cast<uint64_t>(i);
    e.name = NameOf(z, e.index);
    e.size = st.valid & ZIP_STAT_SIZE ? st.size : 0;
    e.compressedSize = st.valid & ZIP_STAT_COMP_SIZE ? st.comp_size : 0;
    e.method = st.valid & ZIP_STAT_COMP_METHOD ? st.comp_method : kMethodStored;
    e.crc = st.valid & ZIP_STAT_CRC ? st.crc : 0;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    e.folder = !e.name.empty() && e.name.back() == '/';
    out.push_back(std::move(e));
  }
  return out;
}

// The entry is copied into the Packed, which gives Unpack the method, size and CRC without the
// archive. libzip handles are not made for concurrent use, so calls on one archive must not
// overlap.
StatusOr<Packed> ReadPacked(const Archive& archive, const Entry& entry) {
  if (Status size = SizeAllowed(entry); !size.ok()) return size;
  if (entry.encrypted) {
    return Status::Failed(_("encrypted in the archive"));
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    StatusOr<std::string> data = ReadByLibzip(archive, entry);
    if (!data.ok()) return data.status;
    return Packed{entry, std::move(*data), true};
  }
  File f(zip_fopen_index(archive.zip.get(), entry.index, ZIP_FL_COMPRESSED));
  Packed p{entry, {}, false};
  if (!f || !ReadAll(f.get(), p.data, entry.compressedSize)) {
    // libzip checks a stored entry's CRC itself, even read as stored.
    const zip_error_t* e = f ? zip_file_get_error(f.get()) : nullptr;
    return Status::Failed(Damaged(e && zip_error_code_zip(e) == ZIP_ER_CRC ? "CRC" : _("cannot read its bytes")));
  }
  return p;
}

// Bytes that libzip unpacked are returned as they are, since ReadAll has already had their CRC
// checked. The others must match both the claimed size and the CRC.
StatusOr<std::string> Unpack(Packed p) {
  if (p.unpacked) return std::move(p.data);
  std::string out;
  if (p.entry.method == kMethodStored) {
    if (p.data.size() != p.entry.size) {
      return Status::Failed(Damaged(_("size")));
    }
    out = std::move(p.data);
  } else {
    thread_local Decompressor inflater;
    if (!inflater.d) {
      return Status::Failed(_("out of memory"));
    }
    out.resize(p.entry.size);
    size_t got = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress(inflater.d, p.data.data(), p.data.size(), out.data(), out.size(), &got);
    // For a claim of 1000 bytes, a stream of 1200 fails for lack of space and one of 800 succeeds
    // with `got` 800; both are reported as a wrong size.
    if (r != LIBDEFLATE_SUCCESS || got != p.entry.size) {
      return Status::Failed(Damaged(r == LIBDEFLATE_BAD_DATA ? _("the compressed data is invalid") : _("size")));
    }
    // Swapping with an empty string frees the packed bytes now, where clear() would keep the
    // allocation.
    std::string().swap(p.data);
  }
  if (libdeflate_crc32(0, out.data(), out.size()) != p.entry.crc) {
    return Status::Failed(Damaged("CRC"));
  }
  return out;
}

StatusOr<std::string> ReadByLibzip(const Archive& archive, const Entry& entry) {
  if (Status size = SizeAllowed(entry); !size.ok()) return size;
  File f(zip_fopen_index(archive.zip.get(), entry.index, 0));
  if (!f) {
    return Status::Failed(Damaged(zip_strerror(archive.zip.get())));
  }
  std::string out;
  if (!ReadAll(f.get(), out, entry.size)) {
    const zip_error_t* e = zip_file_get_error(f.get());
    // The error is read from `f` while it is still open; when opening failed, above, only the
    // archive has one to tell.
    return Status::Failed(Damaged(e && zip_error_code_zip(e) == ZIP_ER_CRC ? "CRC" : zip_file_strerror(f.get())));
  }
  return out;
}

}  // namespace zipread
