#include "tools/gis/gis_overviews.h"

#include <algorithm>
#include <atomic>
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

// Reads `source` into memory straight from its bands, with no copy between:
// the converter's bodies go from the file into the cells, not through
// GDAL's cache of their lines.
Held Hold(GDALDatasetH source, void* progress, const std::string& target, const Messages& m) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source), bands = GDALGetRasterCount(source);
  const GDALDataType type = GDALGetRasterDataType(GDALGetRasterBand(source, 1));
  const int cellBytes = GDALGetDataTypeSizeBytes(type);
  const size_t bandBytes = static_cast<size_t>(columns) * rows * cellBytes;
  Held h;
  h.cells = std::make_unique_for_overwrite<std::byte[]>(bandBytes * bands);
  h.dataset = InMemory(h.cells.get(), columns, rows, bands, type);
  if (!h.dataset) Fail(m, i18n::Fill(_("cannot write %1"), {target}));
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.pfnProgress = GDALScaledProgress;
  extra.pProgressData = progress;
  Configured direct("GDAL_ONE_BIG_READ", "YES");
  if (GDALDatasetRasterIOEx(source, GF_Read, 0, 0, columns, rows, h.cells.get(), columns, rows, type, bands, nullptr,
                            cellBytes, static_cast<GSpacing>(columns) * cellBytes, static_cast<GSpacing>(bandBytes),
                            &extra) != CE_None)
    Fail(m, i18n::Fill(_("cannot write %1"), {target}));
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

// A MEM dataset over the cells of band `band` of `held`, with its no-data,
// for a thread that reads them beside others.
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

// `source` in memory with its overviews (`overviews` resampling) when it
// fits in `inMemoryBytes`, which takes GDAL a fraction of the time its COG
// writer spends making them from a virtual raster; else none, and a larger
// raster streams through the COG writer, which makes them itself.
bool Fits(long columns, long rows, int bands, GDALDataType type, const Request& r) {
  const double bytes = static_cast<double>(columns) * rows * bands * GDALGetDataTypeSizeBytes(type);
  return bytes <= static_cast<double>(r.inMemoryBytes);
}

bool Streams(GDALDatasetH heights, const Request& r) {
  const long columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  if (r.geotiff.empty()) return !Fits(columns, rows, 4, GDT_Byte, r);
  return !Fits(columns, rows, 1, GDALGetRasterDataType(GDALGetRasterBand(heights, 1)), r);
}

Held Ready(GDALDatasetH source, const char* overviews, double from, double to, const Request& r,
           const std::string& target, Messages& m) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source);
  if (!Fits(columns, rows, GDALGetRasterCount(source), GDALGetRasterDataType(GDALGetRasterBand(source, 1)), r))
    return {};
  Held held;
  {
    Progress p(from, to, r);
    held = Hold(source, p.scaled, target, m);
  }
  if (const std::vector<int> factors = OverviewFactors(columns, rows); !factors.empty())
    BuildOverviews(held, factors, overviews, r.threads ? r.threads : Processors(), target, m);
  return held;
}

}  // namespace gis
