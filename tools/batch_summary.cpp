/*
 * Reports a batch's progress on standard error and its outcome on standard output. With a bar,
 * Draw paints the counts and Clear wipes the line so that other text can take its place; without
 * one, both do nothing and Ended writes a line per mesh instead. Ended moves the counters but does
 * not redraw, so a bar shows the change at the next Draw. PrintSummary does not use those
 * counters: it counts the states of the meshes afresh.
 */
#include "tools/batch_summary.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/cli.h"
#include "tools/progress_bar.h"

namespace batch {
namespace {

using Clock = std::chrono::steady_clock;

// 125 gives "2:05" and 3725 gives "1:02:05"; minutes are padded only when hours stand before them.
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
      return "converted";
    case State::kUpToDate:
      return "up to date";
    case State::kInterrupted:
      return "interrupted";
    default:
      return "failed";
  }
}

}  // namespace

void Progress::Draw() const {
  if (!bar) return;
  const long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  // On a narrow terminal the time left goes first, then the time taken,
  // then the failures; the count stays.
  std::vector<bar::Piece> words = {{std::to_string(done) + "/" + std::to_string(total) + " meshes", 0},
                                   {", " + std::to_string(failed) + " failed", 1},
                                   {", " + Clocked(elapsed) + " elapsed", 2}};
  // The time left takes the rest to go at the mean pace so far: 90 seconds for 3 of 9 meshes gives
  // 90 * 6 / 3 = 180, "3:00". With none done there is no pace, and the division would be by zero.
  if (done > 0 && done < total)
    words.push_back(
        {", about " + Clocked(elapsed * static_cast<long>(total - done) / static_cast<long>(done)) + " left", 3});
  // A batch of no meshes counts as complete, which avoids 0 / 0.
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
  std::fprintf(stderr, "%s: %s%s%s\n", cli::Shown(m.folder.string()).c_str(), Word(m.state),
               detail.empty() ? "" : ": ", cli::Shown(detail).c_str());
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
  const std::string fresh = upToDate ? " (" + std::to_string(upToDate) + " up to date)" : "";
  if (interrupted)
    std::printf(
        "velmora-batch: interrupted: %zu of %zu meshes converted%s, %zu failed, %zu interrupted, %zu not started\n",
        good, meshes.size(), fresh.c_str(), failed, stopped, waiting);
  else
    std::printf("velmora-batch: %zu of %zu meshes converted%s, %zu failed\n", good, meshes.size(), fresh.c_str(),
                failed);
  // Shown writes a line feed in a folder's name as an escape, so each mesh keeps to one line.
  for (const Mesh& m : meshes)
    if (m.state == State::kFailed || m.state == State::kInterrupted)
      std::printf("%s: %s\n", cli::Shown(m.folder.string()).c_str(), cli::Shown(m.reason).c_str());
  std::fflush(stdout);
}

}  // namespace batch
