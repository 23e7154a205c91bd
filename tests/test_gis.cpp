// The GIS outputs, read back through GDAL's C API: converter pairs made by
// the real converter from generated tiles, and grids held in memory.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/words_support.h"
#include "tools/batch/batch_gis.h"
#include "tools/gis/gis.h"
#include "tools/gis/gis_cells.h"
#include "tools/gis/gis_place.h"
#include "tools/gis/vrt_writer.h"
#include "tools/common/mesh_square.h"

namespace fs = std::filesystem;

namespace {

// The process id keeps test programs running at the same time in separate directories. Within one
// process the path is the same at each call, so the helpers can ask for it again instead of
// sharing a variable.
fs::path SuiteDir() { return fs::temp_directory_path() / ("velmora-gis-" + std::to_string(getpid())); }

// A file that cannot be opened comes back as an empty string and not as an error, so a comparison
// of two results says something only when at least one of them is known to hold data.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The converter's body as doubles, read straight from its bytes.
std::vector<double> BodyCells(const fs::path& body, Encoding e) {
  // The values stay as they are stored: a 10 cm cell of 123.4 m is 1234 here, not 123.4.
  // GDALRasterIO does not apply a band's scale either, so these vectors can be compared directly
  // with the cells that Read returns. The loops stop before an incomplete last cell.
  const std::string b = Bytes(body);
  std::vector<double> cells;
  if (e == Encoding::kFloatMetres) {
    // memcpy takes the four bytes in the machine's own byte order and avoids reading a float
    // through a char pointer, which alignment and aliasing rules forbid.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      float f;
      std::memcpy(&f, b.data() + i, 4);
      cells.push_back(f);
    }
  } else {
    for (size_t i = 0; i + 2 <= b.size(); i += 2) {
      int16_t v;
      std::memcpy(&v, b.data() + i, 2);
      cells.push_back(v);
    }
  }
  return cells;
}

// A mesh of generated tiles converted by the real converter in one
// encoding; the tiles' own values (centimetres) beside it.
// Terrain-RGB's tenths of a height in metres, as a text says it: the
// single's two-decimal text, where that text reads back as the same single
// (below 65536 m, where no two such texts share one), rounded in whole
// centimetres, halves upwards; any other height as it is.
double TerrainTenths(double metres) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", metres);
  if (std::fabs(metres) < 65536 && std::strtof(text, nullptr) == static_cast<float>(metres)) {
    const long long cm = std::llround(std::strtod(text, nullptr) * 100);
    return std::floor((static_cast<double>(cm) + 5) / 10);
  }
  return std::floor(metres * 10 + 0.5);
}

struct Converted {
  fs::path body;
  fs::path vrt;  // beside it, as the batch writes it
  // In the same cell order as the body, since the tests compare the two index by index. A cell
  // without data has to be -999900 here: the tests write it out as "-9999.00" and expect -9999 in
  // the raster.
  std::vector<int32_t> centimetres;
};

// A VRT of `body`'s pair at `out` in `srs`, as velmora-vrt writes it.
fs::path WriteVrt(const fs::path& body, Encoding encoding, const fs::path& out = {},
                  const std::string& srs = "EPSG:6668") {
  vrt::Request r;
  r.given = body;
  r.encoding = encoding;
  r.out = out;
  r.srs = srs;
  r.force = true;
  const StatusOr<fs::path> written = vrt::Write(r);
  EXPECT_TRUE(written.ok()) << written.why();
  return written.value_or({});
}

const Converted& Convert(const std::string& mesh, const std::string& squares, int encoding) {
  static std::map<std::string, Converted> made;
  const std::string key = mesh + "-" + squares + "-" + std::to_string(encoding);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const fs::path dir = SuiteDir() / key;
  fs::create_directories(dir);
  const std::string make = std::string(VELMORA_MAKETILES) + " --out " + dir.string() + " --mesh " + mesh +
                           " --squares " + squares + " --values-out " + (dir / "values.bin").string() + " >/dev/null";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  const std::string run = "cd " + dir.string() + " && printf '" + std::to_string(encoding) +
                          "\\n' | env HOME=" + dir.string() + " XDG_CONFIG_HOME=" + dir.string() +
                          " XDG_CONFIG_DIRS=" + dir.string() + " " + VELMORA_BIN + " >/dev/null";
  EXPECT_EQ(std::system(run.c_str()), 0) << run;
  Converted c;
  c.body = dir / (mesh.substr(0, 4) + mesh.substr(5, 2) + "_H.bil");
  c.vrt = WriteVrt(c.body, static_cast<Encoding>(encoding));
  const std::string v = Bytes(dir / "values.bin");
  c.centimetres.resize(v.size() / 4);
  std::memcpy(c.centimetres.data(), v.data(), c.centimetres.size() * 4);
  return made[key] = std::move(c);
}

// The numbers are those typed to the converter: 1 for single-precision metres, 2 for tenths of a
// metre, 3 for whole metres. The cast checks nothing, which lets a refusal case pass 0 as an
// encoding that does not exist.
Encoding Enc(int e) { return static_cast<Encoding>(e); }

// An output read back: its tags and every cell of every band as doubles.
struct Raster {
  int columns = 0, rows = 0, bands = 0;
  double transform[6] = {};
  std::string authority;
  // Type, unit, scale, offset, no-data value and overview count are taken from the first band
  // only. The last three strings are empty when the file has no such tag.
  std::string type, unit, layout, compression, predictor;
  double scale = 1, offset = 0;
  bool hasNoData = false;
  double noData = 0;
  std::vector<GDALColorInterp> colours;
  // One vector for each band, counted from 0, so cells[0] is GDAL's band 1. Cells run along each
  // row from the top row down.
  std::vector<std::vector<double>> cells;
  int overviews = 0;
};

// Gives back an empty Raster after a recorded failure if the file cannot be opened, so that no
// GDAL call gets a null handle.
Raster Read(const fs::path& p) {
  Raster r;
  GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
  EXPECT_NE(ds, nullptr) << p;
  if (!ds) return r;
  r.columns = GDALGetRasterXSize(ds);
  r.rows = GDALGetRasterYSize(ds);
  r.bands = GDALGetRasterCount(ds);
  GDALGetGeoTransform(ds, r.transform);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(GDALGetProjectionRef(ds));
  // A null key asks for the code of the coordinate system as a whole. If it has none the pointer
  // is null and authority stays empty, which then fails the comparison with a code such as "6668".
  if (const char* code = OSRGetAuthorityCode(srs, nullptr)) r.authority = code;
  OSRDestroySpatialReference(srs);
  // GDAL returns null for an item that is not there, and a std::string must not be made from null,
  // so a missing item becomes an empty string.
  auto meta = [&](const char* key) {
    const char* v = GDALGetMetadataItem(ds, key, "IMAGE_STRUCTURE");
    return std::string(v ? v : "");
  };
  r.layout = meta("LAYOUT");
  r.compression = meta("COMPRESSION");
  r.predictor = meta("PREDICTOR");
  // GDAL counts bands from 1.
  for (int b = 1; b <= r.bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    if (b == 1) {
      r.type = GDALGetDataTypeName(GDALGetRasterDataType(band));
      r.unit = GDALGetRasterUnitType(band);
      r.scale = GDALGetRasterScale(band, nullptr);
      r.offset = GDALGetRasterOffset(band, nullptr);
      int has = 0;
      r.noData = GDALGetRasterNoDataValue(band, &has);
      r.hasNoData = has != 0;
      r.overviews = GDALGetOverviewCount(band);
    }
    r.colours.push_back(GDALGetRasterColorInterpretation(band));
    std::vector<double> cells(static_cast<size_t>(r.columns) * r.rows);
    // The window and the buffer have the same size, so nothing is resampled, and the zeros at the
    // end ask for tightly packed cells. Float64 holds every value of the Byte, Int16 and Float32
    // bands exactly, so tests may compare with ==.
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, r.columns, r.rows, cells.data(), r.columns, r.rows, GDT_Float64, 0, 0),
              CE_None);
    r.cells.push_back(std::move(cells));
  }
  GDALClose(ds);
  return r;
}

// Sorted, because a directory iterator promises no order and the callers compare whole lists. A
// subdirectory is listed by its name, but files inside it are not.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

