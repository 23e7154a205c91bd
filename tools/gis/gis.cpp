#include "tools/gis/gis.h"

#include <cpl_conv.h>
#include <gdal_vrt.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/gis/gis_cog.h"
#include "tools/gis/gis_gdal.h"
#include "tools/gis/gis_overviews.h"
#include "tools/gis/gis_read.h"
#include "tools/gis/gis_warp.h"

namespace fs = std::filesystem;

namespace gis {

namespace {

void Refuse(const Request& r) {
  if (r.geotiff.empty() && r.terrainRgb.empty()) throw Refusal{_("no output asked for")};
  if (!r.geotiff.empty() && r.geotiff == r.terrainRgb) throw Refusal{_("the GeoTIFF and the Terrain-RGB are one file")};
  if (r.encoding == Encoding::kUnknown) throw Refusal{_("the encoding is 1, 2 or 3")};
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
         staged.threads == r.threads && staged.inMemoryBytes == r.inMemoryBytes && staged.cacheBytes == r.cacheBytes &&
         staged.maxCells == r.maxCells;
}

Result Written(const Request& r, Messages& m, StagedWork staged) {
  Refuse(r);
  Registered(r);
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
  const double share = GeoTiffShare(r);
  // Warped cells that stream are warped once, beside the outputs.
  std::optional<Pending> scratch;
  Dataset once;
  if (in.warped && !geotiff.dataset && Streams(heights, r)) {
    scratch.emplace(Start(r.geotiff.empty() ? r.terrainRgb : r.geotiff));
    once = WarpedOnce(heights, scratch->temp.name(), 0, share * kHeldShare, r, m);
    heights = once.get();
  }
  const double begun = once ? share * kHeldShare : 0;

  std::vector<Pending> pending;
  pending.reserve(2);
  if (!r.geotiff.empty()) {
    pending.push_back(Start(r.geotiff));
    Cog(heights, geotiff, pending.back(), kHeightOverviews, begun, share, r, m);
  }
  if (!r.terrainRgb.empty()) {
    pending.push_back(Start(r.terrainRgb));
    TerrainCog(heights, geotiff, pending.back(), kColourOverviews, r.geotiff.empty() ? begun : share, 1, r, m);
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

void Budget(Request& r, long budgetBytes) {
  r.cacheBytes = CacheShare(budgetBytes);
  r.inMemoryBytes = budgetBytes - r.cacheBytes;
}

void Prepare(const std::vector<int>& epsg) {
  Messages m;
  Listening listening(m);
  Registered();
  // The COG writer's list of options, which GDAL makes when it is first
  // asked to check them, reading every tiling scheme it ships (some ms).
  GDALGetMetadataItem(GDALGetDriverByName("COG"), GDAL_DMD_CREATIONOPTIONLIST, nullptr);
  for (const int code : epsg) {
    try {
      // The text and its reading back, as the merged raster takes it.
      const std::string wkt = KnownWkt(code, m);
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
    Registered(request);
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
      result = Result{Status::Failed(r.why), {}, {}};
    } catch (const std::bad_alloc&) {
      result = Result{Status::Failed(_("not enough memory")), {}, {}};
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
