/*
 * Turns input paths into numbered tile sources and refusals, and later gives the bytes of one
 * source. Gather sends each path through one Walker, which reserves memory from the Budget before
 * it passes a source to walk.take; Read then loads or unpacks that source. Archives are read only
 * on the walking thread, while unpacking a tile is left to Read, which needs no open archive. A
 * reservation lives as long as the copies of a source's `reserved`, so sources must be finished
 * and dropped while the walk goes on, or a full Budget keeps Gather waiting.
 */
#include "tools/prepare/tile_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ascii.h"
#include "tools/common/i18n.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace sources {
namespace {

// An archive inside an archive is read; one level further is not.
constexpr int kDeepestArchive = 2;

std::string BaseName(const std::string& inner) {
  const size_t slash = inner.find_last_of('/');
  return slash == std::string::npos ? inner : inner.substr(slash + 1);
}

// One Walker serves a whole Gather: `order` numbers takes and refusals together, so results that
// finish out of turn can be put back in input order.
struct Walker {
  Budget& budget;
  const Walk& walk;
  size_t order = 0;

  void Refuse(const std::string& shown, const std::string& why) { walk.refuse({order++, shown, why}); }

  // Returns how many tiles the archive holds, its inner archives' included,
  // whether or not they could be read.
  size_t Archive(const zipread::Archive& archive, const std::string& shown, int depth) {
    // Tiles are counted by name before they are read, so an archive whose tiles all fail gets
    // their refusals but not a "no .xml tile" one on top.
    size_t found = 0;
    for (const zipread::Entry& e : zipread::Entries(archive)) {
      if (e.folder) continue;
      const std::string at = shown + "/" + e.name;
      const bool tile = AsciiEndsNoCase(e.name, ".xml"), inner = AsciiEndsNoCase(e.name, ".zip");
      if (!tile && !inner) continue;
      if (tile) ++found;
      if (inner && depth >= kDeepestArchive) {
        Refuse(at, _("an archive inside an archive inside an archive is not read"));
        continue;
      }
      // Reserved before anything of the entry is read; its claims are capped
      // by ReadPacked before it allocates.
      const uint64_t claimed = std::min(e.size, zipread::kLargestEntry);
      // A tile of 10 MiB packed into 1 MiB reserves 1 + 10 * 3 = 31 MiB; an inner archive of the
      // same sizes, which is only unpacked, reserves 1 + 10 = 11 MiB. A refusal below gives it
      // back by leaving the iteration.
      std::shared_ptr<void> reserved =
          budget.Take(std::min(e.compressedSize, zipread::kLargestEntry) + claimed * (tile ? kReadingCost : 1));
      StatusOr<zipread::Packed> packed = zipread::ReadPacked(archive, e);
      if (!packed.ok()) {
        Refuse(at, packed.why());
        continue;
      }
      if (tile) {
        walk.take({order++, at, BaseName(e.name), {}, std::move(packed.value), std::move(reserved)});
        continue;
      }
      StatusOr<std::string> bytes = zipread::Unpack(std::move(*packed));
      if (!bytes.ok()) {
        Refuse(at, bytes.why());
        continue;
      }
      // The entry's reservation goes before the pin is waited for, so the
      // walk never waits on what it holds itself.
      reserved.reset();
      // The pin covers the unpacked archive during the recursion below. Declared before `nested`,
      // it is given back only after `nested` is destroyed.
      std::shared_ptr<void> held = budget.Pin(bytes->size());
      StatusOr<zipread::Archive> nested = zipread::OpenInMemory(std::make_shared<const std::string>(std::move(*bytes)));
      if (!nested.ok()) {
        Refuse(at, nested.why());
        continue;
      }
      const size_t n = Archive(*nested, at, depth + 1);
      if (n == 0) Refuse(at, _("no .xml tile in the archive"));
      found += n;
    }
    return found;
  }

  // A name that does not end in .zip is taken for a tile, so callers pass only .xml and .zip
  // paths. When the size cannot be told, nothing is reserved and the tile is still handed out;
  // opening it in Read decides.
  void File(const fs::path& path, bool loose = false) {
    const std::string name = path.filename().string();
    if (!AsciiEndsNoCase(name, ".zip")) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(path, ec);
      if (!ec && size > zipread::kLargestEntry) {
        Refuse(path.string(),
               i18n::Fill(_("larger than the %1 MiB a tile may have"), {std::to_string(zipread::kLargestEntry >> 20)}));
        return;
      }
      walk.take({order++, path.string(), name, path, std::nullopt, budget.Take(ec ? 0 : size * kReadingCost), loose});
      return;
    }
    StatusOr<zipread::Archive> archive = zipread::Open(path);
    if (!archive.ok()) {
      Refuse(path.string(), archive.why());
      return;
    }
    if (Archive(*archive, path.string(), 1) == 0) Refuse(path.string(), _("no .xml tile in the archive"));
  }

