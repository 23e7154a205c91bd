#include "tools/batch/batch_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "tools/batch/batch_summary.h"
#include "tools/common/cli.h"
#include "tools/common/i18n.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

using Clock = std::chrono::steady_clock;
// How often the progress bar is redrawn while nothing ends.
constexpr long kTickMs = 250;
// How long interrupted converters get to write their report and end.
constexpr auto kInterruptGrace = std::chrono::seconds(10);
constexpr long kReapPauseMs = 50;

// Signals are taken in the loop, never in a handler: a Ctrl+C is then one
// event among the ends of runs.
sigset_t Events() {
  sigset_t events;
  sigemptyset(&events);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&events, s);
  return events;
}

bool Stops(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

Mesh* Running(std::vector<Mesh>& meshes, pid_t pid) {
  for (Mesh& m : meshes)
    if (m.state == State::kRunning && m.pid == pid) return &m;
  return nullptr;
}

size_t CountRunning(const std::vector<Mesh>& meshes) {
  return static_cast<size_t>(
      std::count_if(meshes.begin(), meshes.end(), [](const Mesh& m) { return m.state == State::kRunning; }));
}

// Begins waiting meshes until `jobs` run; those that end at once (up to
// date, refused) are counted as they go.
void Spawn(const Settings& s, std::vector<Mesh>& meshes, size_t& next, Progress& progress) {
  while (next < meshes.size() && CountRunning(meshes) < static_cast<size_t>(s.jobs)) {
    Mesh& m = meshes[next++];
    if (m.state == State::kWaiting) Begin(s, m);  // else it failed before (its lock)
    if (m.state != State::kRunning) {
      progress.Clear();
      progress.Ended(m);
    }
  }
}

// Every converter that has ended is judged.
void Reap(const Settings& s, std::vector<Mesh>& meshes, size_t next, const BodyChecked& lastChecked,
          Progress& progress) {
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
    if (Mesh* m = Running(meshes, pid)) {
      const bool last = next == meshes.size() && CountRunning(meshes) == 1;
      Finish(s, *m, status, last ? lastChecked : BodyChecked{});
      progress.Clear();
      progress.Ended(*m);
    }
}

// Every running converter is interrupted as its own Ctrl+C would, and
// given time to report and end; then killed. One that had finished its
// work before the signal reached it is judged as any other.
void Interrupt(const Settings& s, std::vector<Mesh>& meshes, const sigset_t& events) {
  for (Mesh& m : meshes)
    if (m.state == State::kRunning) ::kill(m.pid, SIGINT);
  const auto deadline = Clock::now() + kInterruptGrace;
  while (CountRunning(meshes) > 0) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0) break;
    if (pid > 0) {
      if (Mesh* m = Running(meshes, pid)) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
          Finish(s, *m, status);
        else
          FinishInterrupted(*m, status);
      }
      continue;
    }
    if (Clock::now() > deadline)
      for (Mesh& m : meshes)
        if (m.state == State::kRunning) ::kill(m.pid, SIGKILL);
    const timespec pause{0, kReapPauseMs * 1000000L};
    sigtimedwait(&events, nullptr, &pause);
  }
}

}  // namespace

std::vector<Mesh> MeshesOf(const std::vector<fs::path>& folders) {
  std::vector<Mesh> meshes;
  for (const fs::path& f : folders) {
    std::error_code ec;
    const auto same = [&](const Mesh& m) { return fs::equivalent(m.folder, f, ec); };
    if (std::any_of(meshes.begin(), meshes.end(), same)) {
      std::fprintf(stderr, "velmora-batch: %s\n",
                   i18n::Fill(_("%1: named more than once, run once"), {cli::Shown(f.string())}).c_str());
      continue;
    }
    Mesh m;
    m.folder = f;
    meshes.push_back(std::move(m));
  }
  return meshes;
}

int ConvertAll(const Settings& s, std::vector<Mesh>& meshes, const BodyChecked& lastChecked) {
  const sigset_t events = Events();
  // They stay blocked after: a second Ctrl+C must not cut the summary off.
  sigprocmask(SIG_BLOCK, &events, nullptr);
  Progress progress;
  progress.bar = ::isatty(STDERR_FILENO) == 1;
  progress.total = meshes.size();
  size_t next = 0;
  int stoppedBy = 0;
  while (progress.done < meshes.size()) {
    Spawn(s, meshes, next, progress);
    progress.Draw();
    if (CountRunning(meshes) == 0) continue;
    const timespec tick{0, kTickMs * 1000000L};
    const int sig = sigtimedwait(&events, nullptr, &tick);
    if (Stops(sig)) {
      stoppedBy = sig;
      break;
    }
    Reap(s, meshes, next, lastChecked, progress);
  }
  progress.Draw();
  progress.Clear();
  if (stoppedBy != 0) Interrupt(s, meshes, events);
  return stoppedBy;
}

}  // namespace batch