// Each test gets an empty directory named after itself, while the converted meshes lie beside
// these directories and last for the whole suite. That is why SetUp clears only its own directory
// and not the suite's.
struct GisTest : ::testing::Test {
  fs::path out;
  static void SetUpTestSuite() {
    // Process ids are used again, so a run that was cut short may have left a directory of the
    // same name.
    fs::remove_all(SuiteDir());
    // GDAL finds its drivers only after they are registered, so this has to come before the first
    // GDALOpen or GDALGetDriverByName.
    GDALAllRegister();
  }
  static void TearDownTestSuite() { fs::remove_all(SuiteDir()); }
  void SetUp() override {
    out = SuiteDir() / ("out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(out);
    fs::create_directories(out);
  }
};

// A grid of a second-level square in 0.4" cells, heights from `height`.
template <typename F>
gis::Grid TenMetreGrid(const std::string& code, F height) {
  // The result is dereferenced without a check, so the code must name a real square. A
  // second-level square is 1/12 degree high and 1/8 degree wide, 300" by 450", which gives 750
  // rows and 1125 columns of 0.4".
  const mesh::Square s = *mesh::SquareOf(code);
  gis::Grid g;
  g.name = "FG-GML-" + code.substr(0, 4) + "-" + code.substr(4, 2) + "-DEM10B-20161001.xml";
  g.nominal = "10 m";
  g.columns = 1125;
  g.rows = 750;
  g.bounds = {s.south, s.west, s.north, s.east};
  // Rows go from north to south and columns from west to east. The function gets the position of
  // the cell's centre, hence the 0.5: row 0 lies half a cell below the north edge, not on it.
  for (long r = 0; r < g.rows; ++r)
    for (long c = 0; c < g.columns; ++c)
      g.values.push_back(height(s.north - (r + 0.5) * (s.north - s.south) / g.rows,
                                s.west + (c + 0.5) * (s.east - s.west) / g.columns, r, c));
  return g;
}

// One way of producing an output. Streamed means that the request's in-memory limit is set to 0
// bytes, so that even a single mesh takes the path meant for large merges.
struct Way {
  int encoding;
  bool streamed;
};
constexpr Way kWays[] = {{1, false}, {2, false}, {3, false}, {2, true}};

TEST_F(GisTest, GeoTiffHoldsTheConvertersCellsInEachEncoding) {
  // Made in memory, as a mesh is, and streamed, as a large merge is.
  for (const Way& way : kWays) {
    const int e = way.encoding;
    SCOPED_TRACE("encoding " + std::to_string(e) + (way.streamed ? ", streamed" : ""));
    const Converted& c = Convert("5339-45", "00,01,45,98,99", e);
    gis::Request r;
    r.pairs = {{c.vrt}};
    r.encoding = Enc(e);
    if (way.streamed) r.inMemoryBytes = 0;
    r.geotiff = out / ("e" + std::to_string(e) + (way.streamed ? "s" : "") + ".tif");
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    ASSERT_EQ(res.written, std::vector<fs::path>{r.geotiff});
    const Raster t = Read(r.geotiff);
    EXPECT_EQ(t.columns, 2250);
    EXPECT_EQ(t.rows, 1500);
    EXPECT_EQ(t.bands, 1);
    EXPECT_EQ(t.authority, "6668");
    // The whole square of mesh 5339-45, on exact 0.2" cells.
    EXPECT_DOUBLE_EQ(t.transform[0], 139.625);
    EXPECT_DOUBLE_EQ(t.transform[3], 35.75);
    EXPECT_DOUBLE_EQ(t.transform[1], 1.0 / 18000);
    EXPECT_DOUBLE_EQ(t.transform[5], -1.0 / 18000);
    EXPECT_EQ(t.transform[2], 0);
    EXPECT_EQ(t.transform[4], 0);
    EXPECT_EQ(t.type, e == 1 ? "Float32" : "Int16");
    EXPECT_EQ(t.scale, e == 2 ? 0.1 : 1.0);
    EXPECT_EQ(t.offset, 0);
    EXPECT_EQ(t.unit, "m");
    EXPECT_TRUE(t.hasNoData);
    EXPECT_EQ(t.noData, -9999);
    EXPECT_EQ(t.layout, "COG");
    EXPECT_EQ(t.compression, "DEFLATE");
    EXPECT_EQ(t.predictor, e == 1 ? "3" : "2");
    EXPECT_GT(t.overviews, 0);
    const std::vector<double> body = BodyCells(c.body, Enc(e));
    ASSERT_EQ(body.size(), t.cells[0].size());
    long differ = 0, noData = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      differ += body[i] != t.cells[0][i];
      noData += body[i] == -9999;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(noData, 0);
    EXPECT_LT(noData, static_cast<long>(body.size()));
    if (e == 1) {
      // And the tiles' own values: the single nearest to each decimal.
      long off = 0;
      for (size_t i = 0; i < body.size(); ++i) {
        const int32_t cm = c.centimetres[i];
        char text[32];
        std::snprintf(text, sizeof text, "%s%d.%02d", cm < 0 ? "-" : "", std::abs(cm) / 100, std::abs(cm) % 100);
        off += std::strtof(text, nullptr) != t.cells[0][i];
      }
      EXPECT_EQ(off, 0);
    }
  }
}

TEST_F(GisTest, NeighbouringMeshesMergeOnWholeCells) {
  const Converted& west = Convert("5339-45", "00,01,45,98,99", 1);
  const Converted& east = Convert("5339-46", "00,09,90", 1);
  const Converted& north = Convert("5339-55", "00,99", 1);
  gis::Request r;
  r.pairs = {{east.vrt}, {north.vrt}, {west.vrt}};
  r.encoding = Encoding::kFloatMetres;
  r.geotiff = out / "merged.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  const Raster t = Read(r.geotiff);
  ASSERT_EQ(t.columns, 4500);
  ASSERT_EQ(t.rows, 3000);
  EXPECT_DOUBLE_EQ(t.transform[0], 139.625);
  EXPECT_DOUBLE_EQ(t.transform[3], 35.75 + 1.0 / 12);
  struct Quarter {
    const Converted* mesh;
    long column, row;
  };
  for (const Quarter& q :
       {Quarter{&west, 0, 1500}, Quarter{&east, 2250, 1500}, Quarter{&north, 0, 0}, Quarter{nullptr, 2250, 0}}) {
    SCOPED_TRACE(q.mesh ? q.mesh->body.filename().string() : "no mesh");
    const std::vector<double> body =
        q.mesh ? BodyCells(q.mesh->body, Encoding::kFloatMetres) : std::vector<double>(1500 * 2250, -9999.0);
    long differ = 0;
    for (long y = 0; y < 1500; ++y)
      for (long x = 0; x < 2250; ++x) differ += body[y * 2250 + x] != t.cells[0][(q.row + y) * 4500 + q.column + x];
    EXPECT_EQ(differ, 0);
  }
}

TEST_F(GisTest, CoordinateSystemComesFromTheTiles) {
  const Converted& c = Convert("5339-45", "00,01,45,98,99", 3);
  gis::Request r;
  fs::create_directories(out / "jgd2000");
  r.pairs = {{WriteVrt(c.body, Encoding::kMetres, out / "jgd2000" / c.vrt.filename(), "EPSG:4612")}};
  r.encoding = Encoding::kMetres;
  r.geotiff = out / "jgd2000.tif";
  r.terrainRgb = out / "jgd2000-rgb.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  EXPECT_EQ(Read(r.geotiff).authority, "4612");
  EXPECT_EQ(Read(r.terrainRgb).authority, "4612");
}

TEST_F(GisTest, TerrainRgbIsTheTenCentimetreBody) {
  // From 10 cm cells the colours decode to the body the converter writes
  // in them (in whole metres for -e 3); from singles, to the tiles' own
  // centimetres rounded to tenths, halves upwards, where the 10 cm body
  // rounds the single, which lies below a half as often as above.
  const std::vector<double> tenths = BodyCells(Convert("5339-45", "00,01,45,98,99", 2).body, Enc(2));
  for (const Way& way : kWays) {
    const int e = way.encoding;
    SCOPED_TRACE("encoding " + std::to_string(e) + (way.streamed ? ", streamed" : ""));
    const Converted& c = Convert("5339-45", "00,01,45,98,99", e);
    gis::Request r;
    r.pairs = {{c.vrt}};
    r.encoding = Enc(e);
    if (way.streamed) r.inMemoryBytes = 0;
    r.terrainRgb = out / ("rgb" + std::to_string(e) + (way.streamed ? "s" : "") + ".tif");
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    const Raster t = Read(r.terrainRgb);
    ASSERT_EQ(t.bands, 4);
    EXPECT_EQ(t.type, "Byte");
    EXPECT_EQ(t.layout, "COG");
    EXPECT_EQ(t.compression, "DEFLATE");
    EXPECT_EQ(t.authority, "6668");
    EXPECT_DOUBLE_EQ(t.transform[0], 139.625);
    EXPECT_EQ(t.colours, (std::vector<GDALColorInterp>{GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}));
    const std::vector<double> metres = e == 3 ? BodyCells(c.body, Enc(3)) : std::vector<double>();
    auto exact = [&](size_t i) {
      const int32_t cm = c.centimetres[i];
      return cm == -999900 ? -9999.0 : std::floor((cm + 5) / 10.0);
    };
    long wrong = 0, hidden = 0, halves = 0;
    for (size_t i = 0; i < tenths.size(); ++i) {
      const double want = e == 3 ? metres[i] * 10 : e == 1 ? exact(i) : tenths[i];
      halves += e == 1 && want != tenths[i];
      const bool none = want == -99990 || want == -9999;
      if (none) {
        wrong += t.cells[3][i] != 0;
        ++hidden;
        continue;
      }
      const double code = t.cells[0][i] * 65536 + t.cells[1][i] * 256 + t.cells[2][i];
      wrong += t.cells[3][i] != 255 || code != want + 100000;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(hidden, 0);
    if (e == 1) {
      EXPECT_GT(halves, 0) << "no half whose single lies below it";
    }
  }
}

// Every overview level of every band of `path`, cell for cell, against the
// levels GDAL's own builder makes from the same full cells held in memory
// (`resampling`, the factors halving as the COG's levels do): those are the
// overviews a raster made in memory must carry. The number of cells that
// differ, level by level; none if the levels are not the same in number or
// size.
std::vector<long> OverviewsAgainstGdals(const fs::path& path, const char* resampling) {
  GDALDatasetH cog = GDALOpen(path.c_str(), GA_ReadOnly);
  EXPECT_NE(cog, nullptr) << path;
  if (!cog) return {};
  GDALDatasetH mem = GDALCreateCopy(GDALGetDriverByName("MEM"), "", cog, FALSE, nullptr, nullptr, nullptr);
  const int levels = GDALGetOverviewCount(GDALGetRasterBand(cog, 1));
  std::vector<int> factors;
  for (int l = 0, f = 2; l < levels; ++l, f *= 2) factors.push_back(f);
  EXPECT_EQ(GDALBuildOverviews(mem, resampling, levels, factors.data(), 0, nullptr, nullptr, nullptr), CE_None);
  std::vector<long> differ(levels, 0);
  for (int b = 1; b <= GDALGetRasterCount(cog); ++b)
    for (int l = 0; l < levels; ++l) {
      GDALRasterBandH ours = GDALGetOverview(GDALGetRasterBand(cog, b), l);
      GDALRasterBandH gdals = GDALGetOverview(GDALGetRasterBand(mem, b), l);
      const int columns = GDALGetRasterBandXSize(ours), rows = GDALGetRasterBandYSize(ours);
      EXPECT_EQ(columns, GDALGetRasterBandXSize(gdals)) << "level " << l;
      EXPECT_EQ(rows, GDALGetRasterBandYSize(gdals)) << "level " << l;
      if (columns != GDALGetRasterBandXSize(gdals) || rows != GDALGetRasterBandYSize(gdals)) continue;
      std::vector<double> a(static_cast<size_t>(columns) * rows), g(a.size());
      EXPECT_EQ(GDALRasterIO(ours, GF_Read, 0, 0, columns, rows, a.data(), columns, rows, GDT_Float64, 0, 0), CE_None);
      EXPECT_EQ(GDALRasterIO(gdals, GF_Read, 0, 0, columns, rows, g.data(), columns, rows, GDT_Float64, 0, 0), CE_None);
      for (size_t i = 0; i < a.size(); ++i) differ[l] += a[i] != g[i];
    }
  GDALClose(mem);
  GDALClose(cog);
  return differ;
}

TEST_F(GisTest, OverviewsAreThoseGdalMakesFromTheFullCells) {
  // A full mesh has levels whose ratio is whole (2 and 4 down its rows) and
  // one that is not (1500 rows to 188); a 10 m square has 750 rows to 375
  // and 188. Heights are averaged, colours taken whole.
  for (int e : {1, 2, 3}) {
    SCOPED_TRACE("encoding " + std::to_string(e));
    gis::Request r;
    r.pairs = {{Convert("5339-45", "00,01,45,98,99", e).vrt}};
    r.encoding = Enc(e);
    r.geotiff = out / ("e" + std::to_string(e) + ".tif");
    r.terrainRgb = out / ("e" + std::to_string(e) + "-rgb.tif");
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    EXPECT_EQ(OverviewsAgainstGdals(r.geotiff, "AVERAGE"), std::vector<long>(3, 0));
    EXPECT_EQ(OverviewsAgainstGdals(r.terrainRgb, "NEAREST"), std::vector<long>(3, 0));
  }
  gis::Request r;
  r.grids = {TenMetreGrid("533945", [](double lat, double lon, long, long) {
    return static_cast<float>(std::fmod(lat * 7919 + lon * 104729, 900.0) - 20);
  })};
  r.encoding = Encoding::kFloatMetres;
  r.geotiff = out / "ten.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  EXPECT_EQ(OverviewsAgainstGdals(r.geotiff, "AVERAGE"), std::vector<long>(2, 0));
}

TEST_F(GisTest, TerrainRgbRoundsEachHeightToTheNearestTenth) {
  // The code of each height, worked out by hand from its text: 144.9f is
  // 144.899993..., which truncation would make 144.8; 144.95f, -3.45f and
  // 233.15f lie below the halves they are written as, and are rounded as
  // halves all the same, upwards; 1667721.5f is past where a single tells
  // its text, and is rounded as it is.
  struct Case {
    float metres;
    long code;  // -1: no data
  };
  const Case cases[] = {{144.90f, 101449},     {144.9f, 101449}, {144.94f, 101449},  {144.95f, 101450},
                        {144.96f, 101450},     {0.0f, 100000},   {-0.04f, 100000},   {-0.05f, 100000},
                        {-0.06f, 99999},       {-3.45f, 99966},  {-3.44f, 99966},    {-3.46f, 99965},
                        {-9999.0f, -1},        {-10000.0f, 0},   {8848.86f, 188489}, {3776.12f, 137761},
                        {-9998.99f, 10},       {0.05f, 100001},  {233.15f, 102332},  {233.14f, 102331},
                        {1667721.5f, 16777215}};
  constexpr long kCount = sizeof cases / sizeof cases[0];
  const mesh::Square s = *mesh::SquareOf("53394500");
  gis::Grid g;
  g.name = "one-row.xml";
  g.nominal = "1 m";
  g.columns = kCount;
  g.rows = 1;
  // Cells of 2" each way: a grid's cells are a whole number of 0.0001".
  const double cell = 2.0 / 3600;
  g.bounds = {s.north - cell, s.west, s.north, s.west + cell * kCount};
  for (const Case& c : cases) g.values.push_back(c.metres);
  gis::Request r;
  r.grids = {g};
  r.encoding = Encoding::kFloatMetres;
  r.terrainRgb = out / "cases.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  const Raster t = Read(r.terrainRgb);
  ASSERT_EQ(t.columns, kCount);
  for (long i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].metres);
    if (cases[i].code < 0) {
      EXPECT_EQ(t.cells[3][i], 0);
      continue;
    }
    EXPECT_EQ(t.cells[3][i], 255);
    EXPECT_EQ(t.cells[0][i], cases[i].code >> 16);
    EXPECT_EQ(t.cells[1][i], (cases[i].code >> 8) & 255);
    EXPECT_EQ(t.cells[2][i], cases[i].code & 255);
  }
  // 144.9 as R 1, G 140, B 73: -10000 + 101449 * 0.1.
  EXPECT_EQ(t.cells[0][0], 1);
  EXPECT_EQ(t.cells[1][0], 140);
  EXPECT_EQ(t.cells[2][0], 73);
}