  void Folder(const fs::path& folder, const fs::path& skip) {
    const FolderInputs held = SearchFolder(folder, skip);
    // A search that broke off refuses the folder as a whole: what it had found by then is not
    // read.
    if (held.error) {
      Refuse(folder.string(), i18n::Fill(_("cannot search the folder: %1"), {held.error.message()}));
      return;
    }
    if (held.inputs.empty()) {
      Refuse(folder.string(), _("no .xml tile or .zip archive in the folder"));
      return;
    }
    if (walk.skip)
      for (const fs::path& p : held.others) walk.skip(p);
    for (const fs::path& p : held.inputs) File(p, true);
  }
};

// The size is checked again here, because the file may have grown since File measured it, or File
// could not measure it at all.
StatusOr<std::string> ReadFile(const fs::path& path) {
  const int fd = regular::Open(path, regular::Links::kFollow);
  if (fd < 0) return Status::Failed(i18n::Fill(_("cannot open: %1"), {regular::Why(errno)}));
  // One byte past the largest tile tells a file that is too large.
  StatusOr<std::string> bytes = regular::ReadFrom(fd, zipread::kLargestEntry + 1);
  ::close(fd);
  if (!bytes.ok()) return Status::Failed(i18n::Fill(_("cannot read: %1"), {bytes.why()}));
  if (bytes->size() > zipread::kLargestEntry)
    return Status::Failed(
        i18n::Fill(_("larger than the %1 MiB a tile may have"), {std::to_string(zipread::kLargestEntry >> 20)}));
  return bytes;
}

}  // namespace

// With a capacity of 176 MiB and 50 pinned, a request for 200 is cut to 126 and waits until only
// the pins are left. Without the cut the wait would never end.
std::shared_ptr<void> Budget::Take(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  bytes = std::min(bytes, capacity_ - pinned_);
  freed_.wait(lock, [&] { return used_ + bytes <= capacity_; });
  used_ += bytes;
  // A shared_ptr runs its deleter even for a null pointer, so the last copy to go calls Give. The
  // deleter keeps `this`: the Budget must outlive its reservations.
  return std::shared_ptr<void>(nullptr, [this, bytes](void*) { Give(bytes, false); });
}

// Pins count in used_ as well; pinned_ tells Take which part will not come back while it waits.
// The inner min keeps the unsigned subtraction from wrapping, so a pin may be cut down to 0.
std::shared_ptr<void> Budget::Pin(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Whatever is pinned leaves room for one tile of the largest size.
  bytes = std::min(bytes, capacity_ - pinned_ - std::min(capacity_ - pinned_, zipread::kLargestEntry * 2));
  freed_.wait(lock, [&] { return used_ + bytes <= capacity_; });
  used_ += bytes;
  pinned_ += bytes;
  return std::shared_ptr<void>(nullptr, [this, bytes](void*) { Give(bytes, true); });
}

void Budget::Give(uint64_t bytes, bool pinned) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= bytes;
    if (pinned) pinned_ -= bytes;
  }
  // Notified after the lock is released, so that a woken waiter can take it at once.
  freed_.notify_all();
}

FolderInputs SearchFolder(const fs::path& folder, const fs::path& skip) {
  FolderInputs held;
  std::error_code& ec = held.error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Errors about a single entry go to `kind`; in `ec` they would end the whole search.
    std::error_code kind;
    // `equivalent` compares the folders themselves, so `skip` is recognised however its path is
    // spelt.
    if (it->is_directory(kind) && !skip.empty() && fs::equivalent(it->path(), skip, kind)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(kind)) continue;
    const std::string name = it->path().filename().string();
    (AsciiEndsNoCase(name, ".xml") || AsciiEndsNoCase(name, ".zip") ? held.inputs : held.others).push_back(it->path());
  }
  // The same tiles in the same order on every machine.
  std::sort(held.inputs.begin(), held.inputs.end());
  std::sort(held.others.begin(), held.others.end());
  return held;
}

void Gather(const std::vector<std::string>& inputs, const fs::path& skip, Budget& budget, const Walk& walk) {
  Walker w{budget, walk};
  for (const std::string& input : inputs) {
    const fs::path path(input);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
      w.Refuse(input, _("no such file or folder"));
    else if (fs::is_directory(st))
      w.Folder(path, skip);
    else if (!fs::is_regular_file(st))
      w.Refuse(input, _("not a regular file"));
    else if (AsciiEndsNoCase(input, ".xml") || AsciiEndsNoCase(input, ".zip"))
      w.File(path);
    else
      w.Refuse(input, _("not a .xml tile, a .zip archive or a folder"));
  }
}

// A source from an archive can be read once: its packed bytes are moved out, and its `file` is
// empty. `reserved` stays with the source, so the budget is still charged while the caller works
// on the bytes.
StatusOr<std::string> Read(Source& source) {
  if (!source.packed) return ReadFile(source.file);
  zipread::Packed packed = std::move(*source.packed);
  source.packed.reset();
  return zipread::Unpack(std::move(packed));
}

}  // namespace sources
