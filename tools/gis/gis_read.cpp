/*
 * Turns a request's inputs, the converter's VRT pairs and grids of heights, into GDAL datasets
 * whose cells and place have been checked, and lays them in one virtual raster. Each input becomes
 * a Source with a Block; Place gives the blocks their cells, Mosaic paints the sources there, and
 * the result is reprojected when the request names another system. Input that cannot be used
 * leaves as a thrown Refusal. No heights are copied into the virtual raster, so cells held by a
 * Source or by the caller's Grid must stay in place while it is read.
 */
#include "tools/gis/gis_read.h"

#include <cpl_string.h>
#include <gdal_vrt.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "conversion/encoding.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_square.h"
#include "tools/gis/gis_warp.h"

namespace fs = std::filesystem;

namespace gis {

namespace {

// A body's header places it to eight decimals, from a latitude made with a
// single-precision twelfth, and its VRT as the header does: within this of
// the square's edges.
constexpr double kHeaderSlack = 1e-6;

// Which of the converter's encodings a pair's cells are: Float32 cells are
// metres; 16-bit ones are 10 cm when they carry the scale 0.1, else metres.
Encoding EncodingOf(GDALRasterBandH band) {
  int hasScale = 0, hasOffset = 0;
  const double scale = GDALGetRasterScale(band, &hasScale), offset = GDALGetRasterOffset(band, &hasOffset);
  // A band with no scale counts as one of scale 1, so plain Int16 and Float32 cells both pass as
  // metres.
  const bool metres = !hasScale || scale == 1;
  if (hasOffset && offset != 0) return Encoding::kUnknown;
  switch (GDALGetRasterDataType(band)) {
    case GDT_Float32:
      return metres ? Encoding::kFloatMetres : Encoding::kUnknown;
    case GDT_Int16:
      if (metres) return Encoding::kMetres;
      // The comparison is exact: dividing 1.0 by 10 gives the same double as reading the text 0.1,
      // while a scale merely close to it is unknown.
      return scale == 1.0 / EncodingUnitsPerMetre(Encoding::kDecimetres) ? Encoding::kDecimetres : Encoding::kUnknown;
    default:
      return Encoding::kUnknown;
  }
}

// The body a pair's VRT reads: the file GDAL lists beside the VRT itself;
// empty when it lists none.
fs::path BodyOf(GDALDatasetH ds) {
  char** files = GDALGetFileList(ds);
  fs::path body;
  // The loop ends at the first file that is not a .vrt, and the path copies its name, so the list
  // can be freed afterwards.
  for (int i = 0; files && files[i] && body.empty(); ++i)
    if (fs::path(files[i]).extension() != ".vrt") body = files[i];
  CSLDestroy(files);
  return body;
}

// The EPSG code of the system a raster names, 0 when it names none.
int EpsgOf(GDALDatasetH ds) {
  OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
  const char* authority = srs ? OSRGetAuthorityName(srs, nullptr) : nullptr;
  const char* code = srs ? OSRGetAuthorityCode(srs, nullptr) : nullptr;
  // A code from another authority counts as none. A code that is not a number becomes 0 too, so
  // callers need to test only for 0.
  if (!authority || !code || std::string_view(authority) != "EPSG") return 0;
  return std::atoi(code);
}

// A grid's cells as 16-bit cells of `encoding`, `first` the index of
// `from[0]` in the grid; refused at the first that does not fit.
void SixteenBit(const Grid& g, const float* from, size_t count, size_t first, Encoding encoding, int16_t* to) {
  for (size_t i = 0; i < count; ++i) {
    const std::optional<int16_t> c = SixteenBitCode(from[i], encoding);
    if (!c) {
      // The message counts rows and columns from 1 over the whole grid, not the share being
      // converted: with 1000 columns, index 2500 is row 3, column 501.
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
Dataset SpilledDataset(const spill::Cells& cells, long columns, long rows, GDALDataType type) {
  // The spilled cells are in this machine's own byte order, so the band has to name that order or
  // GDAL would swap their bytes.
  const char* order = std::endian::native == std::endian::little ? "LSB" : "MSB";
  // GDAL accepts a VRT's text in place of a file name. The offsets are in bytes, and a line is
  // columns times the cell's bytes because rows follow each other without padding.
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

}  // namespace

// Checks run from the name to the cells to the place, because the square that the header is held
// against comes from the body's file name.
Source PairSource(const Pair& pair) {
  Source s;
  const char* const drivers[] = {"VRT", nullptr};
  s.dataset.reset(GDALOpenEx(pair.vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
  if (!s.dataset) throw Refusal{i18n::Fill(_("cannot read %1"), {pair.vrt.string()})};
  GDALDatasetH ds = s.dataset.get();
  const fs::path body = BodyOf(ds);
  const std::string name = body.empty() ? pair.vrt.filename().string() : body.filename().string();
  const std::string stem = body.stem().string();
  // A body 533946_H.bil has the stem 533946_H and so the code 533946. With no body the stem is
  // empty, the code stays empty and the pair is refused below.
  const std::string code =
      stem.size() > 2 && stem.compare(stem.size() - 2, 2, "_H") == 0 ? stem.substr(0, stem.size() - 2) : "";
  const std::optional<mesh::Square> square = code.size() == 6 ? mesh::SquareOf(code) : std::nullopt;
  if (!square) throw Refusal{i18n::Fill(_("%1 is not named by a second-level mesh code (STEM_H.bil)"), {name})};
  const long columns = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
  if (rows != GridRows || columns != GridColumns || GDALGetRasterCount(ds) != 1)
    throw Refusal{i18n::Fill(
        _("%1 is %2 by %3 cells, not the converter's %4 by %5"),
        {name, std::to_string(columns), std::to_string(rows), std::to_string(GridColumns), std::to_string(GridRows)})};
  s.encoding = EncodingOf(GDALGetRasterBand(ds, 1));
  if (s.encoding == Encoding::kUnknown)
    throw Refusal{
        i18n::Fill(_("%1 holds none of the converter's cells (Float32, or Int16 of 10 cm or of metres)"), {name})};
  double t[6];
  const bool placed = GDALGetGeoTransform(ds, t) == CE_None && t[2] == 0 && t[4] == 0;
  // The step t[5] is negative in a north-up raster, so adding it goes south. Testing all four
  // edges checks the cell size as well as the corner.
  const double west = t[0], north = t[3], east = west + t[1] * columns, south = north + t[5] * rows;
  if (!placed || std::fabs(west - square->west) > kHeaderSlack || std::fabs(north - square->north) > kHeaderSlack ||
      std::fabs(east - square->east) > kHeaderSlack || std::fabs(south - square->south) > kHeaderSlack)
    throw Refusal{i18n::Fill(_("%1: its header does not place it on mesh %2's square"), {name, code})};
  const int epsg = EpsgOf(ds);
  if (epsg == 0) throw Refusal{i18n::Fill(_("%1 names no EPSG coordinate system"), {name})};
  // The block takes the square's own edges, not the header's. The slack of 1e-6 degrees is 36
  // steps of 0.0001", far beyond the twentieth of a step Place allows, so header values could put
  // neighbouring meshes off each other's cells.
  s.block = Block{
      name, "5 m", epsg, columns, rows, square->west, square->north, square->width / columns, square->height / rows};
  return s;
}

Source GridSource(const Grid& g, Encoding encoding) {
  // A spilled grid is counted by its file and one in memory by its vector; either count must equal
  // columns times rows, or later reads would run past the cells.
  const long count = g.spilled ? g.spilled->count : static_cast<long>(g.values.size());
  if (g.columns <= 0 || g.rows <= 0 || count != g.columns * g.rows ||
      (g.spilled && g.spilled->cellBytes != sizeof(float)))
    throw Refusal{i18n::Fill(_("%1: %2 values for a grid of %3 by %4"),
                             {g.name, std::to_string(count), std::to_string(g.columns), std::to_string(g.rows)})};
  if (g.columns > INT32_MAX || g.rows > INT32_MAX) throw Refusal{i18n::Fill(_("%1: too many cells"), {g.name})};
  Source s;
  s.encoding = encoding;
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
    // Singles are read straight from the grid's own file, of which the Source keeps no share; only
    // 16-bit output needs a second set of cells.
    if (type == GDT_Int16) {
      std::vector<float> from(static_cast<size_t>(std::min(count, kCellsAtOnce)));
      std::vector<int16_t> to(from.size());
      // Beside the singles, in the file they share.
      StatusOr<spill::Cells> converted = spill::Reserve({}, count, sizeof(int16_t));
      // For 600,000 cells the shares are 262,144, 262,144 and 75,712. A failed write replaces
      // `converted` with its status, which ends the loop and is reported after it.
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
    s.dataset = SpilledDataset(*cells, g.columns, g.rows, type);
    if (!s.dataset) throw Refusal{i18n::Fill(_("%1: cannot read its cells back"), {g.name})};
    return s;
  }
  // A raster in memory over the cells where they lie: the caller's
  // singles, or their 16-bit cells.
  const void* data = g.values.data();
  if (type == GDT_Int16) {
    // Sized once, before the dataset takes its address. Moving the Source keeps the vector's
    // buffer where it is, but resizing it later would leave the dataset reading freed memory.
    s.cells.resize(g.values.size());
    SixteenBit(g, g.values.data(), g.values.size(), 0, encoding, s.cells.data());
    data = s.cells.data();
  }
  s.dataset = InMemory(data, static_cast<int>(g.columns), static_cast<int>(g.rows), 1, type);
  if (!s.dataset) throw Refusal{i18n::Fill(_("%1: cannot hold its cells"), {g.name})};
  return s;
}

// `sources` must be in the order of the blocks given to Place, since index i picks both the source
// and its first cell, and all must hold cells of `encoding`.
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
    // Source and target windows are the same size, so cells pass through unresampled. No no-data
    // value is set for the source, so where two overlap the later one covers the earlier even with
    // its empty cells.
    VRTAddSimpleSource(band, GDALGetRasterBand(sources[i]->dataset.get(), 1), 0, 0, static_cast<int>(b.columns),
                       static_cast<int>(b.rows), static_cast<int>(p.column[i]), static_cast<int>(p.row[i]),
                       static_cast<int>(b.columns), static_cast<int>(b.rows), "near", VRT_NODATA_UNSET);
  }
  return m;
}

void Bounded(long columns, long rows, const char* what, const Request& r) {
  // Place keeps each side within an int, so the product fits a 64-bit long. A raster of exactly
  // the limit is allowed.
  const long cells = columns * rows;
  if (cells <= r.maxCells) return;
  throw Refusal{i18n::Fill(
      _("%1 would be %2 x %3 = %4 cells, more than the %5 an output may have (--max-cells)"),
      {_(what), std::to_string(columns), std::to_string(rows), std::to_string(cells), std::to_string(r.maxCells)})};
}

Inputs Read(const Request& r, Messages& m) {
  Inputs in;
  for (const Pair& p : r.pairs) {
    in.sources.push_back(PairSource(p));
    // Only pairs are checked, as their cells are already encoded; grids are converted to the
    // request's encoding below.
    if (const Encoding e = in.sources.back().encoding; e != r.encoding)
      throw Refusal{i18n::Fill(_("%1 holds the cells of encoding %2, not those of encoding %3"),
                               {in.sources.back().block.name, std::to_string(static_cast<int>(e)),
                                std::to_string(static_cast<int>(r.encoding))})};
  }
  for (const Grid& g : r.grids) in.sources.push_back(GridSource(g, r.encoding));
  std::vector<Block> blocks;
  for (const Source& s : in.sources) blocks.push_back(s.block);
  // Without a target system, mixed sets go on to Place, which refuses them with a message that
  // suggests --crs. Sets that differ only in cell size also take this branch.
  if (const std::vector<std::vector<size_t>> kinds = Kinds(blocks); r.crs != 0 && kinds.size() > 1) {
    Merged(in, kinds, r, m);
    return in;
  }
  // Overlapping blocks are refused here by the default claim. An empty list fails here too, which
  // is why blocks.front() can be used afterwards.
  const StatusOr<Placement> placed = Place(blocks);
  if (!placed.ok()) throw Refusal{placed.why()};
  Bounded(placed->columns, placed->rows, N_("the merged raster"), r);
  const int epsg = blocks.front().epsg;
  std::vector<const Source*> sources;
  // The addresses are taken once the vector is complete, since a further push_back could move the
  // sources.
  for (const Source& s : in.sources) sources.push_back(&s);
  in.mosaic = Mosaic(sources, *placed, r.encoding, KnownWkt(epsg, m));
  // A target of 0 keeps the inputs' system. Reprojection changes the raster's size, so the limit
  // is tested again on the result.
  if (r.crs != 0 && r.crs != epsg) {
    Reprojectable(in.mosaic.get(), epsg, r.crs, m);
    in.warped = Reprojected(in.mosaic.get(), r, m);
    Bounded(GDALGetRasterXSize(in.warped.get()), GDALGetRasterYSize(in.warped.get()), N_("the reprojected raster"), r);
  }
  return in;
}

}  // namespace gis
