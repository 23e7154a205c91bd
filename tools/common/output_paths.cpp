#include "tools/common/output_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <string_view>
#include <system_error>

#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace outputs {
namespace {

// Far beyond the mosaic of every mesh of the country; a larger file is no
// VRT of ours, and is not read whole to find that out.
constexpr off_t kLargestVrt = off_t{64} << 20;
constexpr size_t kMagicBytes = 8;

// Where a file named `p` lies: its folder with every link resolved, its
// own name as given, since an output replaces a link rather than follow it.
fs::path Place(const fs::path& p) {
  std::error_code ec;
  fs::path whole = fs::absolute(p, ec).lexically_normal();
  if (!whole.has_filename()) whole = whole.parent_path();  // "folder/"
  const fs::path folder = fs::weakly_canonical(whole.parent_path(), ec);
  return (ec ? whole.parent_path() : folder) / whole.filename();
}

// What `p` names, every link resolved.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path whole = fs::absolute(p, ec).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(whole, ec);
  return ec ? whole : resolved;
}

bool Inside(const fs::path& p, const fs::path& folder) {
  auto a = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++a) {
    if (f->empty()) continue;  // the empty last part of "folder/"
    if (a == p.end() || *a != *f) return false;
  }
  return a != p.end();
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kGeoTiff:
      return _("a GeoTIFF");
    case Kind::kVrt:
      return _("a VRT");
    case Kind::kFolder:
      return _("a folder");
  }
  return "";
}

struct Content {
  std::string bytes;
  bool whole = false;  // all of the file, not only its head
};

// The file's head, or all of it when `whole` is asked and it is not larger
// than kLargestVrt; opened without following a link or waiting on a FIFO.
StatusOr<Content> Read(const fs::path& path, bool whole) {
  const int fd = output::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Status::Failed(i18n::Fill(_("cannot be read (%1)"), {std::strerror(errno)}));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Failed(_("changed while looked at"));
  }
  Content c;
  c.whole = whole && st.st_size <= kLargestVrt;
  StatusOr<std::string> bytes = regular::ReadFrom(fd, c.whole ? static_cast<size_t>(st.st_size) : kMagicBytes);
  ::close(fd);
  if (!bytes.ok()) return Status::Failed(i18n::Fill(_("cannot be read (%1)"), {bytes.why()}));
  c.bytes = std::move(*bytes);
  return c;
}

bool StartsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Little- and big-endian TIFF, and BigTIFF.
bool IsTiff(std::string_view b) {
  using namespace std::string_view_literals;
  return StartsWith(b, "II*\0"sv) || StartsWith(b, "MM\0*"sv) || StartsWith(b, "II+\0"sv) || StartsWith(b, "MM\0+"sv);
}

// The root element's name, or "" when the bytes are no XML document.
std::string RootOf(const std::string& bytes) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_minimal)) return "";
  return doc.document_element().name();
}

bool LooksLikeXml(std::string_view b) { return StartsWith(b, "<") || StartsWith(b, "\xEF\xBB\xBF<"); }

// What a file of the wrong kind seems to be, for the message.
std::string Seems(const Content& c) {
  using namespace std::string_view_literals;
  const std::string_view b = c.bytes;
  if (b.empty()) return _("an empty file");
  if (StartsWith(b, "PK\3\4"sv) || StartsWith(b, "PK\5\6"sv)) return _("a zip archive");
  if (IsTiff(b)) return _("a TIFF");
  if (c.whole) {
    const std::string root = RootOf(c.bytes);
    if (!root.empty()) return i18n::Fill(_("an XML document of <%1>"), {root});
  }
  if (LooksLikeXml(b)) return _("an XML document");
  return "";
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::optional<std::string> NotOfKind(const fs::path& path, Kind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return i18n::Fill(_("a path that cannot be looked at (%1)"), {std::strerror(errno)});
  }
  if (kind == Kind::kFolder) {
    // A link to a folder is a folder to write into; the files are made in it.
    std::error_code ec;
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && fs::is_directory(path, ec))) return std::nullopt;
    if (S_ISLNK(st.st_mode) && !fs::exists(path, ec)) return std::string(_("a link to nothing"));
    return std::string(S_ISREG(st.st_mode) ? _("a file") : _("a special file"));
  }
  if (S_ISDIR(st.st_mode)) return std::string(_("a folder"));
  // A link in an output's place is replaced, never followed: what it
  // points to is not at stake.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::string(_("a special file"));
  StatusOr<Content> c = Read(path, kind == Kind::kVrt);
  if (!c.ok()) return i18n::Fill(_("a file that %1"), {c.why()});
  if (kind == Kind::kGeoTiff ? IsTiff(c->bytes) : c->whole && RootOf(c->bytes) == "VRTDataset") return std::nullopt;
  // A file that looks like XML is read whole, to name its root.
  if (!c->whole && LooksLikeXml(c->bytes)) c = Read(path, true);
  if (!c.ok()) return i18n::Fill(_("a file that %1"), {c.why()});
  const std::string seems = Seems(*c);
  return seems.empty() ? std::string(_("a file of another kind")) : seems;
}

Status Check(const std::vector<Named>& outputs, const std::vector<std::string>& inputs) {
  struct Input {
    std::string word;
    fs::path place, resolved;
    bool folder;
  };
  std::vector<Input> in;
  for (const std::string& i : inputs) {
    std::error_code ec;
    in.push_back({i, Place(i), Resolved(i), fs::is_directory(i, ec)});
  }
  std::vector<fs::path> places;
  // Files are made in a folder through its links.
  for (const Named& o : outputs) places.push_back(o.kind == Kind::kFolder ? Resolved(o.path) : Place(o.path));
  for (size_t k = 0; k < outputs.size(); ++k) {
    const Named& o = outputs[k];
    const std::string path = Quoted(o.path);
    for (const Input& i : in) {
      if (places[k] == i.place || places[k] == i.resolved)
        return Status::Failed(
            i.word == o.path.string()
                ? i18n::Fill(_("%1 took %2, which is one of the inputs: name the output's own file"), {o.option, path})
                : i18n::Fill(_("%1 took %2, which is one of the inputs (%3): name the output's own file"),
                             {o.option, path, Quoted(i.word)}));
      if (i.folder && Inside(places[k], i.resolved))
        return Status::Failed(
            i18n::Fill(_("%1 took %2, which lies in the input folder %3: nothing is written into an input folder"),
                       {o.option, path, Quoted(i.word)}));
    }
    for (size_t j = 0; j < k; ++j)
      if (places[j] == places[k])
        return Status::Failed(i18n::Fill(_("%1 took %2 and %3 took %4: two outputs cannot be one file"),
                                         {outputs[j].option, Quoted(outputs[j].path), o.option, path}));
  }
  for (const Named& o : outputs)
    if (const std::optional<std::string> why = NotOfKind(o.path, o.kind))
      return Status::Failed(
          o.kind == Kind::kFolder
              ? i18n::Fill(_("%1 took %2, which is %3, not %4"), {o.option, Quoted(o.path), *why, KindName(o.kind)})
              : i18n::Fill(_("%1 took %2, which is %3, not %4: only %4 is replaced"),
                           {o.option, Quoted(o.path), *why, KindName(o.kind)}));
  return Status::Ok();
}

}  // namespace outputs
