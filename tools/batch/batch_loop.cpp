#include "tools/batch/batch_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tools/batch/batch_summary.h"
#include "tools/common/cli.h"
#include "tools/common/i18n.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

using Clock = std::chrono::steady_clock;
// How often the progress bar is redrawn while nothing ends.
constexpr int kTickMs = 250;
// How long interrupted converters get to write their report and end.
constexpr auto kInterruptGrace = std::chrono::seconds(10);
constexpr int kReapPauseMs = 50;

// The loop's signals stay blocked in every thread, so that only the loop
// takes them: a Ctrl+C is then one event among the ends of meshes.
sigset_t Events() {
  sigset_t events;
  sigemptyset(&events);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&events, s);
  return events;
}

sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  return stops;
}

bool Stops(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

bool ExitedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the slots and the loop share: the first three and `wake` fixed
// before the slots start, the rest under `mutex`.
struct Shared {
  const Settings& settings;
  std::vector<Mesh>& meshes;
  const PairChecked& lastChecked;
  Shared(const Settings& s, std::vector<Mesh>& m, const PairChecked& l) : settings(s), meshes(m), lastChecked(l) {}

  std::mutex mutex;
  std::condition_variable settled;  // a mesh's checks or judging have ended
  size_t next = 0;                  // the first mesh no slot has taken
  size_t checking = 0;              // meshes whose folder is being checked, before any run
  size_t converting = 0;            // runs that have not ended
  size_t judging = 0;               // runs ended and being judged, the last one's aside
  size_t undecided = 0;             // of those, the ones waiting to know whether theirs is the last
  bool lastTaken = false;           // a slot judges the last run to end
  size_t slots = 0;                 // slots still at work
  bool stopping = false;            // the batch is interrupted: take no more meshes
  // Converters started and not yet reaped, so the loop can signal them: a
  // pid leaves this list before it is reaped, never after, so a signal
  // never reaches a process that has taken a reaped one's number.
  std::vector<pid_t> running;
  std::vector<size_t> ended;  // meshes come to an end, in the order they are told
  int wake = -1;              // an eventfd the loop waits on, -1 when none
};

void Wake(const Shared& sh) {
  const uint64_t one = 1;
  if (sh.wake >= 0 && ::write(sh.wake, &one, sizeof one) < 0) {
    // Full only when the loop has not read it for 2^64 ends: it wakes anyway.
  }
}

// The mesh's run has been started in this slot: waited for here, then
// judged and its record made here, beside the other slots' runs.
void Await(Shared& sh, size_t index, Mesh& m) {
  const pid_t pid = m.pid;
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.running.push_back(pid);
    stop = sh.stopping;
  }
  // Begun as the batch was being stopped: interrupted as the others are.
  if (stop) ::kill(pid, SIGINT);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool last = false;
  {
    std::unique_lock<std::mutex> lock(sh.mutex);
    sh.running.erase(std::find(sh.running.begin(), sh.running.end(), pid));
    --sh.converting;
    ++sh.judging;
    // With no other run, whether this is the last waits on the meshes not
    // yet checked, which the other slots check meanwhile: each may yet run,
    // or be up to date. Not when every slot waits so, which the first of
    // them then ends by going on.
    ++sh.undecided;
    sh.settled.notify_all();
    sh.settled.wait(lock, [&] {
      return sh.stopping || sh.converting > 0 || (sh.next == sh.meshes.size() && sh.checking == 0) ||
             sh.undecided == sh.slots;
    });
    --sh.undecided;
    stop = sh.stopping;
    // The last run to end is judged once every other mesh is settled, so
    // that what it tells of them (their state, their outputs) is final.
    last = !stop && sh.next == sh.meshes.size() && sh.converting == 0 && !sh.lastTaken;
    if (last) {
      sh.lastTaken = true;
      --sh.judging;
      sh.settled.wait(lock, [&] { return sh.judging == 0; });
    }
  }
  int status = W_EXITCODE(0, SIGKILL);  // as a run that vanished ended, if waitpid cannot say
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // One that had finished its work before the stop reached it is judged as
  // any other; the batch then reports neither, as it stops.
  if (stop && !ExitedWell(status))
    FinishInterrupted(m, status);
  else
    Finish(sh.settings, m, status, last ? sh.lastChecked : PairChecked{});
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    if (!last) --sh.judging;
    if (!stop) sh.ended.push_back(index);
  }
  sh.settled.notify_all();
  Wake(sh);
}

// A slot of -j: one mesh at a time, from the checks of its folder through
// its run to its record. The converter is started and waited for on this
// thread, which ends only after it (a run dies with the thread that started
// it).
void Slot(Shared& sh) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      if (sh.stopping || sh.next == sh.meshes.size()) break;
      index = sh.next++;
      ++sh.checking;
    }
    Mesh& m = sh.meshes[index];
    if (m.state == State::kWaiting) Begin(sh.settings, m);  // else it failed before (its lock)
    const bool runs = m.state == State::kRunning;
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      --sh.checking;
      if (runs)
        ++sh.converting;
      else
        sh.ended.push_back(index);  // up to date, or refused
    }
    sh.settled.notify_all();
    if (runs) {
      Await(sh, index, m);
      continue;
    }
    Wake(sh);
  }
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    --sh.slots;
  }
  sh.settled.notify_all();
  Wake(sh);
}

