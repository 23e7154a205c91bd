#include "tools/prepare/prepare_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/ascii.h"
#include "tools/common/cli.h"
#include "tools/common/cores.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_lock.h"
#include "tools/common/output_file.h"
#include "tools/prepare/published_tile.h"
#include "tools/common/regular_file.h"
#include "tools/prepare/tile_sources.h"

namespace fs = std::filesystem;

namespace prepare {
namespace {

constexpr std::string_view kNoDate = "-";
constexpr std::string_view kUnknownSrs = "-";
constexpr char kSeaZeroText[] = "0.00";

// Why a file that is neither .xml nor .zip is skipped.
constexpr const char* kSkipped = N_("skipped: neither a .xml tile nor a .zip archive");

// Which file a tile's bytes were compared with, to tell later whether it
// is still that file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// Whether `path` is a plain file holding exactly `bytes`: a re-run then
// writes nothing, where a temporary written only to be dropped would cost
// as much as the first run.
std::optional<FileIdentity> HoldsBytes(const fs::path& path, std::string_view bytes) {
  const int fd = output::OpenNoFollow(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == bytes.size();
  char buf[1 << 16];
  for (size_t at = 0; same && at < bytes.size();) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && static_cast<size_t>(n) <= bytes.size() - at &&
           std::memcmp(buf, bytes.data() + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  if (!same) return std::nullopt;
  return IdentityOf(st);
}

bool StillIs(const fs::path& path, const FileIdentity& identity) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && IdentityOf(st) == identity;
}

// One tile read, checked and written to a temporary in its mesh folder, or
// found already there, byte for byte.
struct Candidate {
  size_t order = 0;
  std::string shown;
  bool ok = false;
  std::string why;
  std::string mesh;
  published::Product product = published::Product::kDem5A;
  std::string date;
  std::string srsName;
  int epsg = 0;
  fs::path folder;
  std::string target;  // file name in the folder
  std::optional<output::Temp> temp;
  std::optional<FileIdentity> there;  // the folder's file of its name holds its bytes
  long sea = 0;
  std::optional<sources::Source> again;  // kept for --fill
  std::optional<GridTile> grid;          // a tile of another resolution, when asked for
  bool skipped = false;                  // no tile, and none was meant: told, not refused
};

// Lower is better: the product first, then the later date.
bool Beats(published::Product a, const std::string& aDate, published::Product b, const std::string& bDate) {
  if (a != b) return a < b;
  return aDate > bDate;
}

std::string Label(published::Product p, const std::string& date) {
  return std::string(published::ProductName(p)) + (date.empty() ? "" : " " + date);
}

std::string DateText(const std::string& date) { return date.empty() ? std::string(kNoDate) : date; }

published::Product ProductOf(const ManifestLine& line) {
  return published::ProductOfName(line.product).value_or(published::Product::kDem5A);
}

std::string DateOf(const ManifestLine& line) { return line.date == kNoDate ? "" : line.date; }

sources::Source Copy(const sources::Source& s) {
  sources::Source c;
  c.order = s.order;
  c.shown = s.shown;
  c.name = s.name;
  c.file = s.file;
  c.packed = s.packed;
  return c;
}

struct Worker {
  const Options& options;

  Candidate Prepare(sources::Source source) {
    Candidate c;
    c.order = source.order;
    c.shown = source.shown;
    // A name is a line of velmora.tiles and of messages: a control
    // character in it would break the one and command the terminal in the other.
    if (cli::HasControl(source.name)) {
      c.why = _("its name holds a control character");
      return c;
    }
    if (options.fill) c.again = Copy(source);
    StatusOr<std::string> bytes = sources::Read(source);
    if (!bytes.ok()) {
      c.why = bytes.why();
      return c;
    }
    const std::string name = source.name;
    published::Parsed parsed = published::Parse(std::move(*bytes), name);
    if (!parsed.tile.ok()) {
      c.why = parsed.tile.why();
      // A document of another kind among a folder's tiles (a metadata
      // file) is part of the download, not a tile refused.
      c.skipped = parsed.otherDocument && source.loose;
      return c;
    }
    const published::GmlTile& tile = *parsed.tile;
    if (options.grids && !published::IsFiveMetre(tile.product)) {
      GridTile g{source.shown, name, tile.product, crs::EpsgOfSrsName(tile.srsName).value_or(0), 0, {}, {}};
      if (const Status s = published::GridOf(tile, options.seaZero, g.grid, &g.sea); !s.ok()) {
        c.why = s.why;
        return c;
      }
      StatusOr<spill::Cells> cells =
          spill::Write(options.out, g.grid.values.data(), static_cast<long>(g.grid.values.size()), sizeof(float));
      if (!cells.ok()) {
        c.why = cells.why();
        return c;
      }
      g.cells = std::make_shared<const spill::Cells>(std::move(*cells));
      std::vector<float>().swap(g.grid.values);
      c.grid = std::move(g);
      c.again.reset();
      return c;
    }
    if (const Status s = published::CheckFiveMetre(tile); !s.ok()) {
      c.why = s.why;
      return c;
    }
    c.mesh = tile.mesh;
    c.product = tile.product;
    c.date = published::DateOf(name);
    c.srsName = tile.srsName;
    c.epsg = crs::EpsgOfSrsName(tile.srsName).value_or(0);
    c.folder = options.out / tile.mesh.substr(0, 6);
    c.target = published::OutputName(name, tile.mesh);
    std::error_code ec;
    fs::create_directories(c.folder, ec);
    if (!fs::is_directory(c.folder)) {
      c.why = ec ? i18n::Fill(_("cannot make the folder %1: %2"), {c.folder.string(), ec.message()})
                 : i18n::Fill(_("cannot make the folder %1"), {c.folder.string()});
      return c;
    }
    const std::string lines = published::Lines(tile, options.seaZero, &c.sea);
    c.there = HoldsBytes(c.folder / c.target, lines);
    if (c.there) {
      c.ok = true;
      return c;
    }
    StatusOr<output::Temp> temp = output::MakeTemp(c.folder);
    if (!temp.ok()) {
      c.why = temp.why();
      return c;
    }
    c.temp = std::move(temp.value);
    if (!output::WriteAll(c.temp->fd, lines) || !output::Close(*c.temp).ok()) {
      c.why = i18n::Fill(_("cannot write in %1: %2"), {c.folder.string(), std::strerror(errno)});
      c.temp.reset();
      return c;
    }
    c.ok = true;
    return c;
  }
};

// Reads and writes the tiles on every allowed core while the inputs are
// walked; the walk waits when what the tiles hold would pass the budget.
std::vector<Candidate> PrepareAll(const Options& options, std::vector<Note>& refusals,
                                  std::vector<size_t>& refusalOrder, std::vector<Note>& skipped) {
  sources::Budget budget(options.memory);
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<sources::Source> queue;
  bool walked = false;
  std::vector<Candidate> done;
  Worker worker{options};

  const unsigned threads = options.threads ? options.threads : cores::Allowed();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (true) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return walked || !queue.empty(); });
        if (queue.empty()) return;
        sources::Source s = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        Candidate c = worker.Prepare(std::move(s));
        lock.lock();
        done.push_back(std::move(c));
      }
    });
  sources::Walk walk;
  walk.take = [&](sources::Source s) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(s));
    }
    ready.notify_one();
  };
  walk.refuse = [&](sources::Refusal r) {
    std::lock_guard<std::mutex> lock(mutex);
    refusals.push_back({r.shown, r.why});
    refusalOrder.push_back(r.order);
  };
  walk.skip = [&](const fs::path& p) { skipped.push_back({p.string(), _(kSkipped)}); };
  sources::Gather(options.inputs, options.out, budget, walk);
  {
    std::lock_guard<std::mutex> lock(mutex);
    walked = true;
  }
  ready.notify_all();
  for (std::thread& t : pool) t.join();
  std::sort(done.begin(), done.end(), [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
  return done;
}

std::optional<std::string> ReadText(const fs::path& path) { return regular::Read(path, regular::Links::kRefuse).value; }

ManifestLine FromName(const std::string& file) {
  ManifestLine m;
  m.file = file;
  m.square = published::SquareOfName(file);
  m.product = published::ProductName(published::Product::kDem5A);
  for (published::Product p : {published::Product::kDem5A, published::Product::kDem5B, published::Product::kDem5C})
    if (file.find(published::ProductName(p)) != std::string::npos) {
      m.product = published::ProductName(p);
      break;
    }
  m.date = DateText(published::DateOf(file));
  m.srsName = kUnknownSrs;
  return m;
}

// Places the candidates of one mesh folder, square by square.
struct Placer {
  const Options& options;
  Report& report;
  FolderReport& counts;
  std::map<std::string, ManifestLine> manifest;  // by file name
  // The names this run put in replaced/: a tile given many times is one
  // file there, and counted once.
  std::set<std::string> replacedNames;

  void CountReplaced(const std::string& name) {
    if (replacedNames.insert(name).second) ++counts.replaced;
  }

  fs::path Replaced() {
    const fs::path r = counts.folder / kReplacedFolder;
    std::error_code ec;
    fs::create_directories(r, ec);
    return r;
  }

  void Note(const std::string& what, const std::string& why) { report.notes.push_back({what, why}); }

  void Refuse(const std::string& what, const std::string& why) {
    Note(what, why);
    ++report.refused;
  }

  // A tile counted taken that then could not be placed is refused, and no
  // longer taken: an input is counted once.
  void RefuseTaken(const std::string& what, const std::string& why) {
    Refuse(what, why);
    --report.taken;
  }

  void MoveAside(const ManifestLine& old, const std::string& by) {
    const fs::path from = counts.folder / old.file;
    if (::rename(from.c_str(), (Replaced() / old.file).c_str()) != 0) {
      Refuse(from.string(), i18n::Fill(_("cannot move to replaced/: %1"), {std::strerror(errno)}));
      return;
    }
    Note(from.string(), i18n::Fill(_("replaced by %1, moved to replaced/"), {by}));
    manifest.erase(old.file);
    CountReplaced(old.file);
  }

  // A tile found already in the folder, given the temporary it never
  // needed; false when it is in replaced/ already, moved there as an old
  // tile of its square, or no longer the bytes compared.
  bool TempOfThere(Candidate& c) {
    const fs::path there = counts.folder / c.target;
    if (!StillIs(there, *c.there)) return false;
    std::optional<std::string> bytes = ReadText(there);
    c.temp = output::MakeTemp(counts.folder).value;
    if (!bytes || !c.temp || !output::WriteAll(c.temp->fd, *bytes)) {
      c.temp.reset();
      return false;
    }
    return true;
  }

  void PutAside(Candidate& c, const std::string& why) {
    if (!c.temp && !TempOfThere(c)) {
      const fs::path aside = Replaced() / c.target;
      if (StillIs(aside, *c.there)) {
        Note(c.shown, i18n::Fill(_("%1; put in replaced/"), {why}));
        CountReplaced(c.target);
      } else {
        RefuseTaken(c.shown,
                    i18n::Fill(_("changed in %1 while this run read it: run again"), {counts.folder.string()}));
      }
      return;
    }
    if (const Status s = output::Commit(*c.temp, Replaced() / c.target, output::Replace::kAlways); !s.ok()) {
      RefuseTaken(c.shown, i18n::Fill(_("cannot write in replaced/: %1"), {s.why}));
      return;
    }
    Note(c.shown, i18n::Fill(_("%1; put in replaced/"), {why}));
    CountReplaced(c.target);
  }

  // The cells the best tile lacks, from the others in their order.
  void Fill(std::vector<Candidate*>& order) {
    std::vector<published::GmlTile> tiles;
    for (Candidate* c : order) {
      if (!c->again) return;
      sources::Source s = Copy(*c->again);
      StatusOr<std::string> bytes = sources::Read(s);
      if (!bytes.ok()) return;
      published::Parsed p = published::Parse(std::move(*bytes), s.name);
      if (!p.tile.ok()) return;
      tiles.push_back(std::move(*p.tile));
    }
    std::vector<std::vector<const published::Tuple*>> cells(tiles.size());
    for (size_t t = 0; t < tiles.size(); ++t) {
      cells[t].assign(static_cast<size_t>(published::kTileCells), nullptr);
      const size_t first = static_cast<size_t>(tiles[t].start[1] * published::kTileColumns + tiles[t].start[0]);
      for (size_t k = 0; k < tiles[t].tuples.size(); ++k) cells[t][first + k] = &tiles[t].tuples[k];
    }
    std::vector<std::string_view> merged(static_cast<size_t>(published::kTileCells));
    long filled = 0, sea = 0;
    for (size_t k = 0; k < merged.size(); ++k) {
      const published::Tuple* chosen = cells[0][k];
      if (!chosen || chosen->label == published::kLabelNoData)
        for (size_t t = 1; t < tiles.size(); ++t)
          if (cells[t][k] && cells[t][k]->label != published::kLabelNoData) {
            chosen = cells[t][k];
            ++filled;
            break;
          }
      if (!chosen) continue;
      if (options.seaZero && chosen->label == published::kLabelSea) {
        merged[k] = kSeaZeroText;
        ++sea;
      } else {
        merged[k] = chosen->value;
      }
    }
    const std::string lines = published::LinesOfCells(merged);
    Candidate& best = *order[0];
    if (std::optional<FileIdentity> there = HoldsBytes(counts.folder / best.target, lines)) {
      best.temp.reset();
      best.there = there;
    } else {
      StatusOr<output::Temp> temp = output::MakeTemp(counts.folder);
      if (!temp.ok() || !output::WriteAll(temp->fd, lines)) return;
      best.temp = std::move(temp.value);
      best.there.reset();
    }
    best.sea = sea;
    counts.filled += filled;
  }

  void Square(const std::string& square, std::vector<Candidate*> news) {
    std::stable_sort(news.begin(), news.end(), [](const Candidate* a, const Candidate* b) {
      return Beats(a->product, a->date, b->product, b->date);
    });
    std::vector<ManifestLine> olds;
    for (const auto& [file, line] : manifest)
      if (line.square == square) olds.push_back(line);
    std::stable_sort(olds.begin(), olds.end(), [](const ManifestLine& a, const ManifestLine& b) {
      return Beats(ProductOf(a), DateOf(a), ProductOf(b), DateOf(b));
    });
    Candidate& best = *news[0];
    // A tie keeps the tile that is there.
    const bool takeNew =
        options.force || olds.empty() || Beats(best.product, best.date, ProductOf(olds[0]), DateOf(olds[0]));
    std::string winner;
    if (takeNew) {
      if (options.fill && news.size() > 1) Fill(news);
      const fs::path target = counts.folder / best.target;
      if (!best.temp) {
        // Its bytes are there: nothing to write, unless the file changed since.
        if (!StillIs(target, *best.there)) {
          RefuseTaken(best.shown,
                      i18n::Fill(_("changed in %1 while this run read it: run again"), {counts.folder.string()}));
          return;
        }
      } else if (const Status s = output::Commit(*best.temp, target, output::Replace::kAlways); !s.ok()) {
        RefuseTaken(best.shown, i18n::Fill(_("cannot write %1: %2"), {target.string(), s.why}));
        return;
      }
      ++counts.written;
      counts.sea += best.sea;
      winner = best.shown + " (" + Label(best.product, best.date) + ")";
      for (const ManifestLine& old : olds)
        if (old.file != best.target) MoveAside(old, winner);
      manifest[best.target] = {best.target, square, published::ProductName(best.product), DateText(best.date),
                               best.srsName};
    } else {
      const ManifestLine kept = olds[0];
      winner = (counts.folder / kept.file).string() + " (" + Label(ProductOf(kept), DateOf(kept)) + ")";
      if (kept.file == best.target) {
        ++counts.kept;
        // A run stopped after it placed the tile and before it wrote the
        // manifest left no line for it: where the bytes there are this
        // tile's, so is its coordinate system, which every later batch
        // needs to find.
        ManifestLine& line = manifest[kept.file];
        if (best.there && line.srsName == kUnknownSrs && StillIs(counts.folder / kept.file, *best.there))
          line.srsName = best.srsName;
        if (options.noteKept) Note((counts.folder / kept.file).string(), _("exists, kept (--force replaces it)"));
      } else {
        PutAside(best, i18n::Fill(_("square %1 already holds %2"), {square, winner}));
      }
      for (size_t i = 1; i < olds.size(); ++i) MoveAside(olds[i], winner);
    }
    for (size_t i = 1; i < news.size(); ++i)
      PutAside(*news[i], i18n::Fill(_("left out: square %1 is taken from %2"), {square, winner}));
  }

  void Place(std::vector<Candidate*> news) {
    for (const ManifestLine& line : ReadManifest(counts.folder)) manifest[line.file] = line;
    // A raster holds one datum: the tiles there set it, else the first new one.
    std::string establishedName;
    int established = 0;
    for (const auto& [file, line] : manifest)
      if (auto epsg = crs::EpsgOfSrsName(line.srsName)) {
        established = *epsg;
        establishedName = line.srsName;
        break;
      }
    std::map<std::string, std::vector<Candidate*>> squares;
    for (Candidate* c : news) {
      if (established == 0) {
        established = c->epsg;
        establishedName = c->srsName;
      }
      if (c->epsg != established) {
        Refuse(c->shown,
               i18n::Fill(_("its coordinate system %1 (%2) is not %3 (%4) of the tiles for %5: one raster cannot mix "
                            "them"),
                          {c->srsName, crs::EpsgName(c->epsg), establishedName, crs::EpsgName(established),
                           counts.folder.string()}));
        c->temp.reset();
        continue;
      }
      ++report.taken;
      squares[c->mesh.substr(6, 2)].push_back(c);
    }
    for (auto& [square, list] : squares) Square(square, list);
    std::vector<ManifestLine> lines;
    for (const auto& [file, line] : manifest) lines.push_back(line);
    counts.tiles = static_cast<long>(lines.size());
    // Written only when it changes: the batch's record of the folder holds
    // its time, and a run that took nothing new leaves the folder up to date.
    const std::string text = ManifestText(lines);
    if (ReadText(counts.folder / kManifestName) == text) return;
    if (const Status s = output::WriteFile(counts.folder / kManifestName, text, output::Replace::kAlways); !s.ok())
      Refuse((counts.folder / kManifestName).string(), s.why);
  }
};

// Temporaries a killed run left in OUTDIR (a batch's scratch folder among
// them) and in the mesh folders; a live run's scratch folder is its own.
void SweepLeftovers(const fs::path& out) {
  output::RemoveLeftovers(out);
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (it->path().filename().string().rfind(output::kTempPrefix, 0) == 0) continue;
    output::RemoveLeftovers(it->path());
    output::RemoveLeftovers(it->path() / kReplacedFolder);
  }
}

}  // namespace