TEST_F(GisTest, SixteenBitGridCellsRoundAsTheConverterDoes) {
  // The converter's edge values: 123.45 is the single 123.4499969...
  struct Case {
    float metres;
    int tenths, whole;
  };
  const Case cases[] = {{123.45f, 1234, 123}, {123.46f, 1235, 123}, {12.5f, 125, 13},         {13.5f, 135, 14},
                        {-0.5f, -5, 0},       {-1.25f, -12, -1},    {-9999.0f, -9999, -9999}, {3276.74f, 32767, 3277}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metres);
    EXPECT_EQ(SixteenBitCode(c.metres, Encoding::kDecimetres), c.tenths);
    EXPECT_EQ(SixteenBitCode(c.metres, Encoding::kMetres), c.whole);
  }
  EXPECT_FALSE(SixteenBitCode(3276.75f, Encoding::kDecimetres));
  EXPECT_FALSE(SixteenBitCode(-9999.5f, Encoding::kDecimetres));
  EXPECT_FALSE(SixteenBitCode(32767.5f, Encoding::kMetres));
}

TEST_F(GisTest, InMemoryGridMatchesTheBodyOfTheSameTiles) {
  // The same tiles' values given as a grid come out as the converter's body
  // in each 16-bit encoding.
  for (int e : {2, 3}) {
    SCOPED_TRACE("encoding " + std::to_string(e));
    const Converted& c = Convert("5339-45", "00,01,45,98,99", e);
    const mesh::Square s = *mesh::SquareOf("533945");
    gis::Grid g;
    g.name = "grid";
    g.nominal = "5 m";
    g.columns = 2250;
    g.rows = 1500;
    g.bounds = {s.south, s.west, s.north, s.east};
    for (int32_t cm : c.centimetres) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%d.%02d", cm < 0 ? "-" : "", std::abs(cm) / 100, std::abs(cm) % 100);
      g.values.push_back(std::strtof(text, nullptr));
    }
    gis::Request r;
    r.grids = {g};
    r.encoding = Enc(e);
    r.geotiff = out / ("grid" + std::to_string(e) + ".tif");
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    const Raster t = Read(r.geotiff);
    const std::vector<double> body = BodyCells(c.body, Enc(e));
    long differ = 0;
    for (size_t i = 0; i < body.size(); ++i) differ += body[i] != t.cells[0][i];
    EXPECT_EQ(differ, 0);
  }
}

