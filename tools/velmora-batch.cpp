// velmora-batch: runs the converter, unchanged, in many mesh folders at once
// and writes a VRT beside every pair it makes.
//
//   velmora-batch [-j N] -e 1|2|3 [--mosaic FILE.vrt] [--converter PATH] FOLDER...
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/batch_runs.h"
#include "tools/vrt_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kExitAllConverted = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr const char* kLogName = "velmora.log";
// How often the progress bar is redrawn while nothing ends.
constexpr long kTickMs = 250;
// How long interrupted converters get to write their report and end.
constexpr auto kInterruptGrace = std::chrono::seconds(10);
constexpr int kBarWidth = 30;

constexpr const char* kUsage =
    "usage: velmora-batch [-j N] -e 1|2|3 [--mosaic FILE.vrt] [--converter PATH] FOLDER...\n"
    "\n"
    "Runs velmora in each FOLDER (a folder of tiles of one mesh, as velmora-prepare\n"
    "makes them), N at once (default: the number of cores), answering its encoding\n"
    "question with -e. Each run's transcript goes to FOLDER/velmora.log, and a VRT is\n"
    "written beside each output pair.\n"
    "\n"
    "  -e 1|2|3          encoding: 1 float metres, 2 16-bit 10 cm, 3 16-bit metres\n"
    "  -j N              runs at once\n"
    "  --mosaic FILE.vrt one VRT over every output made (needs gdalbuildvrt)\n"
    "  --converter PATH  the converter to run (default: velmora beside this program,\n"
    "                    else on PATH)\n"
    "\n"
    "Exit status: 0 all converted, 1 some failed, 2 usage error, 130 interrupted.\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "velmora-batch: %s\n%s", why.c_str(), kUsage);
  std::exit(kExitUsage);
}

struct Options {
  long jobs = 0;
  std::string encoding;
  fs::path mosaic;
  std::string converter;
  std::vector<fs::path> folders;
};

long Count(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1) Usage("-j needs a count of 1 or more");
  return v;
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const std::string& name) -> std::string {
      if (a.size() > name.size() && a.rfind(name, 0) == 0) return a.substr(name.size() + (a[name.size()] == '='));
      if (i + 1 >= argc) Usage(name + " needs a value");
      return argv[++i];
    };
    if (optionsEnd || a.empty() || a[0] != '-') {
      o.folders.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitAllConverted);
    } else if (a.rfind("-j", 0) == 0) {
      o.jobs = Count(value("-j"));
    } else if (a.rfind("-e", 0) == 0) {
      o.encoding = value("-e");
    } else if (a.rfind("--mosaic", 0) == 0) {
      o.mosaic = value("--mosaic");
    } else if (a.rfind("--converter", 0) == 0) {
      o.converter = value("--converter");
    } else {
      Usage("unknown option " + a);
    }
  }
  if (vrt::ParseEncoding(o.encoding) == vrt::Encoding::kUnknown) Usage("give the encoding with -e 1, -e 2 or -e 3");
  if (o.folders.empty()) Usage("name at least one folder of tiles");
  if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

enum class State { kWaiting, kRunning, kConverted, kFailed, kInterrupted };

struct Mesh {
  fs::path folder;
  State state = State::kWaiting;
  pid_t pid = -1;
  std::string detail;  // the VRT made, or why the mesh failed
};

std::string Clocked(long seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", seconds / 60, seconds % 60);
  return buf;
}

struct Progress {
  bool bar = false;
  Clock::time_point start = Clock::now();
  size_t total = 0;

