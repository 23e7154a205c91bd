#include "tools/gis/gis.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <gdal_vrt.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "conversion/encoding.h"
#include "tools/gis/gis_cells.h"
#include "tools/gis/gis_place.h"
#include "tools/common/cores.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_square.h"
#include "tools/common/output_file.h"

namespace fs = std::filesystem;

namespace gis {

namespace {

// The converter's body: one second-level square of 0.2" cells.
constexpr long kBodyRows = GridRows;
constexpr long kBodyColumns = GridColumns;
// Its header places it to eight decimals, from a latitude made with a
// single-precision twelfth: within this of the square's edges.
constexpr double kHeaderSlack = 1e-6;

struct Refusal {
  std::string why;
};

struct CloseDataset {
  void operator()(void* h) const { GDALClose(h); }
};
using Dataset = std::unique_ptr<void, CloseDataset>;

struct FreeOptions {
  void operator()(GDALTranslateOptions* o) const { GDALTranslateOptionsFree(o); }
  void operator()(GDALWarpAppOptions* o) const { GDALWarpAppOptionsFree(o); }
};

// GDAL's messages while one request runs: failures become the refusal's
// text, warnings go to the caller.
struct Messages {
  std::string failure;
  std::vector<std::string> warnings;
};

void Collect(CPLErr level, CPLErrorNum, const char* text) {
  auto* m = static_cast<Messages*>(CPLGetErrorHandlerUserData());
  if (level >= CE_Failure) {
    if (m->failure.empty()) m->failure = text;
  } else if (level == CE_Warning) {
    m->warnings.emplace_back(text);
  }
}

struct Listening {
  explicit Listening(Messages& m) { CPLPushErrorHandlerEx(Collect, &m); }
  ~Listening() { CPLPopErrorHandler(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

[[noreturn]] void Fail(const Messages& m, const std::string& what) {
  throw Refusal{m.failure.empty() ? what : what + ": " + m.failure};
}

int Processors() { return static_cast<int>(cores::Allowed()); }

GDALDataType TypeOf(Encoding e) { return e == Encoding::kFloatMetres ? GDT_Float32 : GDT_Int16; }

const char* ResamplingName(Resampling r) {
  switch (r) {
    case Resampling::kNearest:
      return "nearest";
    case Resampling::kCubic:
      return "cubic";
    case Resampling::kBilinear:
      break;
  }
  return "bilinear";
}

// Heights in metres whatever the cells: 10 cm cells carry their scale.
void Describe(GDALRasterBandH band, Encoding e) {
  GDALSetRasterNoDataValue(band, kNoData);
  GDALSetRasterUnitType(band, HeightUnit);
  if (e == Encoding::kDecimetres) {
    GDALSetRasterScale(band, 1.0 / EncodingUnitsPerMetre(e));
    GDALSetRasterOffset(band, 0);
  }
}

std::string WktOf(int epsg, const Messages& m) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* wkt = nullptr;
  const bool ok = OSRImportFromEPSG(srs, epsg) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE;
  OSRDestroySpatialReference(srs);
  std::string text = wkt ? wkt : "";
  CPLFree(wkt);
  if (!ok) Fail(m, i18n::Fill(_("%1 is not a coordinate system GDAL knows"), {"EPSG:" + std::to_string(epsg)}));
  return text;
}

struct FreeSrs {
  void operator()(OGRSpatialReferenceH s) const { OSRDestroySpatialReference(s); }
};
struct FreeTransformation {
  void operator()(OGRCoordinateTransformationH t) const { OCTDestroyCoordinateTransformation(t); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, FreeSrs>;
using Transformation = std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, FreeTransformation>;

// What a system is when it is not a 2D horizontal one, or null. A compound
// system is vertical too, so it is asked first.
const char* NotHorizontal(OGRSpatialReferenceH s) {
  if (OSRIsGeocentric(s)) return _("a geocentric one");
  if (OSRIsCompound(s)) return _("a compound one, with heights");
  if (OSRIsVertical(s)) return _("a vertical one");
  if (OSRIsLocal(s)) return _("a local one");
  if (OSRGetAxesCount(s) != 2) return _("a 3D one");
  if (!OSRIsGeographic(s) && !OSRIsProjected(s)) return _("not a geographic or projected one");
  return nullptr;
}

// The system of `epsg`, axes in GIS order (east, north); refused when GDAL
// does not know it, or when it is not a plane or a globe of latitudes and
// longitudes: a raster of heights lies on two horizontal axes, and a
// geocentric, vertical or 3D system has none such to place its cells on.
Srs Horizontal(int epsg, const Messages& m) {
  const std::string name = "EPSG:" + std::to_string(epsg);
  Srs srs(OSRNewSpatialReference(nullptr));
  if (OSRImportFromEPSG(srs.get(), epsg) != OGRERR_NONE)
    Fail(m, i18n::Fill(_("%1 is not a coordinate system GDAL knows"), {name}));
  if (const char* kind = NotHorizontal(srs.get()))
    throw Refusal{
        i18n::Fill(_("cannot reproject to %1: it is not a 2D horizontal coordinate system (%2)"), {name, kind})};
  OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

// How far a point may come back from the target system and still be the
// same place, in degrees: about a centimetre.
constexpr double kRoundTrip = 1e-7;
// Points of the ground sampled along each side, and as many across.
constexpr int kSamples = 16;

// Refuses a reprojection that would not keep the ground as it is: some of
// it has no place in `target`, or comes back elsewhere, as ground past the
// target's own antimeridian does (the output would wrap round the world).
void Reprojectable(GDALDatasetH heights, int fromEpsg, int toEpsg, const Messages& m) {
  const Srs from = Horizontal(fromEpsg, m), to = Horizontal(toEpsg, m);
  const Transformation forth(OCTNewCoordinateTransformation(from.get(), to.get()));
  const Transformation back(OCTNewCoordinateTransformation(to.get(), from.get()));
  const std::string name = "EPSG:" + std::to_string(toEpsg);
  if (!forth || !back) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  double t[6];
  GDALGetGeoTransform(heights, t);
  const int columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  std::vector<double> x, y;
  for (int i = 0; i <= kSamples; ++i)
    for (int j = 0; j <= kSamples; ++j) {
      x.push_back(t[0] + t[1] * columns * i / kSamples);
      y.push_back(t[3] + t[5] * rows * j / kSamples);
    }
  std::vector<double> u = x, v = y;
  std::vector<int> ok(x.size());
  const int n = static_cast<int>(x.size());
  const bool there = OCTTransformEx(forth.get(), n, u.data(), v.data(), nullptr, ok.data()) &&
                     std::all_of(ok.begin(), ok.end(), [](int k) { return k != 0; });
  const bool again = there && OCTTransformEx(back.get(), n, u.data(), v.data(), nullptr, ok.data()) &&
                     std::all_of(ok.begin(), ok.end(), [](int k) { return k != 0; });
  for (size_t k = 0; again && k < x.size(); ++k)
    if (!(std::fabs(u[k] - x[k]) <= kRoundTrip && std::fabs(v[k] - y[k]) <= kRoundTrip)) {
      char at[64];
      std::snprintf(at, sizeof at, "%.9g %.9g", y[k], x[k]);
      throw Refusal{i18n::Fill(_("cannot reproject to %1: the ground at latitude, longitude %2 does not keep its "
                                 "place there (past its edge or its antimeridian, the output would wrap)"),
                               {name, at})};
    }
  if (!again) throw Refusal{i18n::Fill(_("cannot reproject to %1: some of the ground has no place in it"), {name})};
}

// Words as GDAL's option calls take them: a list of pointers ending in null.
struct Args {
  std::vector<std::string> words;
  char** list() {
    pointers.clear();
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
  std::vector<char*> pointers;
};

// A MEM dataset of `bands` bands over cells held elsewhere, the bands one
// after another from `cells`; none when GDAL cannot make it.
Dataset Over(const void* cells, int columns, int rows, int bands, GDALDataType type) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", columns, rows, 0, type, nullptr));
  const size_t bandBytes = static_cast<size_t>(columns) * rows * GDALGetDataTypeSizeBytes(type);
  for (int b = 0; ds && b < bands; ++b) {
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<const std::byte*>(cells) + bandBytes * b);
    Args a{{pointer}, {}};
    if (GDALAddBand(ds.get(), type, a.list()) != CE_None) ds.reset();
  }
  return ds;
}

// An input as a raster of its own, and as placement sees it.
struct Source {
  std::vector<int16_t> cells;  // a grid's 16-bit cells, under the dataset
  std::shared_ptr<const spill::Cells> spilled;  // or in a temporary file, under it
  Dataset dataset;
  Block block;
};

Source PairSource(const Pair& pair, Encoding encoding) {
  std::string why;
  const std::optional<vrt::Layout> l = vrt::ReadLayout(pair.body, encoding, why);
  if (!l) throw Refusal{pair.body.string() + ": " + why};
  const std::string name = l->body.filename().string();
  const std::string stem = l->body.stem().string();
  const std::string code =
      stem.size() > 2 && stem.compare(stem.size() - 2, 2, "_H") == 0 ? stem.substr(0, stem.size() - 2) : "";
  const std::optional<mesh::Square> square = code.size() == 6 ? mesh::SquareOf(code) : std::nullopt;
  if (!square) throw Refusal{i18n::Fill(_("%1 is not named by a second-level mesh code (STEM_H.bil)"), {name})};
  if (l->rows != kBodyRows || l->columns != kBodyColumns)
    throw Refusal{i18n::Fill(_("%1 is %2 by %3 cells, not the converter's %4 by %5"),
                             {name, std::to_string(l->columns), std::to_string(l->rows), std::to_string(kBodyColumns),
                              std::to_string(kBodyRows)})};
  const double east = l->west + l->xdim * l->columns, south = l->north - l->ydim * l->rows;
  if (std::fabs(l->west - square->west) > kHeaderSlack || std::fabs(l->north - square->north) > kHeaderSlack ||
      std::fabs(east - square->east) > kHeaderSlack || std::fabs(south - square->south) > kHeaderSlack)
    throw Refusal{i18n::Fill(_("%1: its header does not place it on mesh %2's square"), {name, code})};

  Source s;
  s.block = Block{name,
                  "5 m",
                  pair.epsg,
                  l->columns,
                  l->rows,
                  square->west,
                  square->north,
                  square->width / l->columns,
                  square->height / l->rows};
  // The pair as velmora-vrt describes it, opened from the text.
  const std::string text = vrt::Text(*l, "EPSG:" + std::to_string(pair.epsg), fs::absolute(l->body).string(), false);
  const char* const drivers[] = {"VRT", nullptr};
  s.dataset.reset(GDALOpenEx(text.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
  if (!s.dataset) throw Refusal{i18n::Fill(_("cannot read %1"), {l->body.string()})};
  return s;
}

// A grid's cells as 16-bit cells of `encoding`, `first` the index of
// `from[0]` in the grid; refused at the first that does not fit.
void SixteenBit(const Grid& g, const float* from, size_t count, size_t first, Encoding encoding, int16_t* to) {
  for (size_t i = 0; i < count; ++i) {
    const std::optional<int16_t> c = SixteenBitCell(from[i], encoding);
    if (!c) {
      const size_t at = first + i;
      char height[32];
      std::snprintf(height, sizeof height, "%.9g", from[i]);
      throw Refusal{
          i18n::Fill(_("%1: the height %2 m (row %3, column %4) does not fit the 16-bit cells of encoding %5"),
                     {g.name, height, std::to_string(at / g.columns + 1), std::to_string(at % g.columns + 1),
                      std::to_string(static_cast<int>(encoding))})};
    }
    to[i] = *c;
  }
}

// A raster over cells in a temporary file, read through GDAL as the
// converter's bodies are.
Dataset OverFile(const spill::Cells& cells, long columns, long rows, GDALDataType type) {
  const char* order = std::endian::native == std::endian::little ? "LSB" : "MSB";
  const std::string text = "<VRTDataset rasterXSize=\"" + std::to_string(columns) + "\" rasterYSize=\"" +
                           std::to_string(rows) + "\"><VRTRasterBand dataType=\"" + GDALGetDataTypeName(type) +
                           "\" band=\"1\" subClass=\"VRTRawRasterBand\"><SourceFilename relativeToVRT=\"0\">" +
                           cells.Path() + "</SourceFilename><ImageOffset>" + std::to_string(cells.offset) +
                           "</ImageOffset><PixelOffset>" +
                           std::to_string(cells.cellBytes) + "</PixelOffset><LineOffset>" +
                           std::to_string(columns * cells.cellBytes) + "</LineOffset><ByteOrder>" + order +
                           "</ByteOrder></VRTRasterBand></VRTDataset>";
  const char* const drivers[] = {"VRT", nullptr};
  return Dataset(GDALOpenEx(text.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
}

// Cells of a spilled grid converted a share at a time, so that a grid
// costs no more memory than the share.
constexpr long kCellsAtOnce = 1 << 18;

// A grid's cells as the output's type, in a raster over memory or, for a
// spilled grid, over a temporary file.
Source GridSource(const Grid& g, Encoding encoding) {
  const long count = g.spilled ? g.spilled->count : static_cast<long>(g.values.size());
  if (g.columns <= 0 || g.rows <= 0 || count != g.columns * g.rows ||
      (g.spilled && g.spilled->cellBytes != sizeof(float)))
    throw Refusal{i18n::Fill(_("%1: %2 values for a grid of %3 by %4"),
                             {g.name, std::to_string(count), std::to_string(g.columns), std::to_string(g.rows)})};
  if (g.columns > INT32_MAX || g.rows > INT32_MAX) throw Refusal{i18n::Fill(_("%1: too many cells"), {g.name})};
  Source s;
  s.block = Block{g.name,
                  g.nominal,
                  g.epsg,
                  g.columns,
                  g.rows,
                  g.bounds.west,
                  g.bounds.north,
                  (g.bounds.east - g.bounds.west) / g.columns,
                  (g.bounds.north - g.bounds.south) / g.rows};
  const GDALDataType type = TypeOf(encoding);
  if (g.spilled) {
    const spill::Cells* cells = g.spilled.get();
    if (type == GDT_Int16) {
      std::vector<float> from(static_cast<size_t>(std::min(count, kCellsAtOnce)));
      std::vector<int16_t> to(from.size());
      // Beside the singles, in the file they share.
      StatusOr<spill::Cells> converted = spill::Reserve({}, count, sizeof(int16_t));
      for (long first = 0; converted.ok() && first < count; first += kCellsAtOnce) {
        const long n = std::min(kCellsAtOnce, count - first);
        if (!spill::Get(*cells, first, n, from.data()))
          throw Refusal{i18n::Fill(_("%1: cannot read its cells back"), {g.name})};
        SixteenBit(g, from.data(), static_cast<size_t>(n), static_cast<size_t>(first), encoding, to.data());
        if (Status put = spill::Put(*converted, first, to.data(), n); !put.ok()) converted = put;
      }
      if (!converted.ok()) throw Refusal{g.name + ": " + converted.why()};
      s.spilled = std::make_shared<const spill::Cells>(std::move(*converted));
      cells = s.spilled.get();
    }
    s.dataset = OverFile(*cells, g.columns, g.rows, type);
    if (!s.dataset) throw Refusal{i18n::Fill(_("%1: cannot read its cells back"), {g.name})};
    return s;
  }
  // A raster in memory over the cells where they lie: the caller's
  // singles, or their 16-bit cells.
  const void* data = g.values.data();
  if (type == GDT_Int16) {
    s.cells.resize(g.values.size());
    SixteenBit(g, g.values.data(), g.values.size(), 0, encoding, s.cells.data());
    data = s.cells.data();
  }
  s.dataset = Over(data, static_cast<int>(g.columns), static_cast<int>(g.rows), 1, type);
  if (!s.dataset) throw Refusal{i18n::Fill(_("%1: cannot hold its cells"), {g.name})};
  return s;
}

void SetPlace(GDALDatasetH ds, const double* transform, const std::string& wkt) {
  GDALSetGeoTransform(ds, const_cast<double*>(transform));
  GDALSetProjection(ds, wkt.c_str());
}

// Every input in one virtual raster, each at its own cells.
Dataset Mosaic(const std::vector<const Source*>& sources, const Placement& p, Encoding encoding,
               const std::string& wkt) {
  Dataset m(VRTCreate(static_cast<int>(p.columns), static_cast<int>(p.rows)));
  SetPlace(m.get(), p.transform, wkt);
  GDALAddBand(m.get(), TypeOf(encoding), nullptr);
  GDALRasterBandH band = GDALGetRasterBand(m.get(), 1);
  // Cells no input covers read as the band's no-data.
  Describe(band, encoding);
  for (size_t i = 0; i < sources.size(); ++i) {
    const Block& b = sources[i]->block;
    VRTAddSimpleSource(band, GDALGetRasterBand(sources[i]->dataset.get(), 1), 0, 0, static_cast<int>(b.columns),
                       static_cast<int>(b.rows), static_cast<int>(p.column[i]), static_cast<int>(p.row[i]),
                       static_cast<int>(b.columns), static_cast<int>(b.rows), "near", VRT_NODATA_UNSET);
  }
  return m;
}

Dataset Reprojected(GDALDatasetH heights, const Request& r, const Messages& m) {
  Args a{{"-of", "VRT", "-t_srs", "EPSG:" + std::to_string(r.crs), "-r", ResamplingName(r.resampling), "-srcnodata",
          NoDataText, "-dstnodata", NoDataText, "-wo",
          "NUM_THREADS=" + std::to_string(r.threads ? r.threads : Processors())},
         {}};
  std::unique_ptr<GDALWarpAppOptions, FreeOptions> o(GDALWarpAppOptionsNew(a.list(), nullptr));
  const std::string name = "EPSG:" + std::to_string(r.crs);
  if (!o) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  int usage = 0;
  GDALDatasetH sources[] = {heights};
  Dataset w(GDALWarp("", nullptr, 1, sources, o.get(), &usage));
  if (!w) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  Describe(GDALGetRasterBand(w.get(), 1), r.encoding);
  return w;
}

// Four bands made from the heights as they are read.
Dataset TerrainRgb(GDALDatasetH heights, Encoding encoding) {
  const int columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  Dataset t(VRTCreate(columns, rows));
  double transform[6];
  GDALGetGeoTransform(heights, transform);
  SetPlace(t.get(), transform, GDALGetProjectionRef(heights));
  const int tenthsPerUnit = 10 / EncodingUnitsPerMetre(encoding);
  const GDALColorInterp colours[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
  for (int channel = 0; channel < 4; ++channel) {
    const std::string function = std::string("PixelFunctionType=") + TerrainPixelFunction(channel, tenthsPerUnit);
    Args a{{"subclass=VRTDerivedRasterBand", function, "SourceTransferType=Float64"}, {}};
    GDALAddBand(t.get(), GDT_Byte, a.list());
    GDALRasterBandH band = GDALGetRasterBand(t.get(), channel + 1);
    GDALSetRasterColorInterpretation(band, colours[channel]);
    VRTAddSimpleSource(band, GDALGetRasterBand(heights, 1), 0, 0, columns, rows, 0, 0, columns, rows, "near",
                       VRT_NODATA_UNSET);
  }
  return t;
}

// An output in progress: its temporary, and GDAL's side files beside it
// (their names begin with the temporary's).
struct Pending {
  fs::path target;
  output::Temp temp;
  Pending(fs::path t, output::Temp&& made) : target(std::move(t)), temp(std::move(made)) {}
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (!temp.path) return;
    const fs::path t(temp.name());
    std::error_code ec;
    for (fs::directory_iterator it(t.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string(), base = t.filename().string();
      if (n.size() > base.size() && n.compare(0, base.size(), base) == 0) fs::remove(it->path(), ec);
    }
  }
};

// The tile size of the COG and the size below which it has no overviews.
constexpr int kCogBlock = 512;
// DEFLATE's level: with libdeflate, 3 writes a full mesh's GeoTIFF in the
// time 1 takes, 3 % smaller in Float32 cells and 16 % in 16-bit ones; 6
// (GDAL's default) takes a tenth longer, 9 twice as long, for 2 to 4 % less.
constexpr int kDeflateLevel = 3;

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

struct Progress {
  void* scaled;
  Progress(double from, double to, const Request& r)
      : scaled(GDALCreateScaledProgress(from, to, r.progress ? r.progress : GDALDummyProgress, r.progressData)) {}
  ~Progress() { GDALDestroyScaledProgress(scaled); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};

// A raster read into memory: its bands one after another in one block of
// cells, under a MEM dataset with the source's place and tags. The dataset
// is closed before the cells are freed.
struct Held {
  std::unique_ptr<std::byte[]> cells;
  Dataset dataset;
};

// A GDAL configuration option of this thread, set while this lives.
struct Configured {
  const char* key;
  std::optional<std::string> before;
  Configured(const char* k, const char* value) : key(k) {
    if (const char* v = CPLGetThreadLocalConfigOption(key, nullptr)) before = v;
    CPLSetThreadLocalConfigOption(key, value);
  }
  ~Configured() { CPLSetThreadLocalConfigOption(key, before ? before->c_str() : nullptr); }
  Configured(const Configured&) = delete;
  Configured& operator=(const Configured&) = delete;
};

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
  h.dataset = Over(h.cells.get(), columns, rows, bands, type);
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
  Dataset v = Over(held.cells.get() + bandBytes * (band - 1), columns, rows, 1, type);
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

// Where the reading into memory ends in an output's share of the progress.
constexpr double kHeldShare = 0.3;

// `source` in memory with its overviews (`overviews` resampling) when it
// fits in `inMemoryBytes`, which takes GDAL a fraction of the time its COG
// writer spends making them from a virtual raster; else none, and a larger
// raster streams through the COG writer, which makes them itself.
Held Ready(GDALDatasetH source, const char* overviews, double from, double to, const Request& r,
           const std::string& target, Messages& m) {
  const int columns = GDALGetRasterXSize(source), rows = GDALGetRasterYSize(source);
  const double bytes = static_cast<double>(columns) * rows * GDALGetRasterCount(source) *
                       GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(source, 1)));
  if (bytes > static_cast<double>(r.inMemoryBytes)) return {};
  Held held;
  {
    Progress p(from, to, r);
    held = Hold(source, p.scaled, target, m);
  }
  if (const std::vector<int> factors = OverviewFactors(columns, rows); !factors.empty())
    BuildOverviews(held, factors, overviews, r.threads ? r.threads : Processors(), target, m);
  return held;
}

// `source` as a COG at the temporary; from `held` when that holds it in
// memory already, else `held` holds it now when it fits, for a caller that
// reads the same cells again.
void Cog(GDALDatasetH source, Held& held, Pending& out, const char* overviews, double from, double to, const Request& r,
         Messages& m) {
  const double read = from + (to - from) * kHeldShare;
  if (!held.dataset) held = Ready(source, overviews, from, read, r, out.target.string(), m);
  if (held.dataset) source = held.dataset.get();
  const int threads = r.threads ? r.threads : Processors();
  Args a{
      {"-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "LEVEL=" + std::to_string(kDeflateLevel), "-co", "PREDICTOR=YES",
       "-co", "NUM_THREADS=" + std::to_string(threads), "-co", std::string("OVERVIEW_RESAMPLING=") + overviews},
      {}};
  std::unique_ptr<GDALTranslateOptions, FreeOptions> o(GDALTranslateOptionsNew(a.list(), nullptr));
  Progress p(held.dataset ? read : from, to, r);
  GDALTranslateOptionsSetProgress(o.get(), GDALScaledProgress, p.scaled);
  int usage = 0;
  Dataset written(GDALTranslate(out.temp.name(), source, o.get(), &usage));
  if (!written) Fail(m, i18n::Fill(_("cannot write %1"), {out.target.string()}));
  written.reset();  // closed, so every byte is in the file
  if (!m.failure.empty()) Fail(m, i18n::Fill(_("cannot write %1"), {out.target.string()}));
}

Pending Start(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  StatusOr<output::Temp> t = output::MakeTemp(folder);
  if (!t.ok()) throw Refusal{t.why()};
  return Pending{target, std::move(*t)};
}

std::once_flag registered;

// GDAL's cache of blocks read, which a streamed output and the sources it
// reads go through. Its default is a share of the machine's memory, so
// that it grows with the output to gigabytes; this is enough for the
// blocks of a row of the output's tiles and of the sources beside them.
constexpr GIntBig kBlockCacheBytes = GIntBig{32} << 20;

void Register() {
  GDALAllRegister();
  GDALSetCacheMax64(kBlockCacheBytes);
}

void Refuse(const Request& r) {
  if (r.geotiff.empty() && r.terrainRgb.empty()) throw Refusal{_("no output asked for")};
  if (!r.geotiff.empty() && r.geotiff == r.terrainRgb) throw Refusal{_("the GeoTIFF and the Terrain-RGB are one file")};
  if (r.encoding == Encoding::kUnknown) throw Refusal{_("the encoding is 1, 2 or 3")};
}

// Every input as one raster of heights. Declared so that each dataset is
// closed before those it reads.
struct Inputs {
  std::vector<Source> sources;
  Dataset mosaic;
  // Of inputs in several systems or cell sizes: each set's mosaic and its
  // warp, closed last first.
  struct Layers {
    std::vector<Dataset> each;
    Layers() = default;
    Layers(Layers&&) = default;
    Layers& operator=(Layers&& o) noexcept {
      Close();
      each = std::move(o.each);
      return *this;
    }
    ~Layers() { Close(); }
    void Close() {
      while (!each.empty()) each.pop_back();
    }
  } layers;
  Dataset warped;
  GDALDatasetH Heights() const { return warped ? warped.get() : mosaic.get(); }
};

// Refuses an output of more cells than the request allows: written, it
// would take hours and more memory and disk than the machine has. `what`
// is marked where it is named and looked up here.
void Bounded(long columns, long rows, const char* what, const Request& r) {
  const long cells = columns * rows;
  if (cells <= r.maxCells) return;
  throw Refusal{i18n::Fill(
      _("%1 would be %2 x %3 = %4 cells, more than the %5 an output may have (--max-cells)"),
      {_(what), std::to_string(columns), std::to_string(rows), std::to_string(cells), std::to_string(r.maxCells)})};
}

// One set of inputs of one system and cell size, placed alone, and its
// extent and cell size in the target system as GDAL's warper suggests them.
struct Layer {
  GDALDatasetH mosaic = nullptr;
  double cell = 0;
  double extent[4] = {};  // west, south, east, north
};

Layer Suggested(GDALDatasetH mosaic, const std::string& target, const Messages& m, const std::string& name) {
  Layer l{mosaic, 0, {}};
  void* t = GDALCreateGenImgProjTransformer(mosaic, GDALGetProjectionRef(mosaic), nullptr, target.c_str(), FALSE, 0, 0);
  if (!t) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  double transform[6];
  int columns = 0, rows = 0;
  const CPLErr e = GDALSuggestedWarpOutput2(mosaic, GDALGenImgProjTransform, t, transform, &columns, &rows, l.extent, 0);
  GDALDestroyGenImgProjTransformer(t);
  if (e != CE_None || !(transform[1] > 0)) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  l.cell = transform[1];
  return l;
}

// Inputs of several systems or cell sizes, each set warped alone onto one
// grid of the target system at the finest set's cells, whole cells from the
// system's origin; stacked coarsest first, so that where sets overlap the
// finer one's cells win, and a set's no-data never hides another's heights.
void Merged(Inputs& in, const std::vector<std::vector<size_t>>& kinds, const Request& r, Messages& m) {
  const std::string name = "EPSG:" + std::to_string(r.crs), target = WktOf(r.crs, m);
  std::vector<Layer> layers;
  for (const std::vector<size_t>& kind : kinds) {
    std::vector<Block> blocks;
    std::vector<const Source*> sources;
    for (const size_t i : kind) {
      blocks.push_back(in.sources[i].block);
      sources.push_back(&in.sources[i]);
    }
    std::string why;
    const std::optional<Placement> placed = Place(blocks, why);
    if (!placed) throw Refusal{why};
    Bounded(placed->columns, placed->rows, N_("the merged raster"), r);
    in.layers.each.push_back(Mosaic(sources, *placed, r.encoding, WktOf(blocks.front().epsg, m)));
    Reprojectable(in.layers.each.back().get(), blocks.front().epsg, r.crs, m);
    layers.push_back(Suggested(in.layers.each.back().get(), target, m, name));
  }
  double cell = layers.front().cell, west = layers.front().extent[0], south = layers.front().extent[1],
         east = layers.front().extent[2], north = layers.front().extent[3];
  for (const Layer& l : layers) {
    cell = std::min(cell, l.cell);
    west = std::min(west, l.extent[0]);
    south = std::min(south, l.extent[1]);
    east = std::max(east, l.extent[2]);
    north = std::max(north, l.extent[3]);
  }
  west = std::floor(west / cell) * cell;
  south = std::floor(south / cell) * cell;
  east = std::ceil(east / cell) * cell;
  north = std::ceil(north / cell) * cell;
  const long columns = std::lround((east - west) / cell), rows = std::lround((north - south) / cell);
  Bounded(columns, rows, N_("the reprojected raster"), r);
  std::stable_sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) { return a.cell > b.cell; });
  const auto number = [](double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  Dataset stack(VRTCreate(static_cast<int>(columns), static_cast<int>(rows)));
  const double transform[6] = {west, cell, 0, north, 0, -cell};
  SetPlace(stack.get(), transform, target);
  GDALAddBand(stack.get(), TypeOf(r.encoding), nullptr);
  GDALRasterBandH band = GDALGetRasterBand(stack.get(), 1);
  Describe(band, r.encoding);
  for (const Layer& l : layers) {
    Args a{{"-of", "VRT", "-t_srs", name, "-te", number(west), number(south), number(east), number(north), "-ts",
            std::to_string(columns), std::to_string(rows), "-r", ResamplingName(r.resampling), "-srcnodata", NoDataText,
            "-dstnodata", NoDataText, "-wo", "NUM_THREADS=" + std::to_string(r.threads ? r.threads : Processors())},
           {}};
    std::unique_ptr<GDALWarpAppOptions, FreeOptions> o(GDALWarpAppOptionsNew(a.list(), nullptr));
    if (!o) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
    int usage = 0;
    GDALDatasetH from[] = {l.mosaic};
    Dataset w(GDALWarp("", nullptr, 1, from, o.get(), &usage));
    if (!w) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
    VRTAddComplexSource(band, GDALGetRasterBand(w.get(), 1), 0, 0, static_cast<int>(columns), static_cast<int>(rows),
                        0, 0, static_cast<int>(columns), static_cast<int>(rows), 0, 1, kNoData);
    in.layers.each.push_back(std::move(w));
  }
  in.warped = std::move(stack);
}

Inputs Read(const Request& r, Messages& m) {
  Inputs in;
  for (const Pair& p : r.pairs) in.sources.push_back(PairSource(p, r.encoding));
  for (const Grid& g : r.grids) in.sources.push_back(GridSource(g, r.encoding));
  std::vector<Block> blocks;
  for (const Source& s : in.sources) blocks.push_back(s.block);
  if (const std::vector<std::vector<size_t>> kinds = Kinds(blocks); r.crs != 0 && kinds.size() > 1) {
    Merged(in, kinds, r, m);
    return in;
  }
  std::string why;
  const std::optional<Placement> placed = Place(blocks, why);
  if (!placed) throw Refusal{why};
  Bounded(placed->columns, placed->rows, N_("the merged raster"), r);
  const int epsg = blocks.front().epsg;
  std::vector<const Source*> sources;
  for (const Source& s : in.sources) sources.push_back(&s);
  in.mosaic = Mosaic(sources, *placed, r.encoding, WktOf(epsg, m));
  if (r.crs != 0 && r.crs != epsg) {
    Reprojectable(in.mosaic.get(), epsg, r.crs, m);
    in.warped = Reprojected(in.mosaic.get(), r, m);
    Bounded(GDALGetRasterXSize(in.warped.get()), GDALGetRasterYSize(in.warped.get()), N_("the reprojected raster"), r);
  }
  return in;
}

// Heights are averaged into their overviews, no-data left out; colours of
// heights cannot be averaged, so the Terrain-RGB's take whole cells.
constexpr const char* kHeightOverviews = "AVERAGE";
constexpr const char* kColourOverviews = "NEAREST";

// The Terrain-RGB's four bands cost about three times the heights' one.
double GeoTiffShare(const Request& r) { return r.geotiff.empty() || r.terrainRgb.empty() ? 1.0 : 0.25; }

}  // namespace

struct Staged {
  Request request;  // what it was done for
  Messages messages;
  Inputs inputs;
  Held geotiff;  // empty when it streams
};

void DropStaged::operator()(Staged* s) const { delete s; }

namespace {

// Whether work staged for `staged` is the start of `r`'s: the same inputs
// the same way. Progress is not part of it.
bool Continues(const Request& staged, const Request& r) {
  return staged.pairs == r.pairs && staged.grids.empty() && r.grids.empty() && staged.encoding == r.encoding &&
         staged.geotiff == r.geotiff && staged.crs == r.crs && staged.resampling == r.resampling &&
         staged.threads == r.threads && staged.inMemoryBytes == r.inMemoryBytes && staged.maxCells == r.maxCells;
}

Result Written(const Request& r, Messages& m, StagedWork staged) {
  Refuse(r);
  std::call_once(registered, Register);
  if (staged && !Continues(staged->request, r)) staged.reset();
  Inputs in;
  Held geotiff;
  if (staged) {
    if (m.failure.empty()) m.failure = staged->messages.failure;
    m.warnings.insert(m.warnings.begin(), staged->messages.warnings.begin(), staged->messages.warnings.end());
    in = std::move(staged->inputs);
    geotiff = std::move(staged->geotiff);
  } else {
    in = Read(r, m);
  }
  GDALDatasetH heights = in.Heights();

  std::vector<Pending> pending;
  pending.reserve(2);
  const double share = GeoTiffShare(r);
  if (!r.geotiff.empty()) {
    pending.push_back(Start(r.geotiff));
    Cog(heights, geotiff, pending.back(), kHeightOverviews, 0, share, r, m);
  }
  if (!r.terrainRgb.empty()) {
    // The GeoTIFF's cells held in memory are the heights as read (and
    // warped) once: the colours are made from them, not read again.
    Dataset terrain = TerrainRgb(geotiff.dataset ? geotiff.dataset.get() : heights, r.encoding);
    pending.push_back(Start(r.terrainRgb));
    Held colours;
    Cog(terrain.get(), colours, pending.back(), kColourOverviews, 1 - share, 1, r, m);
  }
  Result result;
  for (Pending& p : pending) {
    if (const Status s = output::Commit(p.temp, p.target, output::Replace::kAlways); !s.ok())
      throw Refusal{i18n::Fill(_("cannot write %1: %2"), {p.target.string(), s.why})};
    result.written.push_back(p.target);
  }
  return result;
}

}  // namespace

void Prepare(const std::vector<int>& epsg) {
  Messages m;
  Listening listening(m);
  std::call_once(registered, Register);
  // The COG writer's list of options, which GDAL makes when it is first
  // asked to check them, reading every tiling scheme it ships (some ms).
  GDALGetMetadataItem(GDALGetDriverByName("COG"), GDAL_DMD_CREATIONOPTIONLIST, nullptr);
  for (const int code : epsg) {
    try {
      // The text and its reading back, as the merged raster takes it.
      const std::string wkt = WktOf(code, m);
      Dataset d(VRTCreate(1, 1));
      GDALSetProjection(d.get(), wkt.c_str());
    } catch (const Refusal&) {
    }
  }
}

StagedWork Stage(const Request& request) {
  // Work for grids is never taken up (Continues), so none is done for them.
  if (!request.grids.empty()) return {};
  Messages m;
  Listening listening(m);
  try {
    Refuse(request);
    std::call_once(registered, Register);
    StagedWork s(new Staged{request, {}, Read(request, m), {}});
    if (!request.geotiff.empty())
      s->geotiff = Ready(s->inputs.Heights(), kHeightOverviews, 0, GeoTiffShare(request) * kHeldShare, request,
                         request.geotiff.string(), m);
    s->messages = std::move(m);
    return s;
  } catch (const Refusal&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

Result Write(const Request& request, StagedWork staged) {
  Messages m;
  Result result;
  {
    Listening listening(m);
    try {
      result = Written(request, m, std::move(staged));
    } catch (const Refusal& r) {
      result = Result{r.why, {}, {}};
    } catch (const std::bad_alloc&) {
      result = Result{_("not enough memory"), {}, {}};
    }
  }
  result.warnings = std::move(m.warnings);
  return result;
}

std::optional<int> ParseCrs(std::string_view text) {
  constexpr std::string_view kPrefix = "epsg:";
  if (text.size() <= kPrefix.size() || text.size() > kPrefix.size() + 6) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i]) return std::nullopt;
  int code = 0;
  for (char c : text.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<Resampling> ParseResampling(std::string_view text) {
  for (Resampling r : {Resampling::kNearest, Resampling::kBilinear, Resampling::kCubic})
    if (text == ResamplingName(r)) return r;
  return std::nullopt;
}

}  // namespace gis
