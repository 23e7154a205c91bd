/*
 * Settles which meshes need converting and carries finished results from a scratch folder to the
 * mesh's home. Before a run, a mesh is given its home and downloads, and its record there is
 * compared with those downloads; the meshes found stale then decide which inputs are prepared.
 * After a run, Deliver renames the results home according to the mesh's state. The record ties the
 * two ends together: it is removed before any output is replaced and put back last, so a move that
 * stops halfway leaves a home without one.
 */
#include "tools/batch/batch_scratch.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "tools/batch/batch_checks.h"
#include "tools/batch/batch_convert.h"
#include "tools/batch/batch_record.h"
#include "tools/common/cli.h"
#include "tools/common/i18n.h"
#include "tools/common/output_file.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

// The size test comes first because the subtraction would wrap round for a name shorter than the
// tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What `from` was, said of `to`: the paths in a reason name the mesh's home.
std::string Rebased(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that itself contains `from` is not
  // replaced again without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// rename(2), which moves a link itself and never writes through one.
std::optional<std::string> Move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return i18n::Fill(_("cannot move %1 to %2: %3"), {from.string(), to.string(), std::strerror(errno)});
}

// The run's log goes home, the one there becoming velmora.log.1.
std::optional<std::string> MoveLog(const fs::path& scratch, const fs::path& home) {
  const fs::path log = scratch / kLogName;
  // Without a new log nothing is moved, and the home keeps its present log under its own name.
  if (::access(log.c_str(), F_OK) != 0) return std::nullopt;
  const fs::path there = home / kLogName;
  // ENOENT only means that the home had no log yet. An existing velmora.log.1 is replaced by the
  // rename.
  if (::rename(there.c_str(), (home / (std::string(kLogName) + ".1")).c_str()) != 0 && errno != ENOENT)
    return i18n::Fill(_("cannot move %1 to %2: %3"),
                      {there.string(), (home / kLogName).string() + ".1", std::strerror(errno)});
  return Move(log, there);
}

// The good conversion's files, the record last: the old record goes first,
// so that no record vouches for a folder while its files are changed.
std::optional<std::string> MoveConverted(const Mesh& m, const fs::path& home) {
  const fs::path scratch = m.folder;
  if (::unlink((home / RecordName).c_str()) != 0 && errno != ENOENT)
    return i18n::Fill(_("cannot remove %1: %2"), {(home / RecordName).string(), std::strerror(errno)});
  // The outputs must still be the scratch paths here; Deliver points them at the home only after
  // this has succeeded.
  for (const fs::path& p : {m.outputs.body, m.outputs.header, m.outputs.vrt})
    if (std::optional<std::string> why = Move(p, home / p.filename())) return why;
  if (std::optional<std::string> why = MoveLog(scratch, home)) return why;
  // The scratch folder must already hold a record, or this rename fails and Deliver marks the mesh
  // failed.
  return Move(scratch / RecordName, home / RecordName);
}

// What a failed run leaves that the user may look at: its log and what it
// made unfinished.
void MoveFailed(const fs::path& scratch, const fs::path& home) {
  MoveLog(scratch, home);
  std::error_code ec;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (EndsWith(name, kPartialSuffix) && it->is_regular_file(kind) && !it->is_symlink(kind))
      Move(it->path(), home / name);
  }
}

}  // namespace

void AddHome(const DownloadList& list, const fs::path& out, const std::string& code, std::vector<Mesh>& meshes) {
  const fs::path at = out / code;
  std::error_code ec;
  // Comparing paths catches a home already listed; equivalent catches a folder named by another
  // spelling or through a link. It gives false when it cannot tell, such as when `at` does not
  // exist yet.
  const auto same = [&](const Mesh& m) { return m.home == at || fs::equivalent(m.folder, at, ec); };
  if (std::any_of(meshes.begin(), meshes.end(), same)) return;
  Mesh m;
  m.folder = m.home = at;
  const auto it = list.byMesh.find(code);
  if (it != list.byMesh.end()) m.downloads = it->second;
  // The mesh's own downloads come first, then those tied to no mesh. DownloadsUpToDate compares
  // the list in order, so changing this order would make existing records look stale.
  m.downloads.insert(m.downloads.end(), list.unkeyed.begin(), list.unkeyed.end());
  fs::create_directories(at, ec);
  meshes.push_back(std::move(m));
}

