#include "tools/batch/batch_summary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/i18n.h"
#include "tools/common/progress_bar.h"

namespace batch {
namespace {

using Clock = std::chrono::steady_clock;

std::string Clocked(long seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", seconds / 60, seconds % 60);
  return buf;
}

const char* Word(State s) {
  switch (s) {
    case State::kConverted:
      return _("converted");
    case State::kUpToDate:
      return _("up to date");
    case State::kInterrupted:
      return _("interrupted");
    default:
      return _("failed");
  }
}

// Whether standard output and standard error are one file (a terminal,
// or "> log 2>&1"): what one said is then read in the other.
bool OneFile() {
  struct stat out, err;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

}  // namespace

void Progress::Draw() const {
  if (!bar) return;
  const long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  // On a narrow terminal the time left goes first, then the time taken,
  // then the failures; the count stays.
  // The count leads and stays in figures: a reader of the bar (the QGIS
  // plugin) takes done/total from its start, in any language.
  std::vector<bar::Piece> words = {{i18n::Fill(_("%1/%2 meshes"), {std::to_string(done), std::to_string(total)}), 0},
                                   {i18n::Fill(_(", %1 failed"), {std::to_string(failed)}), 1},
                                   {i18n::Fill(_(", %1 elapsed"), {Clocked(elapsed)}), 2}};
  if (done > 0 && done < total)
    words.push_back({i18n::Fill(_(", about %1 left"),
                                {Clocked(elapsed * static_cast<long>(total - done) / static_cast<long>(done))}),
                     3});
  const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  std::fputs(bar::Fitted(fraction, words, bar::TerminalColumns(STDERR_FILENO)).c_str(), stderr);
  std::fflush(stderr);
}

void Progress::Clear() const {
  if (bar) std::fputs("\r\x1b[K", stderr);
}

void Progress::Ended(const Mesh& m) {
  ++done;
  if (!Good(m)) ++failed;
  if (bar) return;
  const std::string detail = m.state == State::kConverted ? m.outputs.vrt.string() : m.reason;
  std::fprintf(stderr, "%s: %s%s%s\n", cli::Shown(m.folder.string()).c_str(), Word(m.state), detail.empty() ? "" : ": ",
               cli::Shown(detail).c_str());
}

void PrintSummary(const std::vector<Mesh>& meshes, bool interrupted) {
  size_t good = 0, upToDate = 0, failed = 0, stopped = 0, waiting = 0;
  for (const Mesh& m : meshes) {
    good += Good(m);
    upToDate += m.state == State::kUpToDate;
    failed += m.state == State::kFailed;
    stopped += m.state == State::kInterrupted;
    waiting += m.state == State::kWaiting;
  }
  const std::string fresh = upToDate ? i18n::Fill(_(" (%1 up to date)"), {std::to_string(upToDate)}) : "";
  const auto n = [](size_t k) { return std::to_string(k); };
  if (interrupted)
    std::printf("velmora-batch: %s\n",
                i18n::Fill(_("interrupted: %1 of %2 meshes converted%3, %4 failed, %5 interrupted, %6 not started"),
                           {n(good), n(meshes.size()), fresh, n(failed), n(stopped), n(waiting)})
                    .c_str());
  else
    std::printf(
        "velmora-batch: %s\n",
        i18n::Fill(_("%1 of %2 meshes converted%3, %4 failed"), {n(good), n(meshes.size()), fresh, n(failed)}).c_str());
  // Off a terminal each mesh's line, reason and all, is on standard error
  // already; where that is the same file, the reasons are not said twice.
  if (::isatty(STDERR_FILENO) != 1 && OneFile()) {
    std::fflush(stdout);
    return;
  }
  for (const Mesh& m : meshes)
    if (m.state == State::kFailed || m.state == State::kInterrupted)
      std::printf("%s: %s\n", cli::Shown(m.folder.string()).c_str(), cli::Shown(m.reason).c_str());
  std::fflush(stdout);
}

}  // namespace batch