  void Draw(size_t done, size_t failed) const {
    if (!bar) return;
    const long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const int filled = total ? static_cast<int>(kBarWidth * done / total) : kBarWidth;
    std::string line = "\r\x1b[K[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                       std::to_string(done) + "/" + std::to_string(total) + " meshes, " + std::to_string(failed) +
                       " failed, " + Clocked(elapsed) + " elapsed";
    if (done > 0 && done < total)
      line += ", about " + Clocked(elapsed * static_cast<long>(total - done) / static_cast<long>(done)) + " left";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void Clear() const {
    if (bar) std::fputs("\r\x1b[K", stderr);
  }
  // Off a terminal, one line per mesh as it ends.
  void Line(const Mesh& m) const {
    if (bar) return;
    const char* how = m.state == State::kConverted ? "converted" : "failed";
    std::fprintf(stderr, "%s: %s: %s\n", m.folder.string().c_str(), how, m.detail.c_str());
  }
};

void Finish(Mesh& m, int status, vrt::Encoding encoding) {
  const fs::path log = m.folder / kLogName;
  const std::string report = batch::ErrorReport(log);
  batch::AppendStderr(m.folder, kLogName);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    m.state = State::kFailed;
    m.detail = report.empty() ? "velmora " + batch::Ending(status) + " (see " + log.string() + ")" : report;
    return;
  }
  const auto header = batch::OutputHeader(m.folder);
  if (!header) {
    m.state = State::kFailed;
    m.detail = "velmora made no output pair (see " + log.string() + ")";
    return;
  }
  vrt::Request request;
  request.given = *header;
  request.encoding = encoding;
  // The pair is new, so any VRT beside it describes an older one.
  request.force = true;
  const vrt::Result result = vrt::Write(request);
  m.state = result.error ? State::kFailed : State::kConverted;
  m.detail = result.error ? "VRT not written: " + *result.error : result.written.string();
}

