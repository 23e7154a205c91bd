/*
 * Writes, parses and checks the text record that tells whether a folder's conversion still stands,
 * and moves the recorded files aside and back around a new run. The record is held against the
 * disk: UpToDate compares the inputs' names, sizes and times, and digests the outputs again.
 * SetAsideRecorded renames the good files before a run, and DropSetAside or RestoreSetAside later
 * settles them by the names it returned. When a batch died in between, Reconcile works out the
 * outcome from what lies in the folder: the run mark, the current record and the one set aside.
 */
#include "tools/batch/batch_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

#include "conversion/encoding.h"
#include "tools/batch/batch_checks.h"
#include "tools/common/cli.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

// Compared as a whole line by ParseRecord, so a change here makes existing records unreadable and
// their folders no longer up to date.
constexpr const char* kRecordHead = "velmora-batch record 1";

bool IsTileName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  // Folds ASCII letters by hand, whatever the locale: "A.XML" and "a.xml" both count as tiles.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".xml";
}

}  // namespace

StatusOr<std::string> ReadFile(const fs::path& file) { return regular::Read(file, regular::Links::kRefuse); }

namespace {

// Empty fields are kept, so the count is exact: "a\t\tb" gives three fields and an empty line
// gives one empty field, which ParseRecord then rejects.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

std::optional<int64_t> Integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  try {
    const long long v = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: for "12x" it returns 12 with used = 2, not
    // 3, so the text is refused. Text with no number, or one out of range, throws instead.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<InputFile> Inputs(const fs::path& folder) {
  std::vector<InputFile> inputs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsTileName(name) && name != ManifestName) continue;
    struct stat st {};
    // lstat describes a link itself, not its target. An entry that vanished since it was listed is
    // left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // One count of nanoseconds, so times compare exactly: 2 s and 5 ns become 2000000005.
    inputs.push_back({name, static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  // Directory order is unspecified, while UpToDate compares this list with the recorded one
  // element by element; unsorted, an untouched folder could look changed.
  std::sort(inputs.begin(), inputs.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  return inputs;
}

namespace {

// Through libcrypto, which uses the processor's SHA instructions where it
// has them: a mesh's body is digested on the batch's own path.
struct Sha256 {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Must stay declared before `good`, whose initialiser uses it: members are initialised in the
  // order of declaration.
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  bool good = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;

  // Once a step has failed `good` stays false and later pieces are skipped, so callers need not
  // check each Add; the failure shows as an empty Hex.
  void Add(std::string_view bytes) { good = good && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1; }

  // The digest of every piece added, in lower-case hex.
  std::string Hex() {
    // Finalising ends the digest: call this once, after the last Add.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!good || EVP_DigestFinal_ex(ctx.get(), hash, &length) != 1 || length != 32)
      return std::string();  // no digest matches a file's: the record is not taken as true
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half of the byte first: 0xAF gives 10 and 15, hence "af".
    for (unsigned int i = 0; i < length; ++i) hex += kHex[hash[i] >> 4], hex += kHex[hash[i] & 15];
    return hex;
  }
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Add(bytes);
  return sha.Hex();
}

StatusOr<OutputFile> Digest(const fs::path& file, const std::function<void(std::string_view)>& seen) {
  const int fd = regular::Open(file, regular::Links::kRefuse);
  if (fd < 0) return Status{true, errno, regular::Why(errno)};
  Sha256 sha;
  uint64_t size = 0;
  // The size is the sum of the bytes actually read, so it belongs to the same content as the
  // digest. `seen` is called as the reading goes on, so what it gathered counts only if Digest
  // then succeeds.
  const Status read = regular::ReadPieces(fd, kDigestPiece, [&](std::string_view piece) {
    sha.Add(piece);
    size += piece.size();
    if (seen) seen(piece);
  });
  ::close(fd);
  if (!read.ok()) return read;
  return OutputFile{file.filename().string(), size, sha.Hex()};
}

// One tab-separated line per item, the first field naming its kind. ParseRecord tells lines apart
// by that name and the number of fields, so a change of layout has to be made in both.
std::string RecordText(const Record& r) {
  std::ostringstream out;
  out << kRecordHead << "\n"
      << "encoding\t" << static_cast<int>(r.encoding) << "\n"
      << "epsg\t" << r.epsg << "\n"
      << "warned\t" << (r.warned ? 1 : 0) << "\n";
  // Shown, so that no name can add a line or a field.
  if (!r.converter.empty())
    out << "converter\t" << cli::Shown(r.converter) << "\t" << cli::Shown(r.converterVersion) << "\n";
  for (const InputFile& i : r.inputs) out << "input\t" << i.name << "\t" << i.size << "\t" << i.mtimeNs << "\n";
  for (const OutputFile& o : r.outputs) out << "output\t" << o.name << "\t" << o.size << "\t" << o.sha256 << "\n";
  for (const Download& d : r.downloads)
    out << "download\t" << cli::Shown(d.path) << "\t" << d.size << "\t" << d.mtimeNs << "\t" << d.crcs << "\n";
  return out.str();
}

// Strict on purpose of use: one malformed or unfamiliar line voids the whole record, and the
// folder is then treated as having none. Lines after the head may come in any order; a missing
// epsg or warned keeps its default, but a missing encoding is refused at the end.
std::optional<Record> ParseRecord(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHead) return std::nullopt;
  Record r;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() == 2 && (f[0] == "encoding" || f[0] == "epsg" || f[0] == "warned")) {
      const std::optional<int64_t> v = Integer(f[1]);
      if (!v) return std::nullopt;
      if (f[0] == "encoding") r.encoding = EncodingOfText(f[1]);
      if (f[0] == "epsg") r.epsg = static_cast<int>(*v);
      if (f[0] == "warned") r.warned = *v != 0;
    } else if (f.size() == 3 && f[0] == "converter") {
      r.converter = f[1];
      r.converterVersion = f[2];
    } else if (f.size() == 4 && f[0] == "input") {
      const std::optional<int64_t> size = Integer(f[2]), mtime = Integer(f[3]);
      if (!size || !mtime || *size < 0) return std::nullopt;
      r.inputs.push_back({f[1], static_cast<uint64_t>(*size), *mtime});
    } else if (f.size() == 4 && f[0] == "output") {
      const std::optional<int64_t> size = Integer(f[2]);
      // An output is named by its file name alone: a record cannot point
      // outside its folder.
      if (!size || *size < 0 || f[1].empty() || f[1].find('/') != std::string::npos || f[1] == "." || f[1] == "..")
        return std::nullopt;
      r.outputs.push_back({f[1], static_cast<uint64_t>(*size), f[3]});
    } else if (f.size() == 5 && f[0] == "download") {
      const std::optional<int64_t> size = Integer(f[2]), mtime = Integer(f[3]);
      if (!size || !mtime || *size < 0) return std::nullopt;
      r.downloads.push_back({f[1], static_cast<uint64_t>(*size), *mtime, f[4]});
    } else {
      return std::nullopt;
    }
  }
  if (r.encoding == Encoding::kUnknown) return std::nullopt;
  return r;
}

// A missing, unreadable or malformed record all give nullopt; callers do not tell them apart.
std::optional<Record> ReadRecord(const fs::path& folder) {
  const StatusOr<std::string> text = ReadFile(folder / RecordName);
  if (!text.ok()) return std::nullopt;
  return ParseRecord(*text);
}

Status WriteRecord(const fs::path& folder, const Record& r) {
  return output::WriteFile(folder / RecordName, RecordText(r), output::Replace::kAlways);
}

namespace {

// The type and size are checked first because that costs one lstat, where the digest reads the
// whole file. The size is compared again after the digest, as the file may have changed in
// between.
bool Unchanged(const fs::path& folder, const OutputFile& o) {
  struct stat st {};
  if (::lstat((folder / o.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != o.size)
    return false;
  const StatusOr<OutputFile> now = Digest(folder / o.name);
  return now.ok() && now->size == o.size && now->sha256 == o.sha256;
}

}  // namespace

bool UpToDate(const fs::path& folder, Encoding encoding, bool allowWarnings, Outputs& outputs) {
  const std::optional<Record> r = ReadRecord(folder);
  if (!r || r->encoding != encoding || (r->warned && !allowWarnings)) return false;
  // Any tile added, removed, resized or given a new modification time counts as a change, even if
  // its bytes are the same. This comes before the outputs because it reads no file contents.
  if (r->inputs != Inputs(folder)) return false;
  // Gathered apart, so the caller's `outputs` is left untouched when the answer is false.
  Outputs found;
  for (const OutputFile& o : r->outputs) {
    if (!Unchanged(folder, o)) return false;
    if (o.name.ends_with(BodyExtension)) found.body = folder / o.name;
    if (o.name.ends_with(HeaderExtension)) found.header = folder / o.name;
    if (o.name.ends_with(".vrt")) found.vrt = folder / o.name;
  }
  // A record lacking the body, header or VRT cannot supply the paths callers expect, so it does
  // not count, however intact its other files are.
  if (found.body.empty() || found.header.empty() || found.vrt.empty()) return false;
  outputs = found;
  return true;
}

namespace {

fs::path Previous(const fs::path& folder, const std::string& name) { return folder / (name + kPreviousSuffix); }

}  // namespace

// The record is renamed after the outputs. If the batch dies midway the record is still at its own
// name, and Reconcile's last loop brings the renamed outputs back. A file whose rename failed is
// not in the returned names, so it is neither dropped nor restored later.
std::vector<std::string> SetAsideRecorded(const fs::path& folder) {
  std::vector<std::string> names;
  const std::optional<Record> r = ReadRecord(folder);
  if (r)
    for (const OutputFile& o : r->outputs)
      if (Unchanged(folder, o) && ::rename((folder / o.name).c_str(), Previous(folder, o.name).c_str()) == 0)
        names.push_back(o.name);
  // Only a record is set aside: anything else at its name is no record.
  if (r && ::rename((folder / RecordName).c_str(), Previous(folder, RecordName).c_str()) == 0)
    names.push_back(RecordName);
  return names;
}

void DropSetAside(const fs::path& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlink(Previous(folder, name).c_str());
}

// In the order SetAsideRecorded gave, the record comes back last: until then it stays set aside,
// where Reconcile can use it to finish an interrupted restore.
void RestoreSetAside(const fs::path& folder, const std::vector<std::string>& names) {
  // rename(2) moves a link itself, never what it points to.
  for (const std::string& name : names) ::rename(Previous(folder, name).c_str(), (folder / name).c_str());
}

namespace {

// Every output the record names is there as it made it.
bool Complete(const fs::path& folder, const std::optional<Record>& r) {
  // With no outputs the loop below would pass without checking anything.
  if (!r || r->outputs.empty()) return false;
  for (const OutputFile& o : r->outputs)
    if (!Unchanged(folder, o)) return false;
  return true;
}

}  // namespace

// An empty `before` still writes the file: its presence marks the run, and it then says that every
// output found is the run's.
Status MarkRun(const fs::path& folder, const std::vector<std::string>& before) {
  std::string text;
  for (const std::string& name : before) text += cli::Shown(name) + "\n";
  return output::WriteFile(folder / kRunName, text, output::Replace::kAlways);
}

void UnmarkRun(const fs::path& folder) { ::unlink((folder / kRunName).c_str()); }

void Reconcile(const fs::path& folder) {
  // Decided before anything is moved, since both the run's outputs and the set-aside files are
  // settled by this one answer.
  const bool complete = Complete(folder, ReadRecord(folder));
  if (const StatusOr<std::string> marked = ReadFile(folder / kRunName); marked.ok()) {
    if (!complete) {
      std::vector<std::string> before;
      std::istringstream lines(*marked);
      for (std::string line; std::getline(lines, line);) before.push_back(line);
      // binary_search needs sorted names. They were written through cli::Shown, so the folder's
      // names go through it too before they are compared.
      std::sort(before.begin(), before.end());
      for (const std::string& name : OutputNames(folder))
        if (!std::binary_search(before.begin(), before.end(), cli::Shown(name)))
          ::rename((folder / name).c_str(), (folder / (name + kPartialSuffix)).c_str());
    }
    // Removed after the renames, so that a batch killed among them leaves the mark for the next
    // call to go on from.
    UnmarkRun(folder);
  }
  const fs::path asideRecord = Previous(folder, RecordName);
  const StatusOr<std::string> text = ReadFile(asideRecord);
  const std::optional<Record> before = text.ok() ? ParseRecord(*text) : std::nullopt;
  if (before) {
    // The set-aside files are exactly what the record set aside names.
    std::vector<const OutputFile*> aside;
    // Checks the file at NAME.previous against the size and digest recorded for NAME. The pointers
    // refer into `before`, which outlives them.
    for (const OutputFile& o : before->outputs)
      if (Unchanged(folder, {o.name + kPreviousSuffix, o.size, o.sha256})) aside.push_back(&o);
    if (complete) {
      // The run had written its record: it was good, and what it replaced goes.
      for (const OutputFile* o : aside) ::unlink(Previous(folder, o->name).c_str());
      ::unlink(asideRecord.c_str());
    } else {
      // The run never finished: the last good conversion comes back whole,
      // and what the run made at its names is kept as unfinished.
      for (const OutputFile* o : aside) {
        const fs::path at = folder / o->name;
        // The run had already made the same bytes again, so the set-aside copy is redundant.
        // Otherwise the run's file has to move to NAME.partial first, or the rename back would
        // replace it. The record returns after the loop, so an interrupted pass can be repeated.
        if (Unchanged(folder, *o)) {
          ::unlink(Previous(folder, o->name).c_str());
          continue;
        }
        ::rename(at.c_str(), (folder / (o->name + kPartialSuffix)).c_str());
        ::rename(Previous(folder, o->name).c_str(), at.c_str());
      }
      ::rename(asideRecord.c_str(), (folder / RecordName).c_str());
    }
  }
  // Anything else set aside (its record gone or changed) comes back where
  // nothing has taken its name since.
  std::error_code ec;
  const std::string suffix = kPreviousSuffix;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix)) continue;
    // "A_H.vrt.previous" loses its last 9 characters and becomes "A_H.vrt". If that name is taken,
    // the file stays where it is, under its .previous name.
    const fs::path to = folder / name.substr(0, name.size() - suffix.size());
    // link(2) refuses a name taken since, where rename would replace it.
    if (::link(it->path().c_str(), to.c_str()) == 0) ::unlink(it->path().c_str());
  }
}

}  // namespace batch