std::vector<std::string> InputsToPrepare(const DownloadList& list, const std::vector<std::string>& inputs,
                                         const std::set<std::string>& stale) {
  std::vector<std::string> out;
  // ofInput is matched to inputs by position; an input beyond its end is left out.
  for (size_t k = 0; k < inputs.size() && k < list.ofInput.size(); ++k) {
    const std::vector<std::string>& of = list.ofInput[k];
    if (!list.keyed || std::any_of(of.begin(), of.end(), [&](const std::string& c) { return stale.count(c) > 0; }))
      out.push_back(inputs[k]);
  }
  return out;
}

bool RefusedMeshes(const DownloadList& list, const std::vector<prepare::Note>& refusals,
                   std::set<std::string>& meshes) {
  bool any = false;
  for (const prepare::Note& n : refusals) {
    bool known = false;
    // The added slash keeps the match to whole names: "a.zip/x" belongs to "a.zip", but "a.zip2"
    // does not.
    for (const auto& [file, codes] : list.ofFile)
      if (n.what == file || n.what.rfind(file + "/", 0) == 0) {
        meshes.insert(codes.begin(), codes.end());
        known = true;
      }
    any = any || !known;
  }
  return any;
}

void SettleHome(const fs::path& home) {
  Reconcile(home);
  output::RemoveLeftovers(home);
}

bool DownloadsUpToDate(Mesh& m, Encoding encoding, bool allowWarnings) {
  const fs::path& home = m.home;
  const std::optional<Record> r = ReadRecord(home);
  if (!r || r->downloads.empty() || r->encoding != encoding || (r->warned && !allowWarnings)) return false;
  // As the record writes them.
  std::vector<Download> now = m.downloads;
  for (Download& d : now) d.path = cli::Shown(d.path);
  // Vector equality, so a download added, removed or listed in another order makes the mesh stale.
  if (r->downloads != now) return false;
  Outputs found;
  for (const OutputFile& o : r->outputs) {
    const StatusOr<OutputFile> there = Digest(home / o.name);
    if (!there.ok() || there->size != o.size || there->sha256 != o.sha256) return false;
    if (EndsWith(o.name, BodyExtension)) found.body = home / o.name;
    if (EndsWith(o.name, HeaderExtension)) found.header = home / o.name;
    if (EndsWith(o.name, ".vrt")) found.vrt = home / o.name;
  }
  // A record that does not name all three kinds of output is not enough, even if every file it
  // does name matches.
  if (found.body.empty() || found.header.empty() || found.vrt.empty()) return false;
  // The mesh is changed only after every test has passed, so a false result leaves it as it was.
  m.outputs = found;
  m.epsg = r->epsg;
  return true;
}

void Deliver(Mesh& m) {
  if (m.home.empty() || m.folder == m.home) return;
  // Copies, because m.folder is overwritten below while the scratch path is still needed for the
  // removal.
  const fs::path scratch = m.folder, home = m.home;
  if (m.state == State::kConverted) {
    if (std::optional<std::string> why = MoveConverted(m, home)) {
      m.state = State::kFailed;
      m.reason = *why;
    } else {
      m.outputs = Outputs{home / m.outputs.body.filename(), home / m.outputs.header.filename(),
                          home / m.outputs.vrt.filename()};
    }
  } else {
    MoveFailed(scratch, home);
  }
  // Done after the moves, since a failed move also puts scratch paths in the reason. With scratch
  // "/out/tmp/A" and home "/out/A", "/out/tmp/A/x" becomes "/out/A/x".
  m.reason = Rebased(m.reason, scratch.string(), home.string());
  m.folder = home;
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace batch