TEST_F(GisTest, TenMetreGridsMergeByTheirEnvelopes) {
  // Each cell's value tells where it belongs: its row and column.
  auto where = [](float base) {
    return [base](double, double, long r, long c) { return base + static_cast<float>(r) + c / 2048.0f; };
  };
  gis::Request r;
  r.grids = {TenMetreGrid("533946", where(5000)), TenMetreGrid("533945", where(0))};
  r.encoding = Encoding::kFloatMetres;
  r.geotiff = out / "ten.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  const Raster t = Read(r.geotiff);
  ASSERT_EQ(t.columns, 2250);
  ASSERT_EQ(t.rows, 750);
  EXPECT_DOUBLE_EQ(t.transform[0], 139.625);
  EXPECT_DOUBLE_EQ(t.transform[3], 35.75);
  // The cell size comes from the envelope's edges, north minus south.
  EXPECT_NEAR(t.transform[1], 1.0 / 9000, 1e-15);
  EXPECT_NEAR(t.transform[5], -1.0 / 9000, 1e-15);
  EXPECT_EQ(t.layout, "COG");
  long wrong = 0;
  for (long y = 0; y < 750; ++y)
    for (long x = 0; x < 2250; ++x) {
      const float want = (x < 1125 ? 0 : 5000) + static_cast<float>(y) + (x % 1125) / 2048.0f;
      wrong += t.cells[0][y * 2250 + x] != want;
    }
  EXPECT_EQ(wrong, 0);
}

// The grid with its values moved to a temporary file, as a run's are.
gis::Grid Spilled(gis::Grid g, const fs::path& folder) {
  StatusOr<spill::Cells> c = spill::Write(folder, g.values.data(), static_cast<long>(g.values.size()), sizeof(float));
  EXPECT_TRUE(c.ok()) << c.why();
  if (c.ok()) g.spilled = std::make_shared<const spill::Cells>(std::move(*c));
  g.values.clear();
  return g;
}

// Grids spilled to a file give the cells the same grids in memory give,
// in every encoding, and are refused alike.
TEST_F(GisTest, SpilledGridsWriteWhatGridsInMemoryWrite) {
  auto where = [](double, double, long r, long c) { return 100 + static_cast<float>(r) + c / 20.0f; };
  const gis::Grid a = TenMetreGrid("533946", where), b = TenMetreGrid("533945", where);
  for (const int e : {1, 2, 3}) {
    SCOPED_TRACE(e);
    gis::Request held;
    held.grids = {a, b};
    held.encoding = Enc(e);
    held.geotiff = out / ("held" + std::to_string(e) + ".tif");
    gis::Request spilled = held;
    spilled.grids = {Spilled(a, out), Spilled(b, out)};
    spilled.geotiff = out / ("spilled" + std::to_string(e) + ".tif");
    for (const gis::Request* r : {&held, &spilled}) {
      const gis::Result res = gis::Write(*r);
      ASSERT_TRUE(res.status.ok()) << res.status.why;
    }
    const Raster h = Read(held.geotiff), s = Read(spilled.geotiff);
    EXPECT_EQ(s.columns, 2250);
    EXPECT_EQ(s.type, h.type);
    EXPECT_TRUE(s.cells == h.cells);
  }
  gis::Grid tall = a;
  tall.values[1125 * 700 + 3] = 3276.75f;
  gis::Request r;
  r.grids = {Spilled(tall, out)};
  r.encoding = Enc(2);
  r.geotiff = out / "tall.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_FALSE(res.status.ok());
  EXPECT_NE(res.status.why.find("3276.75 m (row 701, column 4)"), std::string::npos) << res.status.why;
}

// Heights of a plane over mesh 5339-45, so that any interpolation of it is
// the plane again; a block of no-data in it.
double Plane(double lat, double lon) { return 100 + 2000 * (lat - 35.6667) + 1000 * (lon - 139.625); }
// The upper bounds are outside the hole, which is 120 rows by 140 columns.
bool InHole(long r, long c) { return r >= 300 && r < 420 && c >= 500 && c < 640; }

TEST_F(GisTest, ReprojectedOutputsHoldThePlaneAtKnownPoints) {
  // GDAL's warper places cells by an approximate transform, off by up to
  // an eighth of a cell; on this plane (0.1 to 0.2 m a cell) that is a few
  // centimetres.
  constexpr double kOffBy = 0.2, kSlack = 0.05;
  const gis::Grid g = TenMetreGrid("533945", [](double lat, double lon, long r, long c) {
    return InHole(r, c) ? -9999.0f : static_cast<float>(Plane(lat, lon));
  });
  const mesh::Square s = *mesh::SquareOf("533945");
  const double cell = (s.east - s.west) / 1125, rowCell = (s.north - s.south) / 750;
  for (gis::Resampling how : {gis::Resampling::kNearest, gis::Resampling::kBilinear, gis::Resampling::kCubic}) {
    SCOPED_TRACE(static_cast<int>(how));
    gis::Request r;
    r.grids = {g};
    r.encoding = Encoding::kFloatMetres;
    r.crs = 6677;  // JGD2011 / Japan Plane Rectangular CS IX, metres
    r.resampling = how;
    r.geotiff = out / "plane.tif";
    r.terrainRgb = out / "plane-rgb.tif";
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    const Raster t = Read(r.geotiff);
    const Raster rgb = Read(r.terrainRgb);
    EXPECT_EQ(t.authority, "6677");
    EXPECT_EQ(rgb.authority, "6677");
    EXPECT_EQ(t.layout, "COG");
    EXPECT_EQ(t.noData, -9999);
    ASSERT_EQ(rgb.columns, t.columns);
    ASSERT_EQ(rgb.rows, t.rows);
    OGRSpatialReferenceH from = OSRNewSpatialReference(nullptr), to = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(from, 6677);
    OSRImportFromEPSG(to, 6668);
    OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH back = OCTNewCoordinateTransformation(from, to);
    long checked = 0, holes = 0, far = 0, leaks = 0, colours = 0;
    const double lowest = Plane(s.south, s.west) - 1, highest = Plane(s.north, s.east) + 1;
    for (int y = 0; y < t.rows; ++y) {
      for (int x = 0; x < t.columns; ++x) {
        const double v = t.cells[0][static_cast<size_t>(y) * t.columns + x];
        // Every cell decodes as its height's colour, or is hidden.
        const size_t i = static_cast<size_t>(y) * t.columns + x;
        if (v == -9999) {
          colours += rgb.cells[3][i] != 0;
        } else {
          const double code = rgb.cells[0][i] * 65536 + rgb.cells[1][i] * 256 + rgb.cells[2][i];
          colours += rgb.cells[3][i] != 255 || code != TerrainTenths(v) + 100000;
          leaks += v < lowest || v > highest;
        }
        if (x % 37 || y % 29) continue;
        double px = t.transform[0] + (x + 0.5) * t.transform[1], py = t.transform[3] + (y + 0.5) * t.transform[5];
        ASSERT_TRUE(OCTTransform(back, 1, &px, &py, nullptr));
        const double col = (px - s.west) / cell, row = (s.north - py) / rowCell;
        if (col < 3 || row < 3 || col > 1122 || row > 747) continue;  // the square's edge
        const long ci = static_cast<long>(col), ri = static_cast<long>(row);
        // Near the hole's edge the kernels reach into it.
        const bool nearHole =
            InHole(ri - 2, ci - 2) || InHole(ri + 2, ci + 2) || InHole(ri - 2, ci + 2) || InHole(ri + 2, ci - 2);
        if (InHole(ri, ci)) {
          ++holes;
          far += v != -9999;
          continue;
        }
        if (nearHole) continue;
        ++checked;
        if (how == gis::Resampling::kNearest) {
          // The cell the point falls in, unless it is that close to its edge.
          if (std::fabs(col - std::nearbyint(col)) < kOffBy || std::fabs(row - std::nearbyint(row)) < kOffBy) continue;
          const double lat = s.north - (ri + 0.5) * rowCell, lon = s.west + (ci + 0.5) * cell;
          far += v != static_cast<float>(Plane(lat, lon));
        } else {
          far += std::fabs(v - Plane(py, px)) > kSlack;
        }
      }
    }
    OCTDestroyCoordinateTransformation(back);
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
    EXPECT_GT(checked, 400);
    EXPECT_GT(holes, 5);
    EXPECT_EQ(far, 0);
    EXPECT_EQ(leaks, 0);
    EXPECT_EQ(colours, 0);
  }
}