// The slots' threads, up to -j (and one a mesh), made with every signal
// blocked. Every mesh fails when not one can be made.
std::vector<std::thread> StartSlots(Shared& sh) {
  const size_t wanted = std::min(static_cast<size_t>(std::max(sh.settings.jobs, 1L)), sh.meshes.size());
  std::vector<std::thread> threads;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int why = 0;
  while (threads.size() < wanted) {
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      ++sh.slots;
    }
    try {
      threads.emplace_back(Slot, std::ref(sh));
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> lock(sh.mutex);
      --sh.slots;
      why = e.code().value();
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (threads.empty())
    for (size_t i = 0; i < sh.meshes.size(); ++i) {
      Mesh& m = sh.meshes[i];
      if (m.state == State::kWaiting) {
        m.state = State::kFailed;
        m.reason = i18n::Fill(_("cannot start %1: %2"), {sh.settings.converter.string(), std::strerror(why)});
      }
      sh.ended.push_back(i);
    }
  return threads;
}

// What the loop waits on: the stop signals and the slots' wake-ups. Without
// the descriptors for them (a process out of them), it looks every few
// milliseconds instead.
struct Waiter {
  Fd stops, wake;
  sigset_t stopSet = StopSignals();

  Waiter() {
    stops.fd = ::signalfd(-1, &stopSet, SFD_CLOEXEC | SFD_NONBLOCK);
    wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stops.fd < 0 || wake.fd < 0) {
      if (wake.fd >= 0) ::close(wake.fd);
      wake.fd = -1;
    }
  }

  // A stop signal that came within `ms`, else 0 once something may have
  // changed.
  int Wait(int ms) {
    constexpr int kLookMs = 5;
    if (wake.fd < 0) {
      const int pause = std::min(ms, kLookMs);
      const timespec t{0, pause * 1000000L};
      const int sig = sigtimedwait(&stopSet, nullptr, &t);
      return sig > 0 ? sig : 0;
    }
    pollfd fds[2] = {{stops.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0) return 0;
    uint64_t count = 0;
    if (fds[1].revents & POLLIN && ::read(wake.fd, &count, sizeof count) < 0) {
      // Read by nobody else: it was reset all the same or will wake again.
    }
    signalfd_siginfo info{};
    if (fds[0].revents & POLLIN && ::read(stops.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      return static_cast<int>(info.ssi_signo);
    return 0;
  }
};

// The meshes that came to an end since the last call, counted and named
// in the order they ended.
void Tell(Shared& sh, size_t& told, Progress& progress) {
  std::vector<size_t> now;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    now.assign(sh.ended.begin() + static_cast<std::ptrdiff_t>(told), sh.ended.end());
    told = sh.ended.size();
  }
  for (size_t i : now) {
    progress.Clear();
    progress.Ended(sh.meshes[i]);
  }
}

bool SlotsAtWork(Shared& sh) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  return sh.slots > 0;
}

// Every running converter is interrupted as its own Ctrl+C would, and
// given time to report and end; then killed. Meshes being judged or
// recorded meanwhile are so to the end: a record is whole or absent.
void Interrupt(Shared& sh, Waiter& waiter, size_t& told, Progress& progress) {
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.stopping = true;
    for (pid_t pid : sh.running) ::kill(pid, SIGINT);
  }
  sh.settled.notify_all();
  const auto deadline = Clock::now() + kInterruptGrace;
  for (;;) {
    const bool over = !SlotsAtWork(sh);
    Tell(sh, told, progress);
    if (over) return;
    if (Clock::now() > deadline) {
      std::lock_guard<std::mutex> lock(sh.mutex);
      for (pid_t pid : sh.running) ::kill(pid, SIGKILL);
    }
    waiter.Wait(kReapPauseMs);  // a second Ctrl+C changes nothing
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

int ConvertAll(const Settings& s, std::vector<Mesh>& meshes, const PairChecked& lastChecked) {
  const sigset_t events = Events();
  // They stay blocked after: a second Ctrl+C must not cut the summary off.
  sigprocmask(SIG_BLOCK, &events, nullptr);
  Progress progress;
  progress.bar = ::isatty(STDERR_FILENO) == 1;
  progress.total = meshes.size();
  Waiter waiter;
  Shared sh{s, meshes, lastChecked};
  sh.wake = waiter.wake.fd;
  std::vector<std::thread> slots = StartSlots(sh);
  size_t told = 0;
  int stoppedBy = 0;
  for (;;) {
    const bool over = !SlotsAtWork(sh);
    Tell(sh, told, progress);
    progress.Draw();
    if (over) break;
    const int sig = waiter.Wait(kTickMs);
    if (Stops(sig)) {
      stoppedBy = sig;
      Interrupt(sh, waiter, told, progress);
      break;
    }
  }
  for (std::thread& t : slots) t.join();
  if (stoppedBy != 0) progress.Draw();
  progress.Clear();
  return stoppedBy;
}

}  // namespace batch
