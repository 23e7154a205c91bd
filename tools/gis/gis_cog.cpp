#include "tools/gis/gis_cog.h"

#include <gdal_vrt.h>

#include "conversion/encoding.h"
#include "tools/common/i18n.h"
#include "tools/gis/gis_cells.h"

namespace fs = std::filesystem;

namespace gis {

namespace {

// DEFLATE's level: with libdeflate, 3 writes a full mesh's GeoTIFF in the
// time 1 takes, 3 % smaller in Float32 cells and 16 % in 16-bit ones; 6
// (GDAL's default) takes a tenth longer, 9 twice as long, for 2 to 4 % less.
constexpr int kDeflateLevel = 3;

}  // namespace

void Cog(GDALDatasetH source, Held& held, Pending& out, const char* overviews, double from, double to, const Request& r,
         Messages& m, long beside) {
  const double read = from + (to - from) * kHeldShare;
  if (!held.dataset) held = Ready(source, overviews, from, read, r, out.target.string(), m, {}, beside);
  if (held.dataset) source = held.dataset.get();
  const int threads = WriterThreads(r, held.bytes + beside, held.dataset != nullptr);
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

void TerrainCog(GDALDatasetH heights, const Held& held, Pending& out, const char* overviews, double from, double to,
                const Request& r, Messages& m) {
  // The GeoTIFF's cells held in memory are the heights as read (and
  // warped) once: the colours are made from them, not read again, and each
  // colour is its height's alone, so strips of them are made side by side,
  // each thread through colours of its own over a view of its own. Alone,
  // the Terrain-RGB holds the heights first when both fit, for the same.
  const double read = from + (to - from) * kHeldShare;
  Held alone;
  const long columns = GDALGetRasterXSize(heights), rows = GDALGetRasterYSize(heights);
  const long heightBytes =
      columns * rows * GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(heights, 1)));
  if (!held.dataset && Fits(columns, rows, 4, GDT_Byte, r, heightBytes))
    alone = Cells(heights, from, from + (read - from) / 2, r, out.target.string(), m);
  const Held& source = held.dataset ? held : alone;
  Dataset terrain = TerrainRgb(source.dataset ? source.dataset.get() : heights, r.encoding);
  Held colours;
  if (source.dataset) {
    const auto open = [&] {
      Reader reader;
      reader.under = View(source, 1);
      if (reader.under) reader.over = TerrainRgb(reader.under.get(), r.encoding);
      return reader;
    };
    colours = Ready(terrain.get(), overviews, alone.dataset ? from + (read - from) / 2 : from, read, r,
                    out.target.string(), m, open, source.bytes);
  }
  Cog(terrain.get(), colours, out, overviews, from, to, r, m, source.bytes);
}

Pending Start(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  StatusOr<output::Temp> t = output::MakeTemp(folder);
  if (!t.ok()) throw Refusal{t.why()};
  return Pending{target, std::move(*t)};
}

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

}  // namespace gis