// One VRT over the meshes' VRTs, by gdalbuildvrt reading their names from a
// list file (any number of meshes, no command line limit).
bool Mosaic(const fs::path& out, const std::vector<fs::path>& vrts) {
  const fs::path tool = batch::FindProgram("gdalbuildvrt", "");
  if (tool.empty()) {
    std::fprintf(stderr,
                 "velmora-batch: --mosaic needs gdalbuildvrt (Debian package gdal-bin), which is not on PATH; "
                 "the VRT of each mesh is written\n");
    return false;
  }
  const fs::path list = fs::path(out).concat(".list");
  {
    std::ofstream f(list, std::ios::binary | std::ios::trunc);
    for (const fs::path& v : vrts) f << fs::absolute(v).string() << "\n";
    if (!f) {
      std::fprintf(stderr, "velmora-batch: cannot write %s\n", list.string().c_str());
      return false;
    }
  }
  std::string why;
  const auto run =
      batch::Start(tool, {"-q", "-overwrite", "-input_file_list", list.string(), out.string()}, {}, "", "", why);
  int status = 0;
  const bool ok = run && ::waitpid(run->pid, &status, 0) == run->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  fs::remove(list, ec);
  const std::optional<std::string> unit = ok ? vrt::AddMetres(out) : std::nullopt;
  if (unit) std::fprintf(stderr, "velmora-batch: the mosaic %s has no unit: %s\n", out.string().c_str(), unit->c_str());
  if (!ok)
    std::fprintf(stderr, "velmora-batch: the mosaic %s was not made: %s\n", out.string().c_str(),
                 run ? ("gdalbuildvrt " + batch::Ending(status)).c_str() : why.c_str());
  else
    std::printf("mosaic: %s (%zu meshes)\n", out.string().c_str(), vrts.size());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(argc, argv);
  const fs::path converter = batch::FindProgram("velmora", options.converter);
  if (converter.empty()) {
    std::fprintf(stderr, "velmora-batch: %s\n",
                 options.converter.empty() ? "no velmora beside this program or on PATH (give --converter PATH)"
                                           : ("cannot run " + options.converter).c_str());
    return kExitUsage;
  }
  const vrt::Encoding encoding = vrt::ParseEncoding(options.encoding);
  // The encoding question, and a key for the wait after an error report.
  const std::string answers = options.encoding + "\n\n";

  // Signals are taken in the loop below, never in a handler: a Ctrl+C is
  // then one event among the ends of runs.
  sigset_t events;
  sigemptyset(&events);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&events, s);
  sigprocmask(SIG_BLOCK, &events, nullptr);

  std::vector<Mesh> meshes;
  for (const fs::path& f : options.folders) {
    // Two converters in one folder would race for its outputs and its log.
    std::error_code ec;
    const auto same = [&](const Mesh& m) { return fs::equivalent(m.folder, f, ec); };
    if (std::any_of(meshes.begin(), meshes.end(), same)) {
      std::fprintf(stderr, "velmora-batch: %s: named more than once, run once\n", f.string().c_str());
      continue;
    }
    meshes.push_back(Mesh{f, State::kWaiting, -1, ""});
  }
  Progress progress;
  progress.bar = ::isatty(STDERR_FILENO) == 1;
  progress.total = meshes.size();
  size_t next = 0, running = 0, done = 0, failed = 0;
  bool interrupted = false;
  auto ended = [&](Mesh& m) {
    --running;
    ++done;
    if (m.state != State::kConverted) ++failed;
    progress.Clear();
    progress.Line(m);
  };

  while (done < meshes.size() && !interrupted) {
    while (running < static_cast<size_t>(options.jobs) && next < meshes.size()) {
      Mesh& m = meshes[next++];
      ++running;
      std::error_code ec;
      std::string why;
      if (!fs::is_directory(m.folder, ec)) why = "not a folder";
      const auto run = why.empty() ? batch::Start(converter, {}, m.folder, answers, kLogName, why) : std::nullopt;
      if (!run) {
        m.state = State::kFailed;
        m.detail = why;
        ended(m);
        continue;
      }
      m.state = State::kRunning;
      m.pid = run->pid;
    }
    progress.Draw(done, failed);
    if (running == 0) continue;
    const timespec tick{0, kTickMs * 1000000L};
    const int sig = sigtimedwait(&events, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      interrupted = true;
      break;
    }
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
      for (Mesh& m : meshes)
        if (m.state == State::kRunning && m.pid == pid) {
          Finish(m, status, encoding);
          ended(m);
        }
  }
  progress.Draw(done, failed);
  progress.Clear();

  if (interrupted) {
    // Every running converter is interrupted as its own Ctrl+C would, and
    // given time to report and end before this program says where it stood.
    for (Mesh& m : meshes)
      if (m.state == State::kRunning) ::kill(m.pid, SIGINT);
    const auto deadline = Clock::now() + kInterruptGrace;
    size_t left = running;
    while (left > 0) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) {
        if (Clock::now() > deadline)
          for (Mesh& m : meshes)
            if (m.state == State::kRunning) ::kill(m.pid, SIGKILL);
        const timespec pause{0, 50 * 1000000L};
        sigtimedwait(&events, nullptr, &pause);
        continue;
      }
      if (pid < 0) break;
      for (Mesh& m : meshes)
        if (m.state == State::kRunning && m.pid == pid) {
          m.state = State::kInterrupted;
          const std::string report = batch::InterruptionReport(m.folder / kLogName);
          batch::AppendStderr(m.folder, kLogName);
          m.detail = "interrupted, velmora " + batch::Ending(status) + (report.empty() ? "" : ": " + report);
          --left;
        }
    }
    size_t converted = 0, notStarted = 0;
    for (const Mesh& m : meshes) converted += m.state == State::kConverted, notStarted += m.state == State::kWaiting;
    std::printf(
        "velmora-batch: interrupted: %zu of %zu meshes converted, %zu failed, %zu interrupted, %zu not started\n",
        converted, meshes.size(), failed, running, notStarted);
    for (const Mesh& m : meshes)
      if (m.state == State::kInterrupted || m.state == State::kFailed)
        std::printf("%s: %s\n", m.folder.string().c_str(), m.detail.c_str());
    return kExitInterrupted;
  }

  std::vector<fs::path> vrts;
  for (const Mesh& m : meshes)
    if (m.state == State::kConverted) vrts.push_back(m.detail);
  std::printf("velmora-batch: %zu of %zu meshes converted, %zu failed\n", vrts.size(), meshes.size(), failed);
  for (const Mesh& m : meshes)
    if (m.state == State::kFailed) std::printf("%s: %s\n", m.folder.string().c_str(), m.detail.c_str());
  std::fflush(stdout);
  bool mosaicOk = true;
  if (!options.mosaic.empty()) {
    if (vrts.empty()) {
      std::fprintf(stderr, "velmora-batch: no mesh converted, so no mosaic %s\n", options.mosaic.string().c_str());
      mosaicOk = false;
    } else {
      mosaicOk = Mosaic(options.mosaic, vrts);
    }
  }
  return failed == 0 && mosaicOk ? kExitAllConverted : kExitSomeFailed;
}
