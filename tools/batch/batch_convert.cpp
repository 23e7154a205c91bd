#include "tools/batch/batch_convert.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/batch/batch_checks.h"
#include "tools/batch/batch_record.h"
#include "tools/batch/batch_runs.h"
#include "tools/batch/batch_scratch.h"
#include "tools/common/cli.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/output_paths.h"
#include "tools/gis/vrt_writer.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

void Fail(Mesh& m, const std::string& reason) {
  m.state = State::kFailed;
  m.reason = reason;
  m.stderrTemp.reset();
}

// The last good conversion's files go once this one is good, and come back
// when it is not, so a failed run never costs the folder its good pair.
void Settle(Mesh& m) {
  UnmarkRun(m.folder);
  if (m.state == State::kConverted)
    DropSetAside(m.folder, m.setAside);
  else
    RestoreSetAside(m.folder, m.setAside);
  m.setAside.clear();
}

// The text of what the converter wrote on standard error, added to the log
// after its transcript; the temporary that held it is gone after this.
std::string TakeStderr(Mesh& m) {
  std::string text;
  if (m.stderrTemp) text = ReadBack(m.stderrTemp->fd);
  m.stderrTemp.reset();
  AppendToLog(m.folder / kLogName, text);
  return text;
}

// Where the outputs a failed run left unfinished went, for its reason.
std::string MovedNote(const std::vector<std::string>& moved) {
  std::string text;
  for (const std::string& name : moved) text += (text.empty() ? "" : ", ") + name + ".partial";
  return moved.empty() ? "" : i18n::Fill(_(" (moved to %1)"), {text});
}

// Fails the mesh for `reason` once what its run left unfinished is moved
// aside, so that the next run converts.
void FailMovingUnfinished(Mesh& m, const std::string& reason) {
  const std::vector<std::string> moved = MoveUnfinished(m.folder, m.outputsBefore);
  Fail(m, reason + MovedNote(moved));
}

std::string SeeLog(const Mesh& m) { return i18n::Fill(_(" (see %1)"), {(m.folder / kLogName).string()}); }

// A failed run's reason: the diagnosis's first line, else the transcript's
// error number, else how the converter ended. The transcript's own words
// are the old converter's Japanese whatever the locale, so they stay in
// the log and the reason is in the user's language.
std::string FailedRun(const Mesh& m, const std::vector<std::string>& diagnosis, int status) {
  if (!diagnosis.empty()) return diagnosis.front();
  const std::string number = ReportedError(m.folder / kLogName);
  return number.empty() ? i18n::Fill(_("velmora %1%2"), {Ending(status), SeeLog(m)})
                        : i18n::Fill(_("velmora reported error %1 in its transcript%2"), {number, SeeLog(m)});
}

// The pair's VRT beside it. The pair is new, so any VRT beside it
// describes an older one; a file of another kind there is no VRT of ours
// and stays.
StatusOr<fs::path> WriteVrt(const Settings& s, const Mesh& m, const Outputs& pair) {
  const fs::path beside = fs::path(pair.header).replace_extension(".vrt");
  if (const std::optional<std::string> what = outputs::NotOfKind(beside, outputs::Kind::kVrt))
    return Status::Failed(i18n::Fill(_("VRT not written: %1 is %2, not a VRT, and is left as it is"),
                                     {beside.filename().string(), *what}));
  vrt::Request request;
  request.given = pair.header;
  request.encoding = s.encoding;
  request.srs = crs::EpsgName(m.epsg);
  request.force = true;
  StatusOr<fs::path> written = vrt::Write(request);
  if (!written.ok()) return Status::Failed(i18n::Fill(_("VRT not written: %1"), {written.why()}));
  return written;
}

// The folder's record of the pair (its `body` as digested), its VRT and
// what they were made from.
Status WriteMeshRecord(const Settings& s, const Mesh& m, const Outputs& made, const OutputFile& body, bool warned) {
  Record r;
  r.encoding = s.encoding;
  r.epsg = m.epsg;
  r.warned = warned;
  r.converter = s.converter.string();
  r.converterVersion = s.converterVersion;
  // A scratch folder's tiles go with it: its downloads stand for them.
  if (m.home.empty()) r.inputs = Inputs(m.folder);
  r.downloads = m.downloads;
  r.outputs.push_back(body);
  for (const fs::path& p : {made.header, made.vrt}) {
    StatusOr<OutputFile> o = Digest(p);
    if (!o.ok()) return Status::Failed(i18n::Fill(_("cannot read %1"), {p.string()}));
    r.outputs.push_back(*o);
  }
  if (const Status written = WriteRecord(m.folder, r); !written.ok())
    return Status::Failed(i18n::Fill(_("record not written: %1"), {written.why}));
  return Status::Ok();
}

// Takes a run's new pair once it holds elevations: its VRT written, then
// its record, `checked` told between the two. The body is read once, in
// pieces, for both its check and its digest.
Status TakePair(const Settings& s, Mesh& m, const Outputs& pair, bool warned, const PairChecked& checked) {
  bool elevation = false;
  const StatusOr<OutputFile> body =
      Digest(pair.body, [&](std::string_view cells) { elevation = elevation || HasElevation(cells, s.encoding); });
  if (!body.ok()) return Status::Failed(i18n::Fill(_("cannot read %1"), {pair.body.string()}));
  if (!elevation) return Status::Failed(_("the raster holds no elevation: every cell is no-data (-9999)"));
  const StatusOr<fs::path> vrt = WriteVrt(s, m, pair);
  if (!vrt.ok()) return vrt.status;
  if (checked) checked(m, *vrt);
  const Outputs made{pair.body, pair.header, *vrt};
  if (const Status taken = WriteMeshRecord(s, m, made, *body, warned); !taken.ok()) return taken;
  m.outputs = made;
  return Status::Ok();
}