int Report::Status() const {
  if (refused == 0) return kExitTaken;
  return taken > 0 ? kExitRefused : kExitNothing;
}

std::vector<ManifestLine> ReadManifest(const fs::path& folder) {
  std::map<std::string, ManifestLine> listed;
  if (std::optional<std::string> text = ReadText(folder / kManifestName))
    for (const ManifestLine& m : ParseManifest(*text).lines) listed[m.file] = m;
  std::vector<ManifestLine> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const std::string name = it->path().filename().string();
    if (!AsciiEndsNoCase(name, ".xml") || !it->is_regular_file(kind)) continue;
    auto found = listed.find(name);
    out.push_back(found != listed.end() ? found->second : FromName(name));
  }
  std::sort(out.begin(), out.end(), [](const ManifestLine& a, const ManifestLine& b) { return a.file < b.file; });
  return out;
}

Report Run(const Options& options) {
  Report report;
  SweepLeftovers(options.out);
  std::vector<Note> refusals;
  std::vector<size_t> refusalOrder;
  std::vector<Candidate> all = PrepareAll(options, refusals, refusalOrder, report.skipped);

  // Refusals in the order of the inputs, whether the walk or a worker found them.
  std::vector<std::pair<size_t, Note>> ordered;
  for (size_t i = 0; i < refusals.size(); ++i) ordered.push_back({refusalOrder[i], refusals[i]});
  for (Candidate& c : all) {
    if (c.grid) {
      ++report.taken;
      report.grids.push_back(std::move(*c.grid));
    } else if (c.skipped) {
      report.skipped.push_back({c.shown, i18n::Fill(_("skipped: %1"), {c.why})});
    } else if (!c.ok) {
      ordered.push_back({c.order, {c.shown, c.why}});
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, note] : ordered) report.notes.push_back(std::move(note));
  report.refused = static_cast<long>(ordered.size());

  std::map<fs::path, std::vector<Candidate*>> folders;
  for (Candidate& c : all)
    if (c.ok) folders[c.folder].push_back(&c);
  for (auto& [folder, news] : folders) {
    // Another run's tiles, manifest or conversion there are its own until it ends.
    const meshlock::Taken lock = meshlock::Take(folder, options.wait, [&](const std::string& line) {
      if (options.say) options.say(folder.string() + ": " + line);
    });
    if (!lock.held) {
      report.notes.push_back({folder.string(), lock.busy.empty() ? lock.why : lock.busy});
      report.refused += static_cast<long>(news.size());
      continue;
    }
    report.folders.push_back({folder});
    Placer placer{options, report, report.folders.back(), {}, {}};
    placer.Place(news);
  }
  return report;
}

}  // namespace prepare
