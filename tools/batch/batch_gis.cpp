#include "tools/batch/batch_gis.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/batch/map_makeup.h"
#include "tools/common/cli.h"
#include "tools/common/cores.h"
#include "tools/common/i18n.h"
#include "tools/common/progress_bar.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

// The writing's progress over every map being written, shared by their
// workers: the mean of each one's part, drawn as one bar.
struct Board {
  std::mutex mutex;
  bool bar = false;
  std::string what;
  std::vector<double> done;  // each map's part, from 0 to 1
  int shown = -1;            // the percentage last drawn
  std::atomic<int> stoppedBy{0};
};

struct Slot {
  Board* board = nullptr;
  size_t index = 0;
};

// GDAL's progress into the batch's bar; a stop signal waiting (the batch
// keeps them blocked) ends the writing, every map's.
int Progressed(double done, const char*, void* data) {
  auto* slot = static_cast<Slot*>(data);
  Board& b = *slot->board;
  sigset_t pending;
  if (sigpending(&pending) == 0)
    for (int s : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&pending, s)) {
        int none = 0;
        b.stoppedBy.compare_exchange_strong(none, s);
      }
  if (b.stoppedBy != 0) return FALSE;
  if (!b.bar) return TRUE;
  std::lock_guard<std::mutex> lock(b.mutex);
  b.done[slot->index] = done;
  double sum = 0;
  for (double d : b.done) sum += d;
  const int percent = static_cast<int>(sum / static_cast<double>(b.done.size()) * 100);
  if (percent != b.shown) {
    b.shown = percent;
    // On a narrow terminal the outputs' names go first.
    const std::vector<bar::Piece> words = {{_("writing"), 0},
                                           {" " + cli::Shown(b.what), 1},
                                           // Ends in its figure, in no language: a reader of the bar (the
                                           // QGIS plugin) takes the percentage from the end.
                                           {", " + std::to_string(percent) + "%", 0}};
    std::fputs(bar::Fitted(percent / 100.0, words, bar::TerminalColumns(STDERR_FILENO)).c_str(), stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

const char* Nominal(published::Product p) { return p == published::Product::kDem1A ? "1 m" : "10 m"; }

std::string Named(const fs::path& geotiff, const fs::path& terrainRgb) {
  if (terrainRgb.empty()) return geotiff.string();
  if (geotiff.empty()) return terrainRgb.string();
  return i18n::Fill(_("%1 and %2"), {geotiff.string(), terrainRgb.string()});
}

// The outputs as the summary names them, each after its option in full: an
// abbreviation such as "--terrain" was taken for one, and the line says
// which.
std::string Told(const fs::path& geotiff, const fs::path& terrainRgb) {
  const std::string tif = "--geotiff " + geotiff.string(), rgb = "--terrain-rgb " + terrainRgb.string();
  if (terrainRgb.empty()) return tif;
  if (geotiff.empty()) return rgb;
  return i18n::Fill(_("%1 and %2"), {tif, rgb});
}

gis::Request RequestFor(const GisOutputs& asked, Encoding encoding, std::vector<gis::Pair> pairs) {
  gis::Request r;
  r.encoding = encoding;
  r.geotiff = asked.geotiff;
  r.terrainRgb = asked.terrainRgb;
  r.crs = asked.crs;
  r.resampling = asked.resampling;
  r.maxCells = asked.maxCells;
  gis::Budget(r, asked.memoryBytes);
  r.threads = asked.threads;
  r.pairs = std::move(pairs);
  return r;
}

// The pairs of the good meshes in their order, and of `last` with its
// `vrt` when one is given.
std::vector<gis::Pair> GoodPairs(const std::vector<Mesh>& meshes, const Mesh* last = nullptr,
                                 const fs::path& vrt = {}) {
  std::vector<gis::Pair> pairs;
  for (const Mesh& m : meshes)
    if (&m == last)
      pairs.push_back({vrt});
    else if (Good(m))
      pairs.push_back({m.outputs.vrt});
  return pairs;
}

const char* ResamplingName(gis::Resampling r) {
  switch (r) {
    case gis::Resampling::kNearest:
      return "nearest";
    case gis::Resampling::kCubic:
      return "cubic";
    default:
      return "bilinear";
  }
}

// One map file, or the GeoTIFF and Terrain-RGB of one group of inputs.
struct Piece {
  std::string group;  // the code its names were filled from; empty for one merged map
  gis::Request request;
  fs::path geotiff, terrainRgb;  // the names, whether written now or not
  std::optional<std::string> tifMakeup, rgbMakeup;
  bool tifFresh = false, rgbFresh = false;  // up to date, not written again
  std::optional<std::string> refused;       // why it is not written, before it is begun
  gis::Result written;
  bool Writes() const { return !refused && (!request.geotiff.empty() || !request.terrainRgb.empty()); }
};

// The mesh code a pair's file is named by: STEM_H.vrt.
std::string CodeOf(const gis::Pair& p) {
  const std::string name = p.vrt.filename().string();
  const size_t cut = name.rfind("_H.vrt");
  return cut == std::string::npos ? std::string() : name.substr(0, cut);
}

// The request's inputs shared out into pieces by the names' fields.
StatusOr<std::vector<Piece>> PiecesOf(const GisOutputs& asked, gis::Request&& all) {
  std::vector<Piece> pieces;
  if (asked.split == split::Level::kNone) {
    pieces.push_back({});
    pieces.back().request = std::move(all);
    pieces.back().geotiff = asked.geotiff;
    pieces.back().terrainRgb = asked.terrainRgb;
    return pieces;
  }
  // Each piece is the request over none of the inputs, then given its own.
  std::vector<gis::Pair> pairs = std::move(all.pairs);
  std::vector<gis::Grid> grids = std::move(all.grids);
  all.pairs.clear();
  all.grids.clear();
  std::map<std::string, size_t> index;
  const auto pieceOf = [&](const std::string& mesh) -> Piece& {
    const std::string group = split::GroupOf(mesh, asked.split);
    auto [at, fresh] = index.emplace(group, pieces.size());
    if (fresh) {
      Piece p;
      p.group = group;
      p.request = all;
      if (!asked.geotiff.empty()) p.geotiff = p.request.geotiff = split::Expand(asked.geotiff, mesh);
      if (!asked.terrainRgb.empty()) p.terrainRgb = p.request.terrainRgb = split::Expand(asked.terrainRgb, mesh);
      pieces.push_back(std::move(p));
    }
    return pieces[at->second];
  };
  for (gis::Pair& p : pairs) {
    const std::string code = CodeOf(p);
    if (!split::IsMeshCode(code))
      return Status::Failed(i18n::Fill(_("%1 is not named by a second-level mesh code"), {p.vrt.string()}));
    pieceOf(code).request.pairs.push_back(std::move(p));
  }
  for (gis::Grid& g : grids) {
    const std::string code = split::MeshAt((g.bounds.south + g.bounds.north) / 2, (g.bounds.west + g.bounds.east) / 2);
    if (code.empty()) return Status::Failed(i18n::Fill(_("%1 lies in no mesh"), {g.name}));
    pieceOf(code).request.grids.push_back(std::move(g));
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.group < b.group; });
  // The names the fields made are held to the same rules as those given.
  std::vector<outputs::Named> named = asked.others;
  for (const Piece& p : pieces) {
    if (!p.geotiff.empty()) named.push_back({"--geotiff", p.geotiff, outputs::Kind::kGeoTiff});
    if (!p.terrainRgb.empty()) named.push_back({"--terrain-rgb", p.terrainRgb, outputs::Kind::kGeoTiff});
  }
  if (const Status s = outputs::Check(named, asked.inputs); !s.ok()) return s;
  return pieces;
}

// Whether each map of `p` is up to date, and its makeup to keep once
// written.
void Judge(const GisOutputs& asked, Piece& p) {
  const std::vector<std::string> options = {
      "encoding\t" + std::to_string(static_cast<int>(p.request.encoding)), "crs\t" + std::to_string(asked.crs),
      std::string("resampling\t") + ResamplingName(asked.resampling), "max-cells\t" + std::to_string(asked.maxCells)};
  for (const fs::path& map : {p.geotiff, p.terrainRgb})
    if (!map.empty())
      if (std::optional<std::string> why = makeup::NotASidecar(map)) p.refused = std::move(why);
  if (p.refused) return;
  const std::optional<std::string> inputs = makeup::Of(options, p.request.pairs, p.request.grids);
  const auto of = [&](const char* kind) {
    return inputs ? std::optional<std::string>(*inputs + "output\t" + kind + "\n") : std::nullopt;
  };
  if (!p.geotiff.empty()) {
    p.tifMakeup = of("geotiff");
    p.tifFresh = !asked.force && p.tifMakeup && makeup::UpToDate(p.geotiff, *p.tifMakeup);
    if (p.tifFresh) p.request.geotiff.clear();
  }
  if (!p.terrainRgb.empty()) {
    p.rgbMakeup = of("terrain-rgb");
    p.rgbFresh = !asked.force && p.rgbMakeup && makeup::UpToDate(p.terrainRgb, *p.rgbMakeup);
    if (p.rgbFresh) p.request.terrainRgb.clear();
  }
}

// What a piece holds, as the summary counts it.
std::string Counted(const GisOutputs& asked, const gis::Request& r) {
  const std::string meshCount = std::to_string(r.pairs.size()), gridCount = std::to_string(r.grids.size());
  std::string counted = i18n::Fill(r.pairs.size() == 1 ? _("%1 mesh") : _("%1 meshes"), {meshCount});
  if (!r.grids.empty())
    counted = i18n::Fill(r.grids.size() == 1 ? _("%1, %2 grid") : _("%1, %2 grids"), {counted, gridCount});
  if (asked.crs) counted = i18n::Fill(_("%1, EPSG:%2"), {counted, std::to_string(asked.crs)});
  return counted;
}

// The pieces to write, by `workers` threads at once (the calling one among
// them), each its next piece. Each thread begun here loads GDAL's
// coordinate systems on itself first, as the caller's has.
void WriteAll(std::vector<Piece*>& todo, size_t workers, const std::vector<int>& epsg) {
  std::atomic<size_t> next{0};
  const auto work = [&](bool begun) {
    if (begun) gis::Prepare(epsg);
    for (size_t k; (k = next++) < todo.size();) {
      // Once a stop signal is seen, the maps not begun are not begun.
      const Slot* slot = static_cast<const Slot*>(todo[k]->request.progressData);
      if (slot->board->stoppedBy != 0)
        todo[k]->written.status = Status::Failed(_("interrupted"));
      else
        todo[k]->written = gis::Write(todo[k]->request);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) try {
      threads.emplace_back(work, true);
    } catch (const std::system_error&) {
      break;
    }
  work(false);
  for (std::thread& t : threads) t.join();
}

// The coordinate systems the writers will likely need.
std::vector<int> CodesOf(const GisOutputs& asked, const std::vector<Mesh>& meshes,
                         const std::vector<gis::Grid>& grids) {
  std::vector<int> epsg{crs::kJgd2011};
  for (const gis::Grid& g : grids) epsg.push_back(g.epsg);
  for (const Mesh& m : meshes) epsg.push_back(m.epsg);
  if (asked.crs) epsg.push_back(asked.crs);
  std::sort(epsg.begin(), epsg.end());
  epsg.erase(std::unique(epsg.begin(), epsg.end()), epsg.end());
  return epsg;
}

// The summary names each map up to this many, then counts the rest.
constexpr size_t kMapsNamed = 8;

// What became of each piece, for the summary, and each written map's
// makeup kept beside it.
void Summarise(const GisOutputs& asked, std::vector<Piece>& pieces, bool stopped, GisResult& result) {
  result.ok = true;
  size_t named = 0, moreWritten = 0, moreFresh = 0;
  const auto say = [&](std::string line, bool fresh) {
    if (named < kMapsNamed) {
      result.lines.push_back(std::move(line));
      ++named;
    } else {
      ++(fresh ? moreFresh : moreWritten);
    }
  };
  for (Piece& p : pieces) {
    const std::string counted = Counted(asked, p.request);
    if (p.refused) {
      result.ok = false;
      result.lines.push_back(i18n::Fill(_("%1 not written: %2"), {Told(p.geotiff, p.terrainRgb), *p.refused}));
      continue;
    }
    const fs::path fresh[2] = {p.tifFresh ? p.geotiff : fs::path(), p.rgbFresh ? p.terrainRgb : fs::path()};
    if (!fresh[0].empty() || !fresh[1].empty())
      say(i18n::Fill(_("%1 up to date (%2)"), {Told(fresh[0], fresh[1]), counted}), true);
    if (p.tifFresh) result.geotiffs.push_back(p.geotiff);
    if (!p.Writes()) continue;
    for (const std::string& warning : p.written.warnings)
      std::fprintf(stderr, "velmora-batch: GDAL: %s\n", i18n::Fill(_("warning: %1"), {cli::Shown(warning)}).c_str());
    const std::string what = Told(p.request.geotiff, p.request.terrainRgb);
    if (!p.written.status.ok()) {
      result.ok = false;
      result.lines.push_back(
          i18n::Fill(_("%1 not written: %2"), {what, stopped ? std::string(_("interrupted")) : p.written.status.why}));
      continue;
    }
    if (!p.request.geotiff.empty()) result.geotiffs.push_back(p.geotiff);
    for (const auto& [map, kept] : {std::pair{p.request.geotiff, p.tifMakeup}, {p.request.terrainRgb, p.rgbMakeup}})
      if (!map.empty())
        if (const std::optional<std::string> why = makeup::Keep(map, kept))
          std::fprintf(stderr, "velmora-batch: %s\n",
                       cli::Shown(i18n::Fill(_("%1: %2"), {makeup::SidecarOf(map).string(), *why})).c_str());
    say(i18n::Fill(_("written %1 (%2)"), {what, counted}), false);
  }
  if (moreWritten + moreFresh > 0)
    result.lines.push_back(
        i18n::Fill(moreWritten + moreFresh == 1 ? _("and %1 more map: %2 written, %3 up to date")
                                                : _("and %1 more maps: %2 written, %3 up to date"),
                   {std::to_string(moreWritten + moreFresh), std::to_string(moreWritten), std::to_string(moreFresh)}));
  std::sort(result.geotiffs.begin(), result.geotiffs.end());
}

}  // namespace

GisResult WriteGis(const GisOutputs& asked, Encoding encoding, const std::vector<Mesh>& meshes,
                   std::vector<prepare::GridTile>&& grids, gis::StagedWork staged) {
  gis::Request r = RequestFor(asked, encoding, GoodPairs(meshes));
  for (prepare::GridTile& t : grids) {
    gis::Grid g;
    g.name = t.name;
    g.nominal = Nominal(t.product);
    g.values = std::move(t.grid.values);
    g.spilled = std::move(t.cells);
    g.columns = t.grid.columns;
    g.rows = t.grid.rows;
    g.bounds = {t.grid.south, t.grid.west, t.grid.north, t.grid.east};
    g.epsg = t.epsg;
    r.grids.push_back(std::move(g));
  }
  GisResult result;
  const std::string told = Told(asked.geotiff, asked.terrainRgb);
  if (r.pairs.empty() && r.grids.empty()) {
    result.lines.push_back(i18n::Fill(_("%1 not written: no mesh converted and no grid read"), {told}));
    return result;
  }
  const std::vector<int> epsg = CodesOf(asked, meshes, r.grids);
  StatusOr<std::vector<Piece>> shared = PiecesOf(asked, std::move(r));
  if (!shared.ok()) {
    result.lines.push_back(i18n::Fill(_("%1 not written: %2"), {told, shared.why()}));
    return result;
  }
  std::vector<Piece>& pieces = *shared;
  std::vector<Piece*> todo;
  for (Piece& p : pieces) {
    Judge(asked, p);
    if (!p.Writes()) continue;
    // A map being written again has no makeup until it is complete: one
    // left by a map gone or interrupted says nothing true.
    for (const fs::path& map : {p.request.geotiff, p.request.terrainRgb})
      if (!map.empty()) (void)makeup::Keep(map, std::nullopt);
    todo.push_back(&p);
  }
  // The run's threads shared out: as many maps at once as there are
  // threads, each map's writer given its share, and its share of the bytes
  // a map may hold in memory, so that together they use what one would.
  const size_t total = static_cast<size_t>(asked.threads > 0 ? asked.threads : cores::Allowed());
  const size_t workers = std::max<size_t>(1, std::min(total, todo.size()));
  Board board;
  board.bar = ::isatty(STDERR_FILENO) == 1;
  board.what = Named(asked.geotiff, asked.terrainRgb);
  board.done.assign(todo.size(), 0.0);
  std::vector<Slot> slots(todo.size());
  for (size_t k = 0; k < todo.size(); ++k) {
    slots[k] = {&board, k};
    gis::Request& q = todo[k]->request;
    q.progress = Progressed;
    q.progressData = &slots[k];
    if (asked.split != split::Level::kNone) {
      q.threads = static_cast<int>(std::max<size_t>(1, total / workers));
      q.inMemoryBytes /= static_cast<long>(workers);
    }
  }
  if (asked.split == split::Level::kNone && todo.size() == 1)
    todo.front()->written = gis::Write(todo.front()->request, std::move(staged));
  else
    WriteAll(todo, workers, epsg);
  if (board.bar) std::fputs("\r\x1b[K", stderr);
  result.stoppedBy = board.stoppedBy;
  Summarise(asked, pieces, board.stoppedBy != 0, result);
  return result;
}

GisWriter::~GisWriter() {
  if (!written.valid()) return;
  {
    std::lock_guard<std::mutex> lock(handOver.mutex);
    handOver.abandoned = true;
  }
  handOver.changed.notify_all();
}

namespace {

// The writer's thread: ready early, its work staged when foreseen, then
// written once given.
GisResult Writer(const GisOutputs& asked, const std::vector<int>& epsg, GisHandOver& h) {
  gis::Prepare(epsg);
  std::unique_lock<std::mutex> lock(h.mutex);
  // Maps that split are written side by side at the end, none ahead.
  const bool ahead = asked.split == split::Level::kNone;
  h.changed.wait(lock, [&] { return (ahead && h.foreseen) || h.work || h.abandoned; });
  gis::StagedWork staged;
  if (ahead && h.foreseen && !h.work && !h.abandoned) {
    const GisForesight f = std::move(*h.foreseen);
    lock.unlock();
    // No bar while the conversions draw theirs; a stop signal still ends it.
    Board quiet;
    quiet.done.assign(1, 0.0);
    Slot slot{&quiet, 0};
    gis::Request r = RequestFor(asked, f.encoding, f.pairs);
    r.progress = Progressed;
    r.progressData = &slot;
    staged = gis::Stage(r);
    lock.lock();
    h.changed.wait(lock, [&] { return h.work || h.abandoned; });
  }
  if (!h.work) return GisResult{};
  GisWork given = std::move(*h.work);
  lock.unlock();
  return WriteGis(asked, given.encoding, *given.meshes, std::move(given.grids), std::move(staged));
}

}  // namespace

void StartGis(GisWriter& writer, const GisOutputs& asked, const std::vector<int>& epsg) {
  // Made with every signal blocked, so that the batch's own wait takes them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    writer.written =
        std::async(std::launch::async, [asked, epsg, h = &writer.handOver] { return Writer(asked, epsg, *h); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Foresee(GisWriter& writer, Encoding encoding, const std::vector<Mesh>& meshes, const Mesh& last,
             const fs::path& vrt) {
  if (!writer.written.valid()) return;
  GisForesight f{encoding, GoodPairs(meshes, &last, vrt)};
  {
    std::lock_guard<std::mutex> lock(writer.handOver.mutex);
    writer.handOver.foreseen = std::move(f);
  }
  writer.handOver.changed.notify_all();
}

GisResult FinishGis(GisWriter& writer, const GisOutputs& asked, GisWork&& work) {
  if (!writer.written.valid()) return WriteGis(asked, work.encoding, *work.meshes, std::move(work.grids));
  {
    std::lock_guard<std::mutex> lock(writer.handOver.mutex);
    writer.handOver.work = std::move(work);
  }
  writer.handOver.changed.notify_all();
  return writer.written.get();
}

}  // namespace batch