TEST_F(GisTest, ReprojectedTenCentimetreCellsKeepTheirScale) {
  const Converted& c = Convert("5339-45", "00,01,45,98,99", 2);
  gis::Request r;
  r.pairs = {{c.vrt}};
  r.encoding = Encoding::kDecimetres;
  r.crs = 3857;
  r.inMemoryBytes = 0;  // a large merge streams through the warper
  r.geotiff = out / "mercator.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  const Raster t = Read(r.geotiff);
  EXPECT_EQ(t.authority, "3857");
  EXPECT_EQ(t.type, "Int16");
  EXPECT_EQ(t.scale, 0.1);
  EXPECT_EQ(t.unit, "m");
  EXPECT_EQ(t.noData, -9999);
  EXPECT_EQ(t.layout, "COG");
  // No cell below the body's lowest: no-data does not leak into heights.
  double lowest = 1e9;
  for (double v : BodyCells(c.body, Enc(2)))
    if (v != -9999) lowest = std::min(lowest, v);
  long leaks = 0, valid = 0;
  for (double v : t.cells[0])
    if (v != -9999) {
      ++valid;
      leaks += v < lowest;
    }
  EXPECT_GT(valid, 0);
  EXPECT_EQ(leaks, 0);
}

// The refusals: each leaves no output and no temporary behind.
TEST_F(GisTest, RefusesWhatCannotBeOneRaster) {
  const Converted& c5 = Convert("5339-45", "00,01,45,98,99", 1);
  const Converted& c46 = Convert("5339-46", "00,09,90", 1);
  // A copy of the pair whose header puts it half a degree away, and one
  // that no mesh code names.
  const fs::path moved = out / "moved" / "533945_H.bil";
  const fs::path unnamed = out / "unnamed" / "ground_H.bil";
  for (const fs::path& p : {moved, unnamed}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(c5.body, p);
  }
  std::string h = Bytes(fs::path(c5.body).replace_extension(".hdr"));
  std::ofstream(fs::path(unnamed).replace_extension(".hdr"), std::ios::binary) << h;
  h.replace(h.find("ulymap"), 18, "ulymap 36.24997223");
  std::ofstream(fs::path(moved).replace_extension(".hdr"), std::ios::binary) << h;
  const fs::path movedVrt = WriteVrt(moved, Encoding::kFloatMetres);
  const fs::path unnamedVrt = WriteVrt(unnamed, Encoding::kFloatMetres);
  fs::create_directories(out / "jgd2000");
  const fs::path jgd2000 =
      WriteVrt(c46.body, Encoding::kFloatMetres, out / "jgd2000" / c46.vrt.filename(), "EPSG:4612");
  // VRTs edited after they were written: cells of no encoding's scale, and
  // no coordinate system.
  const auto edited = [&](const std::string& folder, const std::string& from, const std::string& to) {
    fs::create_directories(out / folder);
    const fs::path v = WriteVrt(c5.body, Encoding::kFloatMetres, out / folder / c5.vrt.filename());
    std::string text = Bytes(v);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    std::ofstream(v, std::ios::binary) << text;
    return v;
  };
  const fs::path scaled = edited("scaled", "<UnitType>m</UnitType>", "<UnitType>m</UnitType><Scale>0.5</Scale>");
  const fs::path unplaced = edited("unplaced", "EPSG:6668", "");
  const gis::Grid ten = TenMetreGrid("533946", [](double, double, long, long) { return 10.0f; });
  gis::Grid offCells = TenMetreGrid("533947", [](double, double, long, long) { return 10.0f; });
  offCells.name = "shifted.xml";
  const double half = (offCells.bounds.east - offCells.bounds.west) / 1125 / 2;
  offCells.bounds.west += half;
  offCells.bounds.east += half;
  gis::Grid tall = TenMetreGrid("533946", [](double, double, long, long) { return 3276.75f; });
  gis::Grid deep = TenMetreGrid("533946", [](double, double, long, long) { return -10000.5f; });
  gis::Grid short_ = ten;
  short_.values.pop_back();
  gis::Grid inside = ten;
  std::swap(inside.bounds.west, inside.bounds.east);
  // Ground on both sides of 180 degrees, which a world map in metres puts
  // at its two ends.
  gis::Grid across = ten;
  across.bounds.west = 180 - 0.0625;
  across.bounds.east = 180 + 0.0625;

  struct Case {
    const char* what;
    gis::Request request;
    std::vector<std::string> said;
  };
  auto req = [&](std::vector<gis::Pair> pairs, std::vector<gis::Grid> grids, int e = 1, int crs = 0) {
    gis::Request r;
    r.pairs = std::move(pairs);
    r.grids = std::move(grids);
    r.encoding = Enc(e);
    r.crs = crs;
    r.geotiff = out / "refused.tif";
    r.terrainRgb = out / "refused-rgb.tif";
    return r;
  };
  std::vector<Case> cases = {
      {"5 m and 10 m", req({{c5.vrt}}, {ten}),
       {"two resolutions", "533945_H.bil", "5 m", ten.name, "10 m", "give --crs EPSG:N to merge them at the finer"}},
      {"two coordinate systems",
       req({{c5.vrt}, {jgd2000}}, {}),
       {"two coordinate systems", "533945_H.bil", "EPSG:6668", "533946_H.bil", "EPSG:4612",
        "give --crs EPSG:N to reproject every input to one"}},
      {"one mesh twice", req({{c5.vrt}, {c5.vrt}}, {}), {"cover the same cells"}},
      // Reprojected, each resolution is still placed on its own cells first.
      {"one mesh twice beside a 10 m grid", req({{c5.vrt}, {c5.vrt}}, {ten}, 1, 6677), {"cover the same cells"}},
      {"a grid off the cells", req({}, {ten, offCells}), {"shifted.xml", "does not lie on the cells"}},
      {"a header of another square", req({{movedVrt}}, {}), {"does not place it on mesh 533945"}},
      {"a body no mesh code names", req({{unnamedVrt}}, {}), {"ground_H.bil", "mesh code"}},
      {"32-bit cells as encoding 2", req({{c5.vrt}}, {}, 2), {"533945_H.bil", "cells of encoding 1", "encoding 2"}},
      {"cells of no encoding", req({{scaled}}, {}), {"533945_H.bil", "none of the converter's cells"}},
      {"a VRT of no coordinate system", req({{unplaced}}, {}), {"533945_H.bil", "no EPSG coordinate system"}},
      {"a missing VRT", req({{out / "533945_H.vrt"}}, {}), {"cannot read", "533945_H.vrt"}},
      {"too few values", req({}, {short_}), {"843749 values", "1125 by 750"}},
      {"an envelope inside out", req({}, {inside}), {ten.name, "no cells to place"}},
      {"too tall for 10 cm cells", req({}, {tall}, 2), {"3276.75", "16-bit"}},
      {"too deep for Terrain-RGB", req({}, {deep}), {"Terrain-RGB", "-10000.5"}},
      {"no input", req({}, {}), {"no raster to merge"}},
      {"an unknown coordinate system", req({{c5.vrt}}, {}, 1, 999999), {"EPSG:999999"}},
      {"a geocentric system", req({{c5.vrt}}, {}, 1, 4978), {"EPSG:4978", "not a 2D horizontal", "geocentric"}},
      {"a vertical system", req({{c5.vrt}}, {}, 1, 5773), {"EPSG:5773", "not a 2D horizontal", "vertical"}},
      {"a system with heights", req({{c5.vrt}}, {}, 1, 6697), {"EPSG:6697", "not a 2D horizontal", "compound"}},
      {"a 3D geographic system", req({{c5.vrt}}, {}, 1, 6667), {"EPSG:6667", "not a 2D horizontal", "3D"}},
      {"ground across the antimeridian", req({}, {across}, 1, 3857), {"EPSG:3857", "does not keep its place", "wrap"}},
      {"no encoding", req({{c5.vrt}}, {}, 0), {"encoding"}},
  };
  gis::Request none = req({{c5.vrt}}, {});
  none.geotiff.clear();
  none.terrainRgb.clear();
  cases.push_back({"no output", none, {"no output"}});
  gis::Request same = req({{c5.vrt}}, {});
  same.terrainRgb = same.geotiff;
  cases.push_back({"both outputs one file", same, {"one file"}});
  const std::vector<std::string> before = Names(out);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const gis::Result res = gis::Write(k.request);
    ASSERT_FALSE(res.status.ok());
    for (const std::string& s : k.said) EXPECT_NE(res.status.why.find(s), std::string::npos) << res.status.why;
    EXPECT_TRUE(res.written.empty());
    EXPECT_EQ(Names(out), before);
    // Work done ahead refuses the same, and leaves nothing either.
    const gis::Result staged = gis::Write(k.request, gis::Stage(k.request));
    EXPECT_FALSE(staged.status.ok());
    EXPECT_EQ(staged.status.why, res.status.why);
    EXPECT_EQ(Names(out), before);
  }
}