void Launch(const Settings& s, Mesh& m);
void Judge(const Settings& s, Mesh& m, int status, const PairChecked& checked);

}  // namespace

void Begin(const Settings& s, Mesh& m) {
  // A mesh that does not run has ended here.
  struct Ended {
    Mesh& m;
    ~Ended() {
      if (m.state != State::kRunning) Deliver(m);
    }
  } ended{m};
  std::error_code ec;
  if (!fs::is_directory(m.folder, ec))
    return Fail(m, fs::symlink_status(m.folder, ec).type() == fs::file_type::not_found ? _("does not exist")
                                                                                       : _("not a folder"));
  if (const Status tiles = ConverterTiles(m.folder); !tiles.ok()) return Fail(m, tiles.why);
  if (const Status files = TilesAreFiles(m.folder); !files.ok()) return Fail(m, files.why);
  const StatusOr<int> crs = FolderCrs(m.folder);
  if (!crs.ok()) return Fail(m, crs.why());
  m.epsg = *crs;
  Reconcile(m.folder);
  output::RemoveLeftovers(m.folder);
  if (!s.force && UpToDate(m.folder, s.encoding, s.allowWarnings, m.outputs)) {
    m.state = State::kUpToDate;
    return;
  }
  m.setAside = SetAsideRecorded(m.folder);
  m.outputsBefore = OutputNames(m.folder);
  Launch(s, m);
  if (m.state != State::kRunning) Settle(m);
}

void Finish(const Settings& s, Mesh& m, int status, const PairChecked& checked) {
  Judge(s, m, status, checked);
  Settle(m);
  Deliver(m);
}

namespace {

void Launch(const Settings& s, Mesh& m) {
  const StatusOr<int> made = NewLog(m.folder, kLogName);
  if (!made.ok()) return Fail(m, made.why());
  const int log = *made;
  StatusOr<output::Temp> temp = output::MakeTemp(m.folder);
  if (!temp.ok()) {
    ::close(log);
    return Fail(m, temp.why());
  }
  m.stderrTemp = std::move(temp.value);
  if (const Status marked = MarkRun(m.folder, m.outputsBefore); !marked.ok()) {
    ::close(log);
    return Fail(m, i18n::Fill(_("cannot write %1: %2"), {(m.folder / kRunName).string(), marked.why}));
  }
  // Which converter made what follows, before its transcript.
  output::WriteAll(log, "velmora-batch: converter " + cli::Shown(s.converter.string()) + ", " +
                            cli::Shown(s.converterVersion) + "\n");
  // The encoding question, and a key for the wait after an error report.
  const std::string answers = std::to_string(static_cast<int>(s.encoding)) + "\n\n";
  const StatusOr<Run> run = Start(s.converter, {}, m.folder, answers, log, m.stderrTemp->fd);
  ::close(log);
  if (!run.ok()) return Fail(m, run.why());
  m.state = State::kRunning;
  m.pid = run->pid;
}

void Judge(const Settings& s, Mesh& m, int status, const PairChecked& checked) {
  const std::vector<std::string> diagnosis = DiagnosisLines(TakeStderr(m));
  // The transcript's error report (with its error number) fails the run
  // whatever the exit status says: the status alone would let a pair cut
  // short by an error pass for a warned one.
  const bool reported = !ErrorReport(m.folder / kLogName).empty() || !InterruptionReport(m.folder / kLogName).empty();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || reported)
    return FailMovingUnfinished(m, FailedRun(m, diagnosis, status));
  const std::optional<Outputs> pair = NewPair(m.folder, m.outputsBefore);
  if (!pair) return FailMovingUnfinished(m, i18n::Fill(_("velmora made no output pair%1"), {SeeLog(m)}));
  // A good run says nothing on standard error; what it says there then is
  // a warning about its tiles.
  const bool warned = !diagnosis.empty();
  if (warned && !s.allowWarnings) return FailMovingUnfinished(m, diagnosis.front());
  if (const Status taken = TakePair(s, m, *pair, warned, checked); !taken.ok())
    return FailMovingUnfinished(m, taken.why);
  m.state = State::kConverted;
}

}  // namespace

void FinishInterrupted(Mesh& m, int status) {
  const std::vector<std::string> diagnosis = DiagnosisLines(TakeStderr(m));
  const std::string report = diagnosis.empty() ? InterruptedWhere(m.folder / kLogName) : diagnosis.front();
  const std::vector<std::string> moved = MoveUnfinished(m.folder, m.outputsBefore);
  m.state = State::kInterrupted;
  m.reason = (report.empty() ? i18n::Fill(_("interrupted, velmora %1"), {Ending(status)})
                             : i18n::Fill(_("interrupted, velmora %1: %2"), {Ending(status), report})) +
             MovedNote(moved);
  Settle(m);
  Deliver(m);
}

}  // namespace batch
