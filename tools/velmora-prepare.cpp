// velmora-prepare: turns tiles in the published GML layout (files, zip
// archives, folders) into folders of tiles in the converter's line layout,
// one folder per second-level mesh, ready for velmora or velmora-batch.
//
//   velmora-prepare [--force] -o OUTDIR INPUT...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/published_tile.h"
#include "tools/tile_sources.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitTaken = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: velmora-prepare [--force] -o OUTDIR INPUT...\n"
    "\n"
    "Reads 5 m elevation tiles in the published GML layout (FG-GML-*.xml), given as\n"
    "files, zip archives, or folders searched at any depth, and writes each one in the\n"
    "layout velmora reads to OUTDIR/<first><second>/ (for example OUTDIR/533945/),\n"
    "with CR LF lines and the value texts exactly as published.\n"
    "\n"
    "  -o OUTDIR   where the mesh folders go (made when missing)\n"
    "  --force     replace tiles that already exist there (otherwise kept)\n"
    "  --help      this text\n"
    "\n"
    "When two inputs cover one square, DEM5A wins over DEM5B over DEM5C, then the\n"
    "later date in the name. Exit status: 0 every input taken, 1 some refused (the\n"
    "others are written), 2 usage error.\n";

struct Options {
  fs::path out;
  bool force = false;
  std::vector<std::string> inputs;
};

// Never returns, so ParseArguments can go on after a call as if the checked condition held, for
// example read argv[++i] after the check on -o.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "velmora-prepare: %s\n%s", why.c_str(), kUsage);
  std::exit(kExitUsage);
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An empty argument and a lone "-" count as inputs. After "--" everything does, which is how a
    // file whose name starts with a dash can be given.
    if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitTaken);
    } else if (a == "--force" || a == "-f") {
      o.force = true;
    } else if (a == "-o" || a == "--output") {
      if (i + 1 >= argc) Usage(a + " needs a folder");
      o.out = argv[++i];
    } else if (a.rfind("-o", 0) == 0) {
      // Tested after the exact "-o", so at least one character follows: "-oOUT" gives "OUT". The
      // long form cannot match here, since its second character is a dash.
      o.out = a.substr(2);
    } else if (a.rfind("--output=", 0) == 0) {
      o.out = a.substr(9);
    } else {
      Usage("unknown option " + a);
    }
  }
  if (o.out.empty()) Usage("name the output folder with -o");
  if (o.inputs.empty()) Usage("name at least one tile, archive or folder");
  return o;
}

// One tile read and written to a temporary file in its mesh folder.
struct Prepared {
  // Set when the tile could not be prepared. No temporary file is left behind then, so main skips
  // such an entry without cleaning up.
  std::optional<std::string> refusal;
  // Tiles with equal mesh codes are rivals for one square; main keeps one of them.
  std::string mesh;
  published::Product product = published::Product::kDem5A;
  std::string date;
  fs::path folder;
  fs::path target;
  // Lies in the same folder as the target, so main's rename or link stays within one file system.
  fs::path temp;
};

// write may take fewer bytes than it was given, so the view shrinks by what was taken: of 100000
// bytes a first call may take 65536 and the next gets the other 34464. A call cut short by a
// signal is repeated, and a result of 0 counts as failure so the loop cannot spin.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Runs on several threads at once. It prints nothing and reports through the refusal, and it
// leaves the target alone, because which tile wins a square is known only after all have been
// read.
Prepared Prepare(const sources::Source& source, const fs::path& out, mode_t fileMode) {
  Prepared p;
  std::string why;
  const std::string bytes = sources::Read(source, why);
  // The error text decides, not the size of the result.
  if (!why.empty()) {
    p.refusal = why;
    return p;
  }
  published::Outcome outcome = published::Convert(bytes, source.name);
  if (!outcome.tile) {
    p.refusal = outcome.refusal;
    return p;
  }
  const published::Tile& tile = *outcome.tile;
  p.mesh = tile.mesh;
  p.product = tile.product;
  p.date = published::DateOf(source.name);
  // The first six characters name the folder: mesh 53394512 goes into 533945.
  p.folder = out / tile.mesh.substr(0, 6);
  p.target = p.folder / published::OutputName(source.name, tile.mesh);
  std::error_code ec;
  fs::create_directories(p.folder, ec);
  // Workers may make the same folder at the same moment, so the test is whether it exists now, not
  // whether this call made it. The error code only adds detail to the message.
  if (!fs::is_directory(p.folder)) {
    p.refusal = "cannot make the folder " + p.folder.string() + (ec ? ": " + ec.message() : "");
    return p;
  }
  // Hidden and not ending in .xml, so a converter started meanwhile never
  // lists it.
  std::string templ = (p.folder / ("." + p.target.filename().string() + ".XXXXXX")).string();
  // mkstemp fills in the X characters within templ itself and creates the file, so two tiles with
  // the same target still get separate temporary files.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    p.refusal = "cannot write in " + p.folder.string() + ": " + std::strerror(errno);
    return p;
  }
  p.temp = templ;
  // mkstemp creates files that only the owner can open, so the mode is widened to that of an
  // ordinary new file. The chain stops at the first step that fails.
  const bool written = ::fchmod(fd, fileMode) == 0 && WriteAll(fd, tile.startLines) &&
                       WriteAll(fd, std::string_view(tile.alti.get(), tile.altiSize));
  // Kept at once, because close may overwrite errno.
  const int saved = errno;
  // A file system may report a failed write only at close, so its result counts even when each
  // write succeeded.
  if (::close(fd) != 0 || !written) {
    ::unlink(templ.c_str());
    p.refusal = "cannot write " + p.target.string() + ": " + std::strerror(written ? errno : saved);
    p.temp.clear();
  }
  return p;
}