struct Calls {
  std::vector<double> seen;
  // Progress ends at 1.0, so the starting value of 2 is never reached and the writing is not
  // stopped.
  double stopAt = 2;
};

// A GDAL progress callback: returning FALSE asks for the work to stop. The value is noted before
// it is compared, so the one that stops the work is in the list too.
int Record(double done, const char*, void* data) {
  auto* c = static_cast<Calls*>(data);
  c->seen.push_back(done);
  return done < c->stopAt ? TRUE : FALSE;
}

TEST_F(GisTest, ProgressRunsToTheEndAndCanStopTheWriting) {
  const Converted& c = Convert("5339-45", "00,01,45,98,99", 2);
  Calls calls;
  gis::Request r;
  r.pairs = {{c.vrt}};
  r.encoding = Encoding::kDecimetres;
  r.geotiff = out / "a.tif";
  r.terrainRgb = out / "b.tif";
  r.progress = Record;
  r.progressData = &calls;
  gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  ASSERT_GT(calls.seen.size(), 4u);
  EXPECT_TRUE(std::is_sorted(calls.seen.begin(), calls.seen.end()));
  EXPECT_EQ(calls.seen.back(), 1.0);
  EXPECT_GT(std::count_if(calls.seen.begin(), calls.seen.end(), [](double d) { return d > 0 && d < 1; }), 2);
  // The second output's part begins where the first's ended: no stretch of
  // the bar is skipped.
  double widest = 0;
  for (size_t i = 1; i < calls.seen.size(); ++i) widest = std::max(widest, calls.seen[i] - calls.seen[i - 1]);
  EXPECT_LT(widest, 0.3);

  // Stopped half way: neither output is replaced, nothing is left behind.
  const std::string first = Bytes(r.geotiff);
  Calls stop;
  stop.stopAt = 0.5;
  r.progressData = &stop;
  r.encoding = Encoding::kDecimetres;
  r.crs = 3857;
  res = gis::Write(r);
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(Bytes(r.geotiff), first);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"a.tif", "b.tif"}));
}

// A reprojection too large to hold streams, warped once into a temporary
// raster beside the outputs: the outputs are those made in memory, and the
// temporary goes with the writing, whole or stopped.
TEST_F(GisTest, StreamedReprojectionWritesWhatHeldWrites) {
  const Converted& c = Convert("5339-45", "00,01,45,98,99", 2);
  gis::Request r;
  r.pairs = {{c.vrt}};
  r.encoding = Encoding::kDecimetres;
  r.crs = 6677;
  std::vector<Raster> held;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "held");
    const fs::path dir = out / (streamed ? "streamed" : "held");
    fs::create_directories(dir);
    r.inMemoryBytes = streamed ? 0 : gis::Request{}.inMemoryBytes;
    r.geotiff = dir / "heights.tif";
    r.terrainRgb = dir / "rgb.tif";
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"heights.tif", "rgb.tif"}));
    const Raster heights = Read(r.geotiff), rgb = Read(r.terrainRgb);
    if (!streamed) {
      held = {heights, rgb};
      continue;
    }
    EXPECT_EQ(heights.authority, "6677");
    EXPECT_EQ(heights.type, "Int16");
    EXPECT_EQ(heights.scale, 0.1);
    EXPECT_EQ(heights.unit, "m");
    EXPECT_TRUE(heights.hasNoData);
    EXPECT_EQ(heights.noData, -9999);
    EXPECT_EQ(heights.overviews, held[0].overviews);
    EXPECT_EQ(heights.cells, held[0].cells);
    EXPECT_EQ(rgb.cells, held[1].cells);
  }
  // Stopped while the warp is written: nothing replaced, nothing left.
  const std::string before = Bytes(r.geotiff);
  Calls stop;
  stop.stopAt = 0.01;
  r.progress = Record;
  r.progressData = &stop;
  const gis::Result res = gis::Write(r);
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(Bytes(r.geotiff), before);
  EXPECT_EQ(Names(out / "streamed"), (std::vector<std::string>{"heights.tif", "rgb.tif"}));
}

