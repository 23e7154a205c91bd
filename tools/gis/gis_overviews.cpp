#include "tools/gis/gis_overviews.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

#include "tools/common/i18n.h"

namespace gis {

namespace {

// The tile size of the COG and the size below which it has no overviews.
constexpr int kCogBlock = 512;

// Overview factors as the COG driver picks them: halved until the level
// fits one block.
std::vector<int> OverviewFactors(int columns, int rows) {
  std::vector<int> factors;
  for (int f = 2; columns > kCogBlock || rows > kCogBlock; f *= 2) {
    factors.push_back(f);
    if ((columns + f - 1) / f <= kCogBlock && (rows + f - 1) / f <= kCogBlock) break;
  }
  return factors;
}

// The rows of a strip that a thread reads at a time.
constexpr int kStripRows = 64;

// Reads rows `first` to `first + count` of every band of `source` into the
// same rows of `held`'s cells.
bool ReadRows(GDALDatasetH source, const Held& held, int first, int count, GDALRasterIOExtraArg* extra) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source), bands = GDALGetRasterCount(source);
  const GDALDataType type = GDALGetRasterDataType(GDALGetRasterBand(source, 1));
  const int cellBytes = GDALGetDataTypeSizeBytes(type);
  const GSpacing line = static_cast<GSpacing>(columns) * cellBytes, bandBytes = line * rows;
  return GDALDatasetRasterIOEx(source, GF_Read, 0, first, columns, count, held.cells.get() + line * first, columns,
                               count, type, bands, nullptr, cellBytes, line, bandBytes, extra) == CE_None;
}

// Room in memory for `source`'s cells, under a MEM dataset with its place
// and tags.
Held Room(GDALDatasetH source, const std::string& target, const Messages& m) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source), bands = GDALGetRasterCount(source);
  const GDALDataType type = GDALGetRasterDataType(GDALGetRasterBand(source, 1));
  const size_t bandBytes = static_cast<size_t>(columns) * rows * GDALGetDataTypeSizeBytes(type);
  Held h;
  h.cells = std::make_unique_for_overwrite<std::byte[]>(bandBytes * bands);
  h.bytes = static_cast<long>(bandBytes * bands);
  h.dataset = InMemory(h.cells.get(), columns, rows, bands, type);
  if (!h.dataset) Fail(m, i18n::Fill(_("cannot write %1"), {target}));
  double transform[6];
  if (GDALGetGeoTransform(source, transform) == CE_None) GDALSetGeoTransform(h.dataset.get(), transform);
  GDALSetSpatialRef(h.dataset.get(), GDALGetSpatialRef(source));
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBandH from = GDALGetRasterBand(source, b), to = GDALGetRasterBand(h.dataset.get(), b);
    int has = 0;
    if (const double noData = GDALGetRasterNoDataValue(from, &has); has) GDALSetRasterNoDataValue(to, noData);
    if (const double scale = GDALGetRasterScale(from, &has); has) GDALSetRasterScale(to, scale);
    if (const double offset = GDALGetRasterOffset(from, &has); has) GDALSetRasterOffset(to, offset);
    GDALSetRasterUnitType(to, GDALGetRasterUnitType(from));
    GDALSetRasterColorInterpretation(to, GDALGetRasterColorInterpretation(from));
  }
  return h;
}

// Reads `source` into memory straight from its bands, with no copy between:
// the converter's bodies go from the file into the cells, not through
// GDAL's cache of their lines.
Held Hold(GDALDatasetH source, void* progress, const std::string& target, const Messages& m) {
  Held h = Room(source, target, m);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.pfnProgress = GDALScaledProgress;
  extra.pProgressData = progress;
  Configured direct("GDAL_ONE_BIG_READ", "YES");
  if (!ReadRows(source, h, 0, GDALGetRasterYSize(source), &extra)) Fail(m, i18n::Fill(_("cannot write %1"), {target}));
  return h;
}

// Reads `source` into memory in strips of rows side by side, each thread
// through a reader of its own from `open`, this one telling the progress.
Held HoldInStrips(GDALDatasetH source, const std::function<Reader()>& open, int threads, void* progress,
                  const std::string& target, Messages& m) {
  Held h = Room(source, target, m);
  const int rows = GDALGetRasterYSize(source), strips = (rows + kStripRows - 1) / kStripRows;
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> stop{false};
  bool stopped = false;
  std::vector<Messages> messages(std::min(std::max(threads, 1), strips));
  std::vector<char> failed(messages.size(), 0);
  const auto work = [&](size_t me) {
    Listening listening(messages[me]);
    const Reader reader = open();
    if (!reader.over) failed[me] = 1;
    for (int s; !failed[me] && !stop && (s = next++) < strips;) {
      const int first = s * kStripRows;
      if (!ReadRows(reader.over.get(), h, first, std::min(kStripRows, rows - first), nullptr)) failed[me] = 1;
      ++done;
      // Only this thread tells the progress, and only it knows `stopped`.
      if (me == 0 && !GDALScaledProgress(static_cast<double>(done) / strips, "", progress)) stopped = true;
      if (failed[me] || (me == 0 && stopped)) stop = true;
    }
  };
  // This thread works too, so a thread that cannot be made costs time only.
  std::vector<std::thread> workers;
  try {
    while (workers.size() + 1 < messages.size()) workers.emplace_back(work, workers.size() + 1);
  } catch (const std::system_error&) {
  }
  work(0);
  for (std::thread& w : workers) w.join();
  for (size_t i = 0; i < messages.size(); ++i) {
    m.warnings.insert(m.warnings.end(), messages[i].warnings.begin(), messages[i].warnings.end());
    if (failed[i]) Fail(messages[i], i18n::Fill(_("cannot write %1"), {target}));
  }
  if (stopped) Fail(m, i18n::Fill(_("cannot write %1"), {target}));
  return h;
}

}  // namespace