// Lower is better: the product first, then the later date.
bool Beats(const Prepared& a, const Prepared& b) {
  // Relies on published::Product listing its values from best to worst.
  if (a.product != b.product) return a.product < b.product;
  // Dates are compared as text, so a missing one loses to any other. Equal dates give false both
  // ways, and main then keeps the earlier input.
  return a.date > b.date;
}

void Note(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "velmora-prepare: %s: %s\n", what.c_str(), why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(argc, argv);
  // The mask can only be read by setting it, so it is set and put back. It belongs to the whole
  // process, so this has to happen before the threads start creating files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A mask of 022 gives 0644.
  const mode_t fileMode = 0666 & ~mask;

  const sources::Gathered gathered = sources::Gather(options.inputs, options.out);
  const std::vector<sources::Source>& all = gathered.sources;
  // Sized before the threads start and not resized afterwards, so each worker can fill its own
  // elements without a lock.
  std::vector<Prepared> prepared(all.size());
  // Tiles are independent until the choice between squares, so they are read
  // and written at once on every core.
  std::atomic<size_t> next{0};
  // Three tiles on eight cores get three workers. The max covers both an empty list and an unknown
  // number of cores, reported as 0.
  const size_t workers = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), all.size()));
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // The atomic counter hands out each index once, so a worker with small tiles simply takes
      // more of them. The first index past the end stops a worker.
      for (size_t i = next++; i < all.size(); i = next++) prepared[i] = Prepare(all[i], options.out, fileMode);
    });
  for (std::thread& t : pool) t.join();

  bool refused = !gathered.refusals.empty();
  for (const sources::Refusal& r : gathered.refusals) Note(r.shown, r.why);
  std::map<std::string, size_t> best;  // mesh -> index of the tile taken
  // Goes in input order on one thread, so messages and ties do not depend on which worker finished
  // first.
  for (size_t i = 0; i < all.size(); ++i) {
    if (prepared[i].refusal) {
      Note(all[i].shown, *prepared[i].refusal);
      refused = true;
      continue;
    }
    // emplace leaves an earlier entry for the mesh in place, and only a tile that beats it takes
    // over its index.
    auto [it, fresh] = best.emplace(prepared[i].mesh, i);
    if (!fresh && Beats(prepared[i], prepared[it->second])) it->second = i;
  }

  std::map<fs::path, long> perFolder;
  // A second pass, since a tile can be put in place only once all its rivals have been compared. A
  // losing tile is noted but does not change the exit status.
  for (size_t i = 0; i < all.size(); ++i) {
    Prepared& p = prepared[i];
    if (p.refusal) continue;
    const size_t winner = best.at(p.mesh);
    if (winner != i) {
      const Prepared& w = prepared[winner];
      Note(all[i].shown, "left out: square " + p.mesh + " is taken from " + all[winner].shown + " (" +
                             published::ProductName(w.product) + (w.date.empty() ? "" : " " + w.date) + ")");
      ::unlink(p.temp.c_str());
      continue;
    }
    // Without --force an existing tile stays: link refuses to replace it.
    if (options.force ? ::rename(p.temp.c_str(), p.target.c_str()) == 0
                      : ::link(p.temp.c_str(), p.target.c_str()) == 0) {
      // link gives the file a second name, so the temporary one still has to go; rename has
      // already used it up.
      if (!options.force) ::unlink(p.temp.c_str());
    } else {
      const int err = errno;
      ::unlink(p.temp.c_str());
      // A kept tile still goes into the folder's count and leaves the exit status alone. Other
      // errors skip the count and make the status 1.
      if (err == EEXIST) {
        Note(p.target.string(), "exists, kept (--force replaces it)");
      } else {
        Note(all[i].shown, "cannot write " + p.target.string() + ": " + std::strerror(err));
        refused = true;
        continue;
      }
    }
    ++perFolder[p.folder];
  }
  for (const auto& [folder, count] : perFolder)
    std::printf("%s: %ld tile%s\n", folder.string().c_str(), count, count == 1 ? "" : "s");
  return refused ? kExitRefused : kExitTaken;
}