// The outputs written with work staged ahead are those written without:
// the work is taken up when it is the start of the request's, dropped
// when it is not.
TEST_F(GisTest, StagedWorkWritesWhatWriteAloneWrites) {
  const Converted& west = Convert("5339-45", "00,01,45,98,99", 2);
  const Converted& east = Convert("5339-46", "00,09,90", 2);
  struct Case {
    const char* what;
    std::vector<gis::Pair> staged, written;
    int stagedEncoding, crs;
    bool terrainRgb;
  };
  const std::vector<Case> cases = {
      {"the same request", {{west.vrt}}, {{west.vrt}}, 2, 0, false},
      {"the same, reprojected, with Terrain-RGB", {{west.vrt}}, {{west.vrt}}, 2, 6677, true},
      {"a mesh staged that is not written", {{west.vrt}, {east.vrt}}, {{west.vrt}}, 2, 0, false},
      {"a mesh written that was not staged", {{west.vrt}}, {{west.vrt}, {east.vrt}}, 2, 0, true},
      {"the meshes in another order", {{east.vrt}, {west.vrt}}, {{west.vrt}, {east.vrt}}, 2, 0, false},
      {"another encoding", {{west.vrt}}, {{west.vrt}}, 3, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gis::Request r;
    r.pairs = k.written;
    r.encoding = Encoding::kDecimetres;
    r.crs = k.crs;
    r.geotiff = out / "heights.tif";
    if (k.terrainRgb) r.terrainRgb = out / "rgb.tif";
    ASSERT_TRUE(gis::Write(r).status.ok());
    const std::string plain = Bytes(r.geotiff), plainRgb = k.terrainRgb ? Bytes(r.terrainRgb) : "";
    fs::remove(r.geotiff);
    gis::Request ahead = r;
    ahead.pairs = k.staged;
    ahead.encoding = Enc(k.stagedEncoding);
    gis::StagedWork staged = gis::Stage(ahead);
    const gis::Result res = gis::Write(r, std::move(staged));
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    // Compared whole, not shown: they are megabytes.
    EXPECT_TRUE(Bytes(r.geotiff) == plain) << "the GeoTIFF differs";
    if (k.terrainRgb) {
      EXPECT_TRUE(Bytes(r.terrainRgb) == plainRgb) << "the Terrain-RGB differs";
    }
  }

  // Taken up, the staged work is what the GeoTIFF is made from: the body
  // may be gone by then.
  gis::Request r;
  r.pairs = {{west.vrt}};
  r.encoding = Encoding::kDecimetres;
  r.geotiff = out / "heights.tif";
  ASSERT_TRUE(gis::Write(r).status.ok());
  const std::string plain = Bytes(r.geotiff);
  gis::StagedWork staged = gis::Stage(r);
  ASSERT_TRUE(staged);
  const fs::path away = out / "away.bil";
  fs::rename(west.body, away);
  const gis::Result res = gis::Write(r, std::move(staged));
  const gis::Result without = gis::Write(r);
  fs::rename(away, west.body);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  EXPECT_TRUE(Bytes(r.geotiff) == plain) << "the GeoTIFF differs";
  EXPECT_FALSE(without.status.ok());

  // A stop asked for while the work is staged still stops the writing.
  Calls stop;
  stop.stopAt = 0;
  r.progress = Record;
  r.progressData = &stop;
  fs::remove(r.geotiff);
  const std::vector<std::string> before = Names(out);
  const gis::Result stopped = gis::Write(r, gis::Stage(r));
  EXPECT_FALSE(stopped.status.ok());
  EXPECT_EQ(Names(out), before);
}

// A batch's writer told ahead of the pairs its meshes will likely give
// writes only the meshes that end good, foreseen or not.
TEST_F(GisTest, BatchWriterWritesTheMeshesThatEndedGood) {
  const Converted& west = Convert("5339-45", "00,01,45,98,99", 1);
  const Converted& east = Convert("5339-46", "00,09,90", 1);
  struct Case {
    const char* what;
    bool foreseen;
    batch::State lastEnds;
    int columns;
    const char* line;
  };
  const Case cases[] = {
      {"foreseen, ended good", true, batch::State::kConverted, 4500, "(2 meshes)"},
      {"foreseen, failed at its record", true, batch::State::kFailed, 2250, "(1 mesh)"},
      {"not foreseen", false, batch::State::kConverted, 4500, "(2 meshes)"},
  };
  batch::GisOutputs asked;
  asked.geotiff = out / "batch.tif";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<batch::Mesh> meshes(2);
    meshes[0].state = batch::State::kConverted;
    meshes[0].outputs.vrt = west.vrt;
    meshes[1].state = batch::State::kRunning;
    batch::GisWriter writer;
    batch::StartGis(writer, asked, {crs::kJgd2011});
    if (k.foreseen) batch::Foresee(writer, Encoding::kFloatMetres, meshes, meshes[1], east.vrt);
    meshes[1].state = k.lastEnds;
    if (k.lastEnds == batch::State::kConverted) meshes[1].outputs.vrt = east.vrt;
    const batch::GisResult g = batch::FinishGis(writer, asked, {Encoding::kFloatMetres, &meshes, {}});
    ASSERT_TRUE(g.ok && g.lines.size() == 1) << ::testing::PrintToString(g.lines);
    EXPECT_NE(g.lines[0].find(k.line), std::string::npos) << g.lines[0];
    const Raster t = Read(asked.geotiff);
    EXPECT_EQ(t.columns, k.columns);
    EXPECT_DOUBLE_EQ(t.transform[0], 139.625);
  }

  // A writer left without work after it was told ahead ends with the batch.
  std::vector<batch::Mesh> meshes(1);
  meshes[0].state = batch::State::kRunning;
  fs::remove(asked.geotiff);
  {
    batch::GisWriter writer;
    batch::StartGis(writer, asked, {crs::kJgd2011});
    batch::Foresee(writer, Encoding::kFloatMetres, meshes, meshes[0], west.vrt);
  }
  EXPECT_FALSE(fs::exists(asked.geotiff));
}

// The mosaic VRT is the merge Write makes: read through GDAL, its cells,
// place, system and tags are the GeoTIFF's of the same pairs, in each
// encoding, and its sources are named from its folder. A mesh in two
// folders shows the one named last; a refusal leaves the target as it was.
TEST_F(GisTest, MosaicIsTheMergeTheGeoTiffHolds) {
  for (const int e : {1, 2, 3}) {
    SCOPED_TRACE("encoding " + std::to_string(e));
    const Converted& west = Convert("5339-45", "00,01,45,98,99", e);
    const Converted& east = Convert("5339-46", "00,09,90", e);
    const Converted& north = Convert("5339-55", "00,99", e);
    gis::Request r;
    r.pairs = {{east.vrt}, {north.vrt}, {west.vrt}};
    r.encoding = Enc(e);
    r.geotiff = out / ("e" + std::to_string(e) + ".tif");
    const gis::Result res = gis::Write(r);
    ASSERT_TRUE(res.status.ok()) << res.status.why;
    const fs::path mosaic = out / "maps" / ("e" + std::to_string(e) + ".vrt");
    fs::create_directories(mosaic.parent_path());
    const Status written = gis::WriteMosaic(mosaic, r.pairs);
    ASSERT_TRUE(written.ok()) << written.why;
    const Raster m = Read(mosaic), t = Read(r.geotiff);
    EXPECT_EQ(m.columns, 4500);
    EXPECT_EQ(m.rows, 3000);
    EXPECT_EQ(m.columns, t.columns);
    EXPECT_EQ(m.rows, t.rows);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.transform[i], t.transform[i]) << "transform " << i;
    EXPECT_EQ(m.authority, "6668");
    EXPECT_EQ(m.type, t.type);
    EXPECT_EQ(m.scale, e == 2 ? 0.1 : 1.0);
    EXPECT_EQ(m.offset, 0);
    EXPECT_EQ(m.unit, "m");
    EXPECT_TRUE(m.hasNoData);
    EXPECT_EQ(m.noData, -9999);
    // Compared whole, not shown: they are millions.
    EXPECT_TRUE(m.cells[0] == t.cells[0]) << "the cells differ";
    const std::string text = Bytes(mosaic);
    EXPECT_EQ(text.find(SuiteDir().string()), std::string::npos) << text;
    EXPECT_NE(text.find("relativeToVRT=\"1\">../../" + east.vrt.parent_path().filename().string() + "/533946_H.vrt<"),
              std::string::npos)
        << text;
  }

  const Converted& first = Convert("5339-45", "00,01,45,98,99", 1);
  const Converted& again = Convert("5339-45", "10,11", 1);
  const fs::path twice = out / "twice.vrt";
  ASSERT_TRUE(gis::WriteMosaic(twice, {{first.vrt}, {again.vrt}}).ok());
  EXPECT_TRUE(Read(twice).cells[0] == BodyCells(again.body, Encoding::kFloatMetres)) << "not the one named last";

  const fs::path kept = out / "kept.vrt";
  std::ofstream(kept) << "as it was";
  const Converted& tenths = Convert("5339-46", "00,09,90", 2);
  struct Case {
    const char* what;
    std::vector<gis::Pair> pairs;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"two encodings", {{first.vrt}, {tenths.vrt}}, {"533945_H.bil", "encoding 1", "533946_H.bil", "encoding 2"}},
      {"no mesh", {}, {"no raster to merge"}},
      {"a missing VRT", {{out / "533945_H.vrt"}}, {"cannot read", "533945_H.vrt"}},
  };
  const std::vector<std::string> before = Names(out);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Status written = gis::WriteMosaic(kept, k.pairs);
    ASSERT_FALSE(written.ok());
    for (const std::string& s : k.said) EXPECT_NE(written.why.find(s), std::string::npos) << written.why;
    EXPECT_EQ(Bytes(kept), "as it was");
    EXPECT_EQ(Names(out), before);
  }
}

TEST_F(GisTest, OutputsReplaceTheTargetAndNeverWriteThroughALink) {
  const Converted& c = Convert("5339-45", "00,01,45,98,99", 3);
  const fs::path elsewhere = out / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep me";
  fs::create_symlink(elsewhere, out / "link.tif");
  std::ofstream(out / "old.tif") << "old";
  gis::Request r;
  r.pairs = {{c.vrt}};
  r.encoding = Encoding::kMetres;
  r.geotiff = out / "link.tif";
  r.terrainRgb = out / "old.tif";
  const gis::Result res = gis::Write(r);
  ASSERT_TRUE(res.status.ok()) << res.status.why;
  EXPECT_EQ(Bytes(elsewhere), "keep me");
  EXPECT_FALSE(fs::is_symlink(out / "link.tif"));
  EXPECT_EQ(Read(out / "link.tif").layout, "COG");
  EXPECT_EQ(Read(out / "old.tif").bands, 4);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"elsewhere.txt", "link.tif", "old.tif"}));
}