Dataset View(const Held& held, int band) {
  GDALDatasetH ds = held.dataset.get();
  const int columns = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
  GDALRasterBandH from = GDALGetRasterBand(ds, band);
  const GDALDataType type = GDALGetRasterDataType(from);
  const size_t bandBytes = static_cast<size_t>(columns) * rows * GDALGetDataTypeSizeBytes(type);
  Dataset v = InMemory(held.cells.get() + bandBytes * (band - 1), columns, rows, 1, type);
  int has = 0;
  if (const double noData = GDALGetRasterNoDataValue(from, &has); v && has)
    GDALSetRasterNoDataValue(GDALGetRasterBand(v.get(), 1), noData);
  return v;
}

namespace {

// The overviews of every band of `held` at `factors`. Each level is made
// from the full cells, as GDAL's in-memory builder makes it (the same
// cells), but the levels side by side: GDAL makes them empty, then each job
// makes one level of one band, reading through a view of its own.
void BuildOverviews(const Held& held, const std::vector<int>& factors, const char* resampling, int threads,
                    const std::string& target, Messages& m) {
  GDALDatasetH ds = held.dataset.get();
  if (GDALBuildOverviews(ds, "NONE", static_cast<int>(factors.size()), const_cast<int*>(factors.data()), 0, nullptr,
                         GDALDummyProgress, nullptr) != CE_None)
    Fail(m, i18n::Fill(_("cannot write %1"), {target}));
  struct Job {
    int band, level;
    Messages messages;
    bool ok = false;
  };
  std::vector<Job> jobs;
  for (int b = 1; b <= GDALGetRasterCount(ds); ++b)
    for (int l = 0; l < static_cast<int>(factors.size()); ++l) jobs.push_back({b, l, {}, false});
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t j; (j = next++) < jobs.size();) {
      Job& job = jobs[j];
      Listening listening(job.messages);
      GDALRasterBandH band = GDALGetRasterBand(ds, job.band);
      GDALRasterBandH level = GDALGetOverview(band, job.level);
      const Dataset view = View(held, job.band);
      job.ok = view && level &&
               GDALRegenerateOverviews(GDALGetRasterBand(view.get(), 1), 1, &level, resampling, GDALDummyProgress,
                                       nullptr) == CE_None;
    }
  };
  // This thread works too, so a thread that cannot be made costs time only.
  std::vector<std::thread> workers;
  const size_t wanted = std::min<size_t>(std::max(threads, 1), jobs.size());
  try {
    while (workers.size() + 1 < wanted) workers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& w : workers) w.join();
  for (Job& job : jobs) {
    m.warnings.insert(m.warnings.end(), job.messages.warnings.begin(), job.messages.warnings.end());
    if (!job.ok) Fail(job.messages, i18n::Fill(_("cannot write %1"), {target}));
  }
}

}  // namespace

Held Cells(GDALDatasetH source, double from, double to, const Request& r, const std::string& target, Messages& m) {
  if (!Fits(GDALGetRasterXSize(source), GDALGetRasterYSize(source), GDALGetRasterCount(source),
            GDALGetRasterDataType(GDALGetRasterBand(source, 1)), r))
    return {};
  Progress p(from, to, r);
  return Hold(source, p.scaled, target, m);
}

// `source` in memory with its overviews (`overviews` resampling) when it
// fits in `inMemoryBytes`, which takes GDAL a fraction of the time its COG
// writer spends making them from a virtual raster; else none, and a larger
// raster streams through the COG writer, which makes them itself.
bool Fits(long columns, long rows, int bands, GDALDataType type, const Request& r, long beside) {
  double cells = static_cast<double>(columns) * rows;
  for (const int f : OverviewFactors(static_cast<int>(columns), static_cast<int>(rows)))
    cells += std::ceil(static_cast<double>(columns) / f) * std::ceil(static_cast<double>(rows) / f);
  const double bytes =
      cells * bands * GDALGetDataTypeSizeBytes(type) + static_cast<double>(Threads(r)) * kHeldWriterThreadBytes;
  return bytes <= static_cast<double>(r.inMemoryBytes - beside);
}

namespace {

long CellBytes(GDALDatasetH source) {
  return static_cast<long>(GDALGetRasterXSize(source)) * GDALGetRasterYSize(source) * GDALGetRasterCount(source) *
         GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(source, 1)));
}

}  // namespace

bool Streams(GDALDatasetH heights, const Request& r) {
  const long columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  if (r.geotiff.empty()) return !Fits(columns, rows, 4, GDT_Byte, r, CellBytes(heights));
  return !Fits(columns, rows, 1, GDALGetRasterDataType(GDALGetRasterBand(heights, 1)), r);
}

Held Ready(GDALDatasetH source, const char* overviews, double from, double to, const Request& r,
           const std::string& target, Messages& m, const std::function<Reader()>& open, long beside) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source);
  if (!Fits(columns, rows, GDALGetRasterCount(source), GDALGetRasterDataType(GDALGetRasterBand(source, 1)), r, beside))
    return {};
  const int threads = r.threads ? r.threads : Processors();
  Held held;
  {
    Progress p(from, to, r);
    held = open ? HoldInStrips(source, open, threads, p.scaled, target, m) : Hold(source, p.scaled, target, m);
  }
  if (const std::vector<int> factors = OverviewFactors(columns, rows); !factors.empty()) {
    BuildOverviews(held, factors, overviews, threads, target, m);
    const long perCell = held.bytes / (static_cast<long>(columns) * rows);
    for (const int f : factors) held.bytes += perCell * ((columns + f - 1) / f) * ((rows + f - 1) / f);
  }
  return held;
}

}  // namespace gis
