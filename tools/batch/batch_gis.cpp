#include "tools/batch/batch_gis.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/i18n.h"
#include "tools/common/progress_bar.h"

namespace fs = std::filesystem;

namespace batch {
namespace {

struct Writing {
  bool bar = false;
  std::string what;
  int stoppedBy = 0;
  int shown = -1;  // the percentage last drawn
};

// GDAL's progress into the batch's bar; a stop signal waiting (the batch
// keeps them blocked) ends the writing.
int Progressed(double done, const char*, void* data) {
  auto* w = static_cast<Writing*>(data);
  sigset_t pending;
  if (sigpending(&pending) == 0)
    for (int s : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&pending, s)) {
        w->stoppedBy = s;
        return FALSE;
      }
  const int percent = static_cast<int>(done * 100);
  if (w->bar && percent != w->shown) {
    w->shown = percent;
    // On a narrow terminal the outputs' names go first.
    const std::vector<bar::Piece> words = {{_("writing"), 0},
                                           {" " + cli::Shown(w->what), 1},
                                           // Ends in its figure, in no language: a reader of the bar (the
                                           // QGIS plugin) takes the percentage from the end.
                                           {", " + std::to_string(percent) + "%", 0}};
    std::fputs(bar::Fitted(percent / 100.0, words, bar::TerminalColumns(STDERR_FILENO)).c_str(), stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

const char* Nominal(published::Product p) { return p == published::Product::kDem1A ? "1 m" : "10 m"; }

std::string Named(const GisOutputs& a) {
  if (a.terrainRgb.empty()) return a.geotiff.string();
  if (a.geotiff.empty()) return a.terrainRgb.string();
  return i18n::Fill(_("%1 and %2"), {a.geotiff.string(), a.terrainRgb.string()});
}

// The outputs as the summary names them, each after its option in full: an
// abbreviation such as "--terrain" was taken for one, and the line says
// which.
std::string Told(const GisOutputs& a) {
  const std::string geotiff = "--geotiff " + a.geotiff.string(), rgb = "--terrain-rgb " + a.terrainRgb.string();
  if (a.terrainRgb.empty()) return geotiff;
  if (a.geotiff.empty()) return rgb;
  return i18n::Fill(_("%1 and %2"), {geotiff, rgb});
}

gis::Request RequestFor(const GisOutputs& asked, Encoding encoding, std::vector<gis::Pair> pairs) {
  gis::Request r;
  r.encoding = encoding;
  r.geotiff = asked.geotiff;
  r.terrainRgb = asked.terrainRgb;
  r.crs = asked.crs;
  r.resampling = asked.resampling;
  r.maxCells = asked.maxCells;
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
  const std::string told = Told(asked);
  if (r.pairs.empty() && r.grids.empty()) {
    result.line = i18n::Fill(_("%1 not written: no mesh converted and no grid read"), {told});
    return result;
  }
  Writing w;
  w.bar = ::isatty(STDERR_FILENO) == 1;
  w.what = Named(asked);
  r.progress = Progressed;
  r.progressData = &w;
  const gis::Result written = gis::Write(r, std::move(staged));
  if (w.bar) std::fputs("\r\x1b[K", stderr);
  for (const std::string& warning : written.warnings)
    std::fprintf(stderr, "velmora-batch: GDAL: %s\n", i18n::Fill(_("warning: %1"), {cli::Shown(warning)}).c_str());
  result.stoppedBy = w.stoppedBy;
  if (written.error) {
    result.line =
        i18n::Fill(_("%1 not written: %2"), {told, w.stoppedBy ? std::string(_("interrupted")) : *written.error});
    return result;
  }
  result.ok = true;
  const std::string meshCount = std::to_string(r.pairs.size()), gridCount = std::to_string(r.grids.size());
  std::string counted = i18n::Fill(r.pairs.size() == 1 ? _("%1 mesh") : _("%1 meshes"), {meshCount});
  if (!r.grids.empty())
    counted = i18n::Fill(r.grids.size() == 1 ? _("%1, %2 grid") : _("%1, %2 grids"), {counted, gridCount});
  if (asked.crs) counted = i18n::Fill(_("%1, EPSG:%2"), {counted, std::to_string(asked.crs)});
  result.line = i18n::Fill(_("written %1 (%2)"), {told, counted});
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
  h.changed.wait(lock, [&] { return h.foreseen || h.work || h.abandoned; });
  gis::StagedWork staged;
  if (h.foreseen && !h.work && !h.abandoned) {
    const GisForesight f = std::move(*h.foreseen);
    lock.unlock();
    // No bar while the conversions draw theirs; a stop signal still ends it.
    Writing quiet;
    gis::Request r = RequestFor(asked, f.encoding, f.pairs);
    r.progress = Progressed;
    r.progressData = &quiet;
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