TEST(GisOptions, ParsesCoordinateSystemsAndResampling) {
  EXPECT_EQ(gis::ParseCrs("EPSG:6677"), 6677);
  EXPECT_EQ(gis::ParseCrs("epsg:3857"), 3857);
  // The number must be positive, made of digits only and shorter than seven digits, and the EPSG
  // prefix is required, though in either case. Names of resampling methods, in contrast, are
  // matched with their case.
  for (const char* bad : {"", "EPSG:", "EPSG:0", "EPSG:12a", "6677", "EPSG:-1", "EPSG:1234567", "ESRI:102100"})
    EXPECT_FALSE(gis::ParseCrs(bad)) << bad;
  EXPECT_EQ(gis::ParseResampling("nearest"), gis::Resampling::kNearest);
  EXPECT_EQ(gis::ParseResampling("bilinear"), gis::Resampling::kBilinear);
  EXPECT_EQ(gis::ParseResampling("cubic"), gis::Resampling::kCubic);
  EXPECT_FALSE(gis::ParseResampling("Cubic"));
  EXPECT_FALSE(gis::ParseResampling("average"));
}

// A 1 m block of 1000 x 1000 cells of 0.04" x 0.03", its corner `east` and
// `south` cells from 139 E 36 N, its envelope written to nine decimals as
// published and its cell size worked out from that, as a grid's is.
gis::Block OneMetre(const std::string& name, double east, double south) {
  const auto published = [](double degrees) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9f", degrees);
    return std::strtod(text, nullptr);
  };
  const double x = 0.04 / 3600, y = 0.03 / 3600;
  const double west = published(139 + east * x), eastEdge = published(139 + (east + 1000) * x);
  const double north = published(36 - south * y), southEdge = published(36 - (south + 1000) * y);
  return gis::Block{
      name, "1 m", crs::kJgd2011, 1000, 1000, west, north, (eastEdge - west) / 1000, (north - southEdge) / 1000};
}

TEST(GisPlace, BlocksFarApartLandOnTheirCellsExactly) {
  struct Case {
    double east, south;  // of the second block, in cells; whole when it is on the first one's cells
  };
  for (const Case k : {Case{20000, 0}, Case{0, 20000}, Case{200000, 200000}, Case{1000000, 3}, Case{7, 1000000},
                       Case{1000000, 1000000}}) {
    SCOPED_TRACE(std::to_string(k.east) + " " + std::to_string(k.south));
    const StatusOr<gis::Placement> p = gis::Place({OneMetre("a", 0, 0), OneMetre("b", k.east, k.south)});
    ASSERT_TRUE(p.ok()) << p.why();
    EXPECT_EQ(p->column, (std::vector<long>{0, static_cast<long>(k.east)}));
    EXPECT_EQ(p->row, (std::vector<long>{0, static_cast<long>(k.south)}));
    EXPECT_EQ(p->columns, static_cast<long>(k.east) + 1000);
    EXPECT_EQ(p->rows, static_cast<long>(k.south) + 1000);
    // The cells are their whole 0.0001" steps, not the envelope's decimals.
    EXPECT_EQ(p->transform[1], 400 / 36e6);
    EXPECT_EQ(p->transform[5], -300 / 36e6);
  }
  // Off by a step (a 400th of a cell) or by half a cell, near or far.
  for (const Case k : {Case{20000.0025, 0}, Case{0, 1000000.5}, Case{1000000.0025, 0}, Case{0.5, 0}}) {
    SCOPED_TRACE(std::to_string(k.east) + " " + std::to_string(k.south));
    const StatusOr<gis::Placement> p = gis::Place({OneMetre("a", 0, 0), OneMetre("b", k.east, k.south)});
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.why().find("b does not lie on the cells of a"), std::string::npos) << p.why();
  }
}

// What a refusal names tells the blocks apart: two resolutions that differ
// by one 0.0001" step read differently, and a first block off the cells of
// one further west is named against that one, not against itself.
TEST(GisPlace, RefusalsNameWhatDiffers) {
  const gis::Block a{"a", "", crs::kJgd2011, 10, 10, 139, 36, 12.3451 / 3600, 12.3451 / 3600};
  gis::Block b = a;
  b.name = "b";
  b.west += 20 * a.xdim;
  b.xdim = 12.3452 / 3600;
  EXPECT_EQ(gis::Place({a, b}).why(),
            "cannot merge two resolutions into one output: a has 12.3451\" x 12.3451\" cells, "
            "b 12.3452\" x 12.3451\" cells; give --crs EPSG:N to merge them at the finer one, or write one output "
            "per resolution");
  EXPECT_EQ(gis::Place({OneMetre("a", 1000.5, 0), OneMetre("b", 0, 0)}).why(),
            "a does not lie on the cells of b (its corner is off by part of a cell)");
}

// The refusals in the user's language, their fragments (a resolution, the
// raster that would be too large) looked up where they are put in.
TEST(GisWords, RefusalsInJapanese) {
  const InJapanese ja;
  gis::Block ten = OneMetre("b", 2000, 0);
  ten.nominal = "10 m";
  ten.xdim *= 10;
  ten.ydim *= 10;
  EXPECT_EQ(gis::Place({OneMetre("a", 0, 0), ten}).why(),
            "二つの解像度を一つの出力にまとめられません。a は 1 m のセル（0.04\" × 0.03\"）、"
            "b は 10 m のセル（0.4\" × 0.3\"）です。--crs EPSG:N を指定して細かいほうの解像度でまとめるか、"
            "解像度ごとに別の出力にしてください");
  gis::Request r;
  r.grids = {TenMetreGrid("533946", [](double, double, long, long) { return 10.0f; })};
  r.encoding = Encoding::kFloatMetres;
  r.geotiff = fs::temp_directory_path() / "velmora-gis-never-written.tif";
  r.maxCells = 1000;
  const gis::Result res = gis::Write(r);
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(
      res.status.why,
      "まとめたラスターは 1125 × 750 = 843750 セルになり、一つの出力に許される 1000 セルを超えます（--max-cells）");
  EXPECT_FALSE(fs::exists(r.geotiff));
}

TEST(MeshSquare, CodesNameTheirGround) {
  const mesh::Square a = *mesh::SquareOf("533945");
  EXPECT_DOUBLE_EQ(a.south, 53 / 1.5 + 4 / 12.0);
  EXPECT_DOUBLE_EQ(a.north, 35.75);
  EXPECT_DOUBLE_EQ(a.west, 139.625);
  EXPECT_DOUBLE_EQ(a.east, 139.75);
  const mesh::Square b = *mesh::SquareOf("53394523");
  EXPECT_DOUBLE_EQ(b.south, a.south + 2 / 120.0);
  EXPECT_DOUBLE_EQ(b.west, 139.625 + 3 / 80.0);
  EXPECT_EQ(b.height, 1 / 120.0);
  EXPECT_EQ(b.width, 1 / 80.0);
  EXPECT_NEAR(b.north - b.south, b.height, 1e-12);
  EXPECT_EQ(a.height, 1 / 12.0);
  EXPECT_EQ(a.width, 0.125);
  // Neighbours share their edge exactly.
  EXPECT_EQ(mesh::SquareOf("533945")->east, mesh::SquareOf("533946")->west);
  EXPECT_EQ(mesh::SquareOf("533945")->north, mesh::SquareOf("533955")->south);
  EXPECT_DOUBLE_EQ(mesh::SquareOf("5339")->east - mesh::SquareOf("5339")->west, 1);
  // The last first-level column ends on 180 degrees; the codes past it
  // name no ground, whatever their latitude digits.
  EXPECT_EQ(mesh::SquareOf("00797779")->east, 180);
  EXPECT_EQ(mesh::SquareOf("9979")->north, 200 / 3.0);
  for (const char* bad :
       {"53394", "533985", "533948", "5339452", "53a945", "", "5339452x", "4880", "4899", "9999", "488000", "00800000"})
    EXPECT_FALSE(mesh::SquareOf(bad)) << bad;
}

}  // namespace
