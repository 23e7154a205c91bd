/*
 * Reprojects rasters of heights through GDAL, first testing that a grid of ground points survives
 * the trip to the target system and back. One raster is warped directly into a virtual raster;
 * several sets are each checked, measured and warped onto one common grid, then layered in a
 * stack. The virtual results compute cells only when read, so the datasets beneath them must stay
 * open, and the stacked path parks those in the caller's Inputs. A separate step turns such a
 * result into real cells on disk. The direct warp does not run the ground check itself, so that
 * has to come before it.
 */
#include "tools/gis/gis_warp.h"

#include <gdal_alg.h>
#include <gdal_vrt.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "conversion/encoding.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"

namespace gis {

namespace {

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
  // Reached by geographic systems with an ellipsoidal height, which are neither compound nor
  // vertical and so pass the tests above.
  if (OSRGetAxesCount(s) != 2) return _("a 3D one");
  if (!OSRIsGeographic(s) && !OSRIsProjected(s)) return _("not a geographic or projected one");
  return nullptr;
}

// The system of `epsg`, axes in GIS order (east, north); refused when GDAL
// does not know it, or when it is not a plane or a globe of latitudes and
// longitudes: a raster of heights lies on two horizontal axes, and a
// geocentric, vertical or 3D system has none such to place its cells on.
Srs Horizontal(int epsg, const Messages& m) {
  const std::string name = crs::EpsgName(epsg);
  Srs srs(OSRNewSpatialReference(nullptr));
  if (OSRImportFromEPSG(srs.get(), epsg) != OGRERR_NONE)
    Fail(m, i18n::Fill(_("%1 is not a coordinate system GDAL knows"), {name}));
  if (const char* kind = NotHorizontal(srs.get()))
    throw Refusal{
        i18n::Fill(_("cannot reproject to %1: it is not a 2D horizontal coordinate system (%2)"), {name, kind})};
  // EPSG defines many geographic systems latitude first. Without this the transformations would
  // take x as latitude, while the geotransform gives x as east.
  OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

// How far a point may come back from the target system and still be the
// same place, in degrees: about a centimetre.
constexpr double kRoundTrip = 1e-7;
// Points of the ground sampled along each side, and as many across.
constexpr int kSamples = 16;

// One set of inputs of one system and cell size, placed alone, and its
// extent and cell size in the target system as GDAL's warper suggests them.
struct Layer {
  GDALDatasetH mosaic = nullptr;
  double cell = 0;
  double extent[4] = {};  // west, south, east, north
};

// Asks the warper which extent and cell size it would choose for this mosaic in the target system,
// without warping a cell. The handle is only borrowed, so its owner must outlive the Layer.
Layer Suggested(GDALDatasetH mosaic, const std::string& target, const Messages& m, const std::string& name) {
  Layer l{mosaic, 0, {}};
  // The null destination means there is no output raster yet: the transformer goes from source
  // pixels to target coordinates.
  void* t = GDALCreateGenImgProjTransformer(mosaic, GDALGetProjectionRef(mosaic), nullptr, target.c_str(), FALSE, 0, 0);
  if (!t) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  double transform[6];
  int columns = 0, rows = 0;
  const CPLErr e = GDALSuggestedWarpOutput2(mosaic, GDALGenImgProjTransform, t, transform, &columns, &rows, l.extent, 0);
  GDALDestroyGenImgProjTransformer(t);
  // Written as a negation so that a NaN cell size is refused along with zero and negative ones.
  if (e != CE_None || !(transform[1] > 0)) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  l.cell = transform[1];
  return l;
}

}  // namespace

// Sends a grid of points over the whole raster to the target and back, and refuses if a point
// fails either way or returns displaced. Only t[0], t[1], t[3] and t[5] are used, so the raster
// must be north-up, without rotation.
void Reprojectable(GDALDatasetH heights, int fromEpsg, int toEpsg, const Messages& m) {
  const Srs from = Horizontal(fromEpsg, m), to = Horizontal(toEpsg, m);
  const Transformation forth(OCTNewCoordinateTransformation(from.get(), to.get()));
  const Transformation back(OCTNewCoordinateTransformation(to.get(), from.get()));
  const std::string name = crs::EpsgName(toEpsg);
  if (!forth || !back) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  double t[6];
  GDALGetGeoTransform(heights, t);
  const int columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  std::vector<double> x, y;
  // Both ends are included, giving 17 by 17 = 289 points with the outer edges among them. With
  // 3600 columns, i = 8 falls at column 1800 and i = 16 on the east edge.
  for (int i = 0; i <= kSamples; ++i)
    for (int j = 0; j <= kSamples; ++j) {
      x.push_back(t[0] + t[1] * columns * i / kSamples);
      y.push_back(t[3] + t[5] * rows * j / kSamples);
    }
  // The transformations overwrite u and v in place, first with target coordinates and then with
  // the returned ones; x and y keep the originals for comparison.
  std::vector<double> u = x, v = y;
  std::vector<int> ok(x.size());
  const int n = static_cast<int>(x.size());
  const bool there = OCTTransformEx(forth.get(), n, u.data(), v.data(), nullptr, ok.data()) &&
                     std::all_of(ok.begin(), ok.end(), [](int k) { return k != 0; });
  const bool again = there && OCTTransformEx(back.get(), n, u.data(), v.data(), nullptr, ok.data()) &&
                     std::all_of(ok.begin(), ok.end(), [](int k) { return k != 0; });
  // The test is a negated "within tolerance", so a NaN coordinate counts as displaced.
  for (size_t k = 0; again && k < x.size(); ++k)
    if (!(std::fabs(u[k] - x[k]) <= kRoundTrip && std::fabs(v[k] - y[k]) <= kRoundTrip)) {
      char at[64];
      std::snprintf(at, sizeof at, "%.9g %.9g", y[k], x[k]);
      throw Refusal{i18n::Fill(_("cannot reproject to %1: the ground at latitude, longitude %2 does not keep its "
                                 "place there (past its edge or its antimeridian, the output would wrap)"),
                               {name, at})};
    }
  // Also covers a failed outward trip, since `again` is false whenever `there` is.
  if (!again) throw Refusal{i18n::Fill(_("cannot reproject to %1: some of the ground has no place in it"), {name})};
}

Dataset Reprojected(GDALDatasetH heights, const Request& r, const Messages& m) {
  // A thread count of 0 in the request means one per processor as Processors() reports.
  Args a{{"-of", "VRT", "-t_srs", crs::EpsgName(r.crs), "-r", ResamplingName(r.resampling), "-srcnodata",
          NoDataText, "-dstnodata", NoDataText, "-wo",
          "NUM_THREADS=" + std::to_string(r.threads ? r.threads : Processors())},
         {}};
  std::unique_ptr<GDALWarpAppOptions, FreeOptions> o(GDALWarpAppOptionsNew(a.list(), nullptr));
  const std::string name = crs::EpsgName(r.crs);
  if (!o) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  int usage = 0;
  GDALDatasetH sources[] = {heights};
  Dataset w(GDALWarp("", nullptr, 1, sources, o.get(), &usage));
  if (!w) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  Describe(GDALGetRasterBand(w.get(), 1), r.encoding);
  return w;
}

Dataset WarpedOnce(GDALDatasetH heights, const std::string& at, double from, double to, const Request& r, Messages& m) {
  // Uncompressed: a read of it costs the copy, and the disk it takes is the
  // cells', no more than the inputs' bodies take.
  Args a{
      {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512", "-co", "BLOCKYSIZE=512", "-co", "BIGTIFF=IF_SAFER"},
      {}};
  std::unique_ptr<GDALTranslateOptions, FreeOptions> o(GDALTranslateOptionsNew(a.list(), nullptr));
  const std::string name = crs::EpsgName(r.crs);
  if (!o) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  // The options keep a pointer into this object, so it must live until GDALTranslate returns.
  Progress p(from, to, r);
  GDALTranslateOptionsSetProgress(o.get(), GDALScaledProgress, p.scaled);
  int usage = 0;
  Dataset once(GDALTranslate(at.c_str(), heights, o.get(), &usage));
  // A dataset can come back even though an error was recorded on the way, so the recorded failure
  // is tested too.
  if (!once || !m.failure.empty()) Fail(m, i18n::Fill(_("cannot reproject to %1"), {name}));
  return once;
}

// Works in two passes: the first mosaics, checks and measures each set, the second warps each onto
// the grid that covers them all. Neither `kinds` nor any set in it may be empty, as the first
// element of each is read unconditionally.
void Merged(Inputs& in, const std::vector<std::vector<size_t>>& kinds, const Request& r, Messages& m) {
  const std::string name = crs::EpsgName(r.crs), target = KnownWkt(r.crs, m);
  std::vector<Layer> layers;
  for (const std::vector<size_t>& kind : kinds) {
    std::vector<Block> blocks;
    std::vector<const Source*> sources;
    for (const size_t i : kind) {
      blocks.push_back(in.sources[i].block);
      sources.push_back(&in.sources[i]);
    }
    const StatusOr<Placement> placed = Place(blocks);
    if (!placed.ok()) throw Refusal{placed.why()};
    // Checked before the mosaic is built, and again below for the common grid, which can be far
    // larger when sets lie far apart or differ much in cell size.
    Bounded(placed->columns, placed->rows, N_("the merged raster"), r);
    in.layers.each.push_back(Mosaic(sources, *placed, r.encoding, KnownWkt(blocks.front().epsg, m)));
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
  // Edges move outward to multiples of the cell. With cell 0.25, west 10.3 becomes 10.25 and east
  // 10.9 becomes 11, which makes 3 columns.
  west = std::floor(west / cell) * cell;
  south = std::floor(south / cell) * cell;
  east = std::ceil(east / cell) * cell;
  north = std::ceil(north / cell) * cell;
  // Rounded, not truncated: the division may land just under a whole number and would lose a
  // column or row.
  const long columns = std::lround((east - west) / cell), rows = std::lround((north - south) / cell);
  Bounded(columns, rows, N_("the reprojected raster"), r);
  // Later sources are drawn over earlier ones, so the finest must come last. Sets of equal cell
  // size keep their order in `kinds`, and the later one wins.
  std::stable_sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) { return a.cell > b.cell; });
  // 17 significant digits bring a double back exactly from text, so every warp gets the same edges
  // as the stack.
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
    // The same extent and size for every layer make its pixels coincide with the stack's, so the
    // source and destination windows below are identical and nothing is resampled twice.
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
    // Offset 0 and ratio 1 leave heights unchanged; cells equal to NoDataValue are skipped,
    // letting the layer beneath show.
    VRTAddComplexSource(band, GDALGetRasterBand(w.get(), 1), 0, 0, static_cast<int>(columns), static_cast<int>(rows),
                        0, 0, static_cast<int>(columns), static_cast<int>(rows), 0, 1, NoDataValue);
    // Appended after all the mosaics, so closing from the back releases each warp before the
    // mosaic it reads.
    in.layers.each.push_back(std::move(w));
  }
  in.warped = std::move(stack);
}

}  // namespace gis
