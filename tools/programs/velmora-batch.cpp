// velmora-batch: prepares downloads into mesh folders, runs the converter,
// unchanged, in many mesh folders at once, checks what each run made, writes
// a VRT beside every good pair, and the GIS outputs over all of them.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/batch/batch_downloads.h"
#include "tools/batch/batch_gis.h"
#include "tools/batch/batch_loop.h"
#include "tools/batch/batch_runs.h"
#include "tools/batch/batch_scratch.h"
#include "tools/batch/batch_summary.h"
#include "tools/batch/map_split.h"
#include "tools/common/cli.h"
#include "tools/common/cores.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_lock.h"
#include "tools/common/output_file.h"
#include "tools/common/output_paths.h"
#include "tools/gis/gis.h"
#include "tools/prepare/prepare_options.h"
#include "tools/prepare/prepare_run.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitAllGood = cli::kExitOk;
constexpr int kExitSomeFailed = cli::kExitFailed;
constexpr int kExitNothing = prepare::kExitNothing;
// The status a shell gives a command a signal ended.
constexpr int kExitSignalBase = 128;
constexpr long kMaxJobs = 4096;
// Below this, GDAL's share of --memory would not hold a row of the
// outputs' tiles.
constexpr long kLeastMemoryMb = 16;
static_assert(gis::kDefaultMemoryBytes == 256L << 20, "--memory's help names the default");

constexpr const char* kSynopsis =
    N_("usage: velmora-batch [OPTION]... -e 1|2|3 [-o OUTDIR] INPUT...\n"
       "\n"
       "Each INPUT is a folder of tiles of one mesh in velmora's layout, or a download:\n"
       "published tiles (FG-GML-*.xml), zip archives, or folders holding them. Downloads\n"
       "are prepared as velmora-prepare does into a scratch folder in OUTDIR (-o is\n"
       "needed then) and converted there; OUTDIR/<mesh>/ keeps only the outputs, the\n"
       "log and the record, which lists the downloads, so that a mesh whose downloads\n"
       "are unchanged is up to date without preparing them (--keep-tiles prepares into\n"
       "OUTDIR/<mesh>/ and converts there, keeping the tiles). 10 m and 1 m tiles are\n"
       "not velmora's input and go straight into the GIS outputs. Then velmora runs in\n"
       "each mesh folder, N at once, answering its encoding question with -e. Each\n"
       "run's transcript and diagnosis go to FOLDER/velmora.log (the previous log\n"
       "becomes velmora.log.1). A mesh is converted when velmora ends well, says no\n"
       "warning and the raster holds elevations; its VRT is then written beside the\n"
       "pair, and FOLDER/velmora.done records what it was made from. A folder whose\n"
       "record still matches is up to date and not run again. A failed or interrupted\n"
       "run's outputs are moved to NAME.partial, so the next run converts.\n");

constexpr const char* kEpilogue =
    N_("Exit status: 0 every input taken and every mesh converted or up to date, and\n"
       "every output asked for written; 1 some input refused, mesh failed or output\n"
       "not written; 2 usage error; 3 nothing prepared from the downloads and no mesh\n"
       "folder given; 128 + N when signal N interrupted the batch (130 for Ctrl+C).\n"
       "An output is never one of the inputs, inside an input folder, or a file that\n"
       "is not of its kind (a GeoTIFF, a VRT): such a command line is refused.\n");

enum : int {
  kOptMosaic = 0x200,
  kOptConverter,
  kOptAllowWarnings,
  kOptForce,
  kOptGeotiff,
  kOptTerrainRgb,
  kOptCrs,
  kOptResampling,
  kOptKeepGoing,
  kOptNoWait,
  kOptMaxCells,
  kOptKeepTiles,
  kOptMemory,
  kOptTile  // the tile options', from here on
};

std::vector<cli::Option> OptionTable() {
  std::vector<cli::Option> table = {
      {"encoding", 'e', "1|2|3", N_("1 float metres, 2 16-bit 10 cm, 3 16-bit metres")},
      {"output", 'o', "OUTDIR", N_("where downloads are converted (one folder per mesh)")},
      {"keep-tiles", kOptKeepTiles, nullptr,
       N_("keep the prepared tiles in OUTDIR/<mesh>/ and convert\n"
          "them there, as velmora-prepare leaves them")},
      {"jobs", 'j', "N", N_("runs at once (default: the number of cores)")},
      {"geotiff", kOptGeotiff, N_("FILE.tif"),
       N_("a Cloud Optimized GeoTIFF of every good mesh merged;\n"
          "a name with {mesh1} or {mesh} makes one per first- or\n"
          "second-level mesh, of its meshes only, side by side")},
      {"terrain-rgb", kOptTerrainRgb, N_("FILE.tif"),
       N_("the same heights as Terrain-RGB (RGBA); with\n"
          "--geotiff, its name holds the same fields")},
      {"crs", kOptCrs, "EPSG:N", N_("reproject those outputs (default: the tiles' own)")},
      {"resampling", kOptResampling, "nearest|bilinear|cubic", N_("for --crs (default bilinear)")},
      {"max-cells", kOptMaxCells, "N", N_("refuse those outputs above N cells (4000000000)")},
      {"memory", kOptMemory, "MB", N_("what writing them may hold in memory (default 256)")},
      {"mosaic", kOptMosaic, N_("FILE.vrt"),
       N_("one VRT over every good mesh, up-to-date ones\n"
          "included; over the GeoTIFFs when its name has a field")},
      {"allow-warnings", kOptAllowWarnings, nullptr, N_("count meshes whose run warned as converted")},
      {"keep-going", kOptKeepGoing, nullptr,
       N_("write the GeoTIFF, Terrain-RGB and mosaic over the\n"
          "good meshes even when a mesh failed or an input was\n"
          "refused (a run that fails otherwise leaves them as\n"
          "they were)")},
      {"force", kOptForce, nullptr,
       N_("take what is new regardless of what is there: a new\n"
          "tile takes its square, and every mesh is converted\n"
          "again, up to date or not")},
      {"no-wait", kOptNoWait, nullptr, N_("a mesh another run is writing fails, rather than wait")},
  };
  prepare::AddTileOptions(table, kOptTile);
  table.push_back({"converter", kOptConverter, N_("PATH"),
                   N_("the converter to run (default: velmora beside this\n"
                      "program, else on PATH)")});
  return table;
}

const cli::Program kProgram{"velmora-batch", kSynopsis, OptionTable(), kEpilogue};

struct Options {
  batch::Settings settings;
  fs::path mosaic;
  std::string converter;
  fs::path out;
  prepare::Options tiles;  // how the downloads' tiles are prepared: the tile options
  bool resamplingGiven = false;
  bool keepGoing = false;  // the outputs over the good meshes even when some failed
  bool maxCellsGiven = false;
  bool keepTiles = false;  // downloads prepared into OUTDIR/<mesh>/ and kept there
  batch::GisOutputs gis;
  batch::Inputs inputs;
};

// The outputs given, with the options that named them.
std::vector<outputs::Named> NamedOutputs(const Options& o) {
  std::vector<outputs::Named> named;
  if (!o.out.empty()) named.push_back({"-o", o.out, outputs::Kind::kFolder});
  if (!o.gis.geotiff.empty()) named.push_back({"--geotiff", o.gis.geotiff, outputs::Kind::kGeoTiff});
  if (!o.gis.terrainRgb.empty()) named.push_back({"--terrain-rgb", o.gis.terrainRgb, outputs::Kind::kGeoTiff});
  if (!o.mosaic.empty()) named.push_back({"--mosaic", o.mosaic, outputs::Kind::kVrt});
  return named;
}

// How the map names split: the GeoTIFF's and the Terrain-RGB's alike, the
// mosaic's never (it is one file over them). The names the fields make are
// checked against the other outputs and the inputs once the meshes are
// known.
void TakeFields(Options& o, const std::vector<std::string>& args) {
  const auto level = [&](const char* option, const fs::path& name) {
    if (name.empty()) return split::Level::kNone;
    const StatusOr<split::Level> l = split::LevelOf(name);
    if (!l.ok()) cli::UsageError(kProgram, std::string(option) + " " + l.why());
    return *l;
  };
  const split::Level tif = level("--geotiff", o.gis.geotiff), rgb = level("--terrain-rgb", o.gis.terrainRgb);
  if (!o.gis.geotiff.empty() && !o.gis.terrainRgb.empty() && tif != rgb)
    cli::UsageError(kProgram, _("--geotiff and --terrain-rgb split alike: give both names the same field, or neither"));
  if (level("--mosaic", o.mosaic) != split::Level::kNone)
    cli::UsageError(kProgram, i18n::Fill(_("--mosaic makes one file: '%1' holds a field"), {o.mosaic.string()}));
  o.gis.split = o.gis.geotiff.empty() ? rgb : tif;
  o.gis.force = o.settings.force;
  for (const outputs::Named& n : NamedOutputs(o))
    if (n.option != "--geotiff" && n.option != "--terrain-rgb") o.gis.others.push_back(n);
  o.gis.inputs = args;
}

// Whether --mosaic is over the GeoTIFFs a field made rather than the pairs.
bool MosaicOverMaps(const Options& o) { return o.gis.split != split::Level::kNone && !o.gis.geotiff.empty(); }

Options ParseArguments(int argc, char** argv) {
  Options o;
  const std::vector<option> longs = cli::LongOptions(kProgram);
  const std::string shorts = cli::ShortOptions(kProgram);
  std::vector<std::string> args;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    switch (c) {
      case 'e':
        o.settings.encoding = EncodingOfText(optarg);
        if (o.settings.encoding == Encoding::kUnknown)
          cli::UsageError(kProgram, i18n::Fill(_("the encoding is 1, 2 or 3, not '%1'"), {optarg}));
        break;
      case 'j':
        o.settings.jobs = cli::Count(kProgram, "-j", optarg, 1, kMaxJobs);
        o.gis.threads = o.settings.jobs;
        break;
      case kOptMosaic:
        o.mosaic = optarg;
        break;
      case kOptConverter:
        o.converter = optarg;
        break;
      case kOptAllowWarnings:
        o.settings.allowWarnings = true;
        break;
      case kOptForce:
        o.settings.force = true;
        break;
      case kOptKeepGoing:
        o.keepGoing = true;
        break;
      case 'o':
        o.out = optarg;
        break;
      case kOptNoWait:
        o.tiles.wait = false;
        break;
      case kOptGeotiff:
        o.gis.geotiff = optarg;
        break;
      case kOptTerrainRgb:
        o.gis.terrainRgb = optarg;
        break;
      case kOptCrs:
        if (const std::optional<int> code = gis::ParseCrs(optarg))
          o.gis.crs = *code;
        else
          cli::UsageError(kProgram, i18n::Fill(_("the CRS is EPSG:N, not '%1'"), {optarg}));
        break;
      case kOptResampling:
        if (const std::optional<gis::Resampling> r = gis::ParseResampling(optarg))
          o.gis.resampling = *r;
        else
          cli::UsageError(kProgram, i18n::Fill(_("resampling is nearest, bilinear or cubic, not '%1'"), {optarg}));
        o.resamplingGiven = true;
        break;
      case kOptKeepTiles:
        o.keepTiles = true;
        break;
      case kOptMaxCells:
        o.gis.maxCells = cli::Count(kProgram, "--max-cells", optarg, 1, LONG_MAX);
        o.maxCellsGiven = true;
        break;
      case kOptMemory:
        o.gis.memoryBytes = cli::Count(kProgram, "--memory", optarg, kLeastMemoryMb, LONG_MAX >> 20) << 20;
        break;
      default:
        if (!prepare::TakeTileOption(c, kOptTile, o.tiles)) cli::Common(kProgram, c, argv);
    }
  }
  for (int i = optind; i < argc; ++i) args.emplace_back(argv[i]);
  if (o.settings.encoding == Encoding::kUnknown)
    cli::UsageError(kProgram, _("give the encoding with -e 1, -e 2 or -e 3"));
  if (args.empty()) cli::UsageError(kProgram, _("name at least one folder of tiles or download"));
  if ((o.gis.crs || o.resamplingGiven || o.maxCellsGiven) && !o.gis.Asked())
    cli::UsageError(kProgram, _("--crs, --resampling and --max-cells are for --geotiff and --terrain-rgb"));
  if (const Status s = outputs::Check(NamedOutputs(o), args); !s.ok()) cli::UsageError(kProgram, s.why);
  TakeFields(o, args);
  o.inputs = batch::SortInputs(args);
  if (!o.inputs.parents.empty()) {
    const std::string& p = o.inputs.parents.front();
    cli::UsageError(
        kProgram, i18n::Fill(_("%1 holds mesh folders, not tiles: name them (%2)"), {p, (fs::path(p) / "*").string()}));
  }
  if (!o.inputs.downloads.empty() && o.out.empty())
    cli::UsageError(kProgram,
                    i18n::Fill(_("%1 is not a folder of velmora's tiles: give -o OUTDIR to prepare it there first"),
                               {o.inputs.downloads.front()}));
  if (o.settings.jobs == 0) o.settings.jobs = cores::Allowed();
  return o;
}

// One VRT over the VRTs of every good mesh.
bool Mosaic(const fs::path& out, const std::vector<batch::Mesh>& meshes) {
  std::vector<gis::Pair> pairs;
  const batch::Mesh* first = nullptr;
  for (const batch::Mesh& m : meshes) {
    if (!batch::Good(m)) continue;
    if (first && m.epsg != first->epsg) {
      cli::Error(kProgram, i18n::Fill(_("no mosaic %1: %2 is in %3 and %4 in %5"),
                                      {out.string(), first->folder.string(), crs::EpsgName(first->epsg),
                                       m.folder.string(), crs::EpsgName(m.epsg)}));
      return false;
    }
    if (!first) first = &m;
    pairs.push_back({m.outputs.vrt});
  }
  if (!first) {
    cli::Error(kProgram, i18n::Fill(_("no mesh converted, so no mosaic %1"), {out.string()}));
    return false;
  }
  if (const Status written = gis::WriteMosaic(out, pairs); !written.ok()) {
    cli::Error(kProgram, i18n::Fill(_("the mosaic %1 was not made: %2"), {out.string(), written.why}));
    return false;
  }
  std::printf(
      "%s\n",
      i18n::Fill(_("mosaic: %1 (%2 meshes)"), {cli::Shown(out.string()), std::to_string(pairs.size())}).c_str());
  return true;
}

// One VRT over the GeoTIFFs a field made, once every one is written.
bool MapMosaic(const fs::path& out, const batch::GisResult& written) {
  if (!written.ok || written.geotiffs.empty()) {
    cli::Error(kProgram, i18n::Fill(_("the mosaic %1 was not made: %2"),
                                    {out.string(), written.geotiffs.empty() ? _("no GeoTIFF was made")
                                                                            : _("not every GeoTIFF was written")}));
    return false;
  }
  if (const Status made = gis::WriteMapMosaic(out, written.geotiffs); !made.ok()) {
    cli::Error(kProgram, i18n::Fill(_("the mosaic %1 was not made: %2"), {out.string(), made.why}));
    return false;
  }
  const size_t n = written.geotiffs.size();
  std::printf("%s\n", i18n::Fill(n == 1 ? _("mosaic: %1 (%2 map)") : _("mosaic: %1 (%2 maps)"),
                                 {cli::Shown(out.string()), std::to_string(n)})
                          .c_str());
  std::fflush(stdout);
  return true;
}

// A run that failed writes no map: what a map file holds stays the last
// good run's, whole, until the failure is mended or --keep-going is given.
void KeepOutputs(const Options& o, const std::vector<batch::Mesh>& meshes, long refused) {
  const long failed = std::count_if(meshes.begin(), meshes.end(), [](const batch::Mesh& m) { return !batch::Good(m); });
  std::string why;
  const std::string failures =
      i18n::Fill(failed == 1 ? _("%1 mesh failed") : _("%1 meshes failed"), {std::to_string(failed)});
  const std::string inputs =
      i18n::Fill(refused == 1 ? _("%1 input refused") : _("%1 inputs refused"), {std::to_string(refused)});
  if (failed > 0 && refused > 0)
    why = i18n::Fill(_("%1 and %2"), {failures, inputs});
  else
    why = failed > 0 ? failures : inputs;
  // Each map after its option in full, the mosaic first, as it is written
  // first.
  std::vector<outputs::Named> maps = NamedOutputs(o);
  std::stable_partition(maps.begin(), maps.end(),
                        [](const outputs::Named& n) { return n.kind == outputs::Kind::kVrt; });
  for (const outputs::Named& out : maps) {
    if (out.kind == outputs::Kind::kFolder) continue;
    std::error_code ec;
    const bool there = fs::symlink_status(out.path, ec).type() != fs::file_type::not_found && !ec;
    const bool split = out.kind == outputs::Kind::kGeoTiff && o.gis.split != split::Level::kNone;
    const char* told = split ? _("%1 not written: %2, so the maps there stay as they were (--keep-going writes "
                                 "the good meshes' anyway)")
                       : there ? _("%1 not written: %2, so the one there stays as it was (--keep-going writes the "
                                   "good meshes' anyway)")
                               : _("%1 not written: %2, so none is made (--keep-going writes the good meshes' anyway)");
    std::printf("velmora-batch: %s\n", i18n::Fill(told, {out.option + " " + out.path.string(), why}).c_str());
  }
  std::fflush(stdout);
}

// The downloads prepared as velmora-prepare would, into `out`, its notes on
// standard error and a line per mesh folder (named as in OUTDIR) on
// standard output.
prepare::Report Prepare(const Options& o, const fs::path& out, const std::vector<std::string>& inputs) {
  prepare::Options p = o.tiles;
  p.out = out;
  p.inputs = inputs;
  p.force = o.settings.force;
  p.grids = o.gis.Asked();
  p.noteKept = false;
  // The downloads are read before the maps are written: each phase may take
  // the whole of --memory, but no more than reading takes by itself.
  p.memory = std::min<uint64_t>(p.memory, o.gis.memoryBytes);
  p.say = [](const std::string& line) { cli::Error(kProgram, line); };
  prepare::Report report = prepare::Run(p);
  for (const prepare::Note& s : report.skipped) cli::Error(kProgram, i18n::Fill(_("%1: %2"), {s.what, s.why}));
  for (const prepare::Note& n : report.notes) cli::Error(kProgram, i18n::Fill(_("%1: %2"), {n.what, n.why}));
  for (const prepare::FolderReport& f : report.folders) {
    const auto n = [](long k) { return std::to_string(k); };
    const std::string home = (o.out / f.folder.filename()).string();
    // Tiles prepared into the run's scratch folder are gone once converted:
    // no count of a folder that will not hold them.
    std::string line =
        o.keepTiles ? i18n::Fill(f.written == 1 ? _("prepared %1: %2 tile written, %3 in the folder")
                                                : _("prepared %1: %2 tiles written, %3 in the folder"),
                                 {home, n(f.written), n(f.tiles)})
                    : i18n::Fill(f.written == 1 ? _("prepared %1: %2 tile, not kept (--keep-tiles keeps it)")
                                                : _("prepared %1: %2 tiles, not kept (--keep-tiles keeps them)"),
                                 {home, n(f.written)});
    if (f.replaced)
      line += o.keepTiles ? i18n::Fill(_(", %1 put in replaced/"), {n(f.replaced)})
                          : i18n::Fill(_(", %1 replaced by another of its square"), {n(f.replaced)});
    if (f.kept) line += i18n::Fill(_(", %1 already there (--force takes them again)"), {n(f.kept)});
    if (p.fill) line += i18n::Fill(_(", %1 cells filled"), {n(f.filled)});
    if (p.seaZero) line += i18n::Fill(_(", %1 sea cells written as 0.00"), {n(f.sea)});
    std::printf("%s\n", cli::Shown(line).c_str());
  }
  for (const prepare::GridTile& g : report.grids)
    std::printf("%s\n", i18n::Fill(_("read %1: %2, %3 x %4 cells"),
                                   {cli::Shown(g.shown), published::ProductName(g.product),
                                    std::to_string(g.grid.columns), std::to_string(g.grid.rows)})
                            .c_str());
  std::fflush(stdout);
  return report;
}

// The coordinate systems the GIS outputs will likely need: the tiles' usual
// one (a mesh's own is known only once its run begins), the grids' and the
// one to reproject to.
std::vector<int> GisCodes(const batch::GisOutputs& asked, const std::vector<prepare::GridTile>& grids) {
  std::vector<int> codes{crs::kJgd2011};
  for (const prepare::GridTile& g : grids) codes.push_back(g.epsg);
  if (asked.crs) codes.push_back(asked.crs);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// The batch's memory is large buffers taken in phases: tiles parsed on many
// threads, bodies read back, a raster held with its overview levels, GDAL's
// blocks. One arena that keeps what is freed lets each phase take the pages
// the one before gave back, rather than fresh pages the kernel must clear on
// first touch and reclaim at the end: a full mesh's GeoTIFF touched some
// 130 MB of new pages otherwise.
void ReuseFreedMemory() {
  constexpr int kLargestHeapBlock = 32 << 20;  // glibc's most; larger blocks are mapped on their own
  constexpr int kKeptFree = 1 << 30;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

// Each mesh's lock, held until the batch ends: its conversion, its record
// and the outputs read from it are this run's alone. Taken in one order
// (by mesh, then path) by every batch, so that two waiting for each other's
// meshes cannot both wait; a mesh another run holds fails with --no-wait.
std::vector<meshlock::Held> LockMeshes(std::vector<batch::Mesh>& meshes, bool wait) {
  std::vector<batch::Mesh*> order;
  for (batch::Mesh& m : meshes) order.push_back(&m);
  const auto key = [](const batch::Mesh* m) {
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(m->home.empty() ? m->folder : m->home, ec);
    return std::make_pair(full.filename().string(), full.string());
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const batch::Mesh* a, const batch::Mesh* b) { return key(a) < key(b); });
  std::vector<meshlock::Held> held;
  for (batch::Mesh* m : order) {
    std::error_code ec;
    if (!fs::is_directory(m->home.empty() ? m->folder : m->home, ec)) continue;  // its run says so
    const fs::path& folder = m->home.empty() ? m->folder : m->home;
    meshlock::Taken t = meshlock::Take(folder, wait, [&](const std::string& line) {
      cli::Error(kProgram, i18n::Fill(_("%1: %2"), {folder.string(), line}));
    });
    if (t.held) {
      held.push_back(std::move(*t.held));
    } else {
      m->state = batch::State::kFailed;
      m->reason = t.busy.empty() ? t.why : t.busy;
    }
  }
  return held;
}

// Temporaries a killed run left beside the outputs asked for.
void SweepBesideOutputs(const Options& o) {
  for (const fs::path& out : {o.gis.geotiff, o.gis.terrainRgb, o.mosaic})
    if (!out.empty()) output::RemoveLeftovers(out.parent_path().empty() ? fs::path(".") : out.parent_path());
}

// Downloads prepared apart (see batch_scratch.h): every mesh their names
// tell is locked at its home, those whose record lists the same downloads
// are up to date, and only the inputs that hold the others' are prepared,
// into the run's scratch folder in OUTDIR. `meshes` holds the mesh folders
// given, and gets the downloads' meshes. An exit status when the batch ends
// here, else -1.
int PrepareApart(const Options& o, std::vector<batch::Mesh>& meshes, std::vector<meshlock::Held>& locks,
                 std::optional<output::TempFolder>& scratch, prepare::Report& prepared) {
  std::error_code ec;
  fs::create_directories(o.out, ec);
  output::RemoveLeftovers(o.out);  // what a killed run left, its scratch folder included
  StatusOr<output::TempFolder> made = output::MakeTempFolder(o.out);
  if (!made.ok()) {
    cli::Error(kProgram, made.why());
    return kExitSomeFailed;
  }
  scratch = std::move(made.value);
  const batch::DownloadList list = batch::ListDownloads(o.inputs.downloads, o.out);
  const size_t given = meshes.size();
  for (const auto& [code, downloads] : list.byMesh) batch::AddHome(list, o.out, code, meshes);
  locks = LockMeshes(meshes, o.tiles.wait);
  // A mesh another run holds, under --no-wait, is refused as its
  // download's tiles would be when prepared into it.
  long busy = 0;
  std::set<std::string> held;
  std::vector<batch::Mesh> free;
  for (size_t i = 0; i < meshes.size(); ++i) {
    if (i >= given && meshes[i].state == batch::State::kFailed) {
      cli::Error(kProgram, i18n::Fill(_("%1: %2"), {meshes[i].home.string(), meshes[i].reason}));
      held.insert(meshes[i].home.filename().string());
      ++busy;
    } else {
      free.push_back(std::move(meshes[i]));
    }
  }
  meshes = std::move(free);
  std::set<std::string> stale;
  for (size_t i = given; i < meshes.size(); ++i) {
    batch::Mesh& m = meshes[i];
    batch::SettleHome(m.home);
    if (list.keyed && !o.settings.force && batch::DownloadsUpToDate(m, o.settings.encoding, o.settings.allowWarnings))
      m.state = batch::State::kUpToDate;
    else
      stale.insert(m.home.filename().string());
  }
  const std::vector<std::string> inputs = batch::InputsToPrepare(list, o.inputs.downloads, stale);
  if (!inputs.empty()) prepared = Prepare(o, scratch->Path(), inputs);
  prepared.refused += busy;
  const size_t named = meshes.size();
  const auto find = [&](const std::string& code) {
    return std::find_if(meshes.begin() + static_cast<std::ptrdiff_t>(given), meshes.end(),
                        [&](const batch::Mesh& m) { return m.home.filename() == code; });
  };
  for (const prepare::FolderReport& f : prepared.folders) {
    const std::string code = f.folder.filename().string();
    if (held.count(code)) continue;
    if (find(code) == meshes.end()) batch::AddHome(list, o.out, code, meshes);  // one the names did not tell
    const auto it = find(code);
    if (it != meshes.end() && it->state == batch::State::kWaiting) it->folder = f.folder;
  }
  if (meshes.size() > named) {
    std::vector<batch::Mesh> late(std::make_move_iterator(meshes.begin() + static_cast<std::ptrdiff_t>(named)),
                                  std::make_move_iterator(meshes.end()));
    meshes.resize(named);
    for (meshlock::Held& h : LockMeshes(late, o.tiles.wait)) locks.push_back(std::move(h));
    for (batch::Mesh& m : late) meshes.push_back(std::move(m));
  }
  std::set<std::string> refusedIn;
  const bool anyMesh = batch::RefusedMeshes(list, prepared.notes, refusedIn);
  for (size_t i = given; i < meshes.size(); ++i)
    if (anyMesh || refusedIn.count(meshes[i].home.filename().string())) meshes[i].downloads.clear();
  // A mesh of which nothing was taken (its tiles all refused, said above)
  // is no mesh of this run.
  meshes.erase(
      std::remove_if(meshes.begin() + static_cast<std::ptrdiff_t>(given), meshes.end(),
                     [](const batch::Mesh& m) { return m.state == batch::State::kWaiting && m.folder == m.home; }),
      meshes.end());
  if (meshes.empty() && prepared.grids.empty()) {
    std::printf("velmora-batch: %s\n", i18n::Fill(prepared.refused == 1 ? _("nothing prepared: %1 input refused")
                                                                        : _("nothing prepared: %1 inputs refused"),
                                                  {std::to_string(prepared.refused)})
                                           .c_str());
    return kExitNothing;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  i18n::Start();
  ReuseFreedMemory();
  Options o = ParseArguments(argc, argv);
  // A stop signal ends the batch with 128 + its number from here on, the
  // converter's version check included, as it does at any later moment.
  output::RemoveTempsOnSignals();
  // Found, and asked its version, before anything is prepared, so a batch
  // that cannot convert stops before it writes.
  o.settings.converter = batch::FindProgram("velmora", o.converter);
  if (o.settings.converter.empty()) {
    cli::Error(kProgram, o.converter.empty() ? _("no velmora beside this program or on PATH (give --converter PATH)")
                                             : i18n::Fill(_("cannot run %1"), {o.converter}));
    return cli::kExitUsage;
  }
  const StatusOr<std::string> version = batch::Version(o.settings.converter);
  if (!version.ok()) {
    cli::Error(kProgram, version.why());
    return cli::kExitUsage;
  }
  o.settings.converterVersion = *version;
  std::vector<fs::path> folders = o.inputs.folders;
  prepare::Report prepared;
  std::optional<output::TempFolder> scratch;  // removed as the batch ends
  std::vector<batch::Mesh> meshes;
  std::vector<meshlock::Held> locks;
  // A signal while a lock is waited for ends the batch, as it would later.
  output::RemoveTempsOnSignals();
  if (!o.inputs.downloads.empty() && !o.keepTiles) {
    meshes = batch::MeshesOf(folders);
    if (const int status = PrepareApart(o, meshes, locks, scratch, prepared); status >= 0) return status;
  } else if (!o.inputs.downloads.empty()) {
    prepared = Prepare(o, o.out, o.inputs.downloads);
    for (const fs::path& f : batch::PreparedFolders(prepared)) {
      std::error_code ec;
      const auto same = [&](const fs::path& g) { return fs::equivalent(f, g, ec); };
      if (std::none_of(folders.begin(), folders.end(), same)) folders.push_back(f);
    }
    if (folders.empty() && prepared.grids.empty()) {
      std::printf("velmora-batch: %s\n", i18n::Fill(prepared.refused == 1 ? _("nothing prepared: %1 input refused")
                                                                          : _("nothing prepared: %1 inputs refused"),
                                                    {std::to_string(prepared.refused)})
                                             .c_str());
      return kExitNothing;
    }
  }
  if (o.inputs.downloads.empty() || o.keepTiles) {
    meshes = batch::MeshesOf(folders);
    locks = LockMeshes(meshes, o.tiles.wait);
  }
  SweepBesideOutputs(o);
  // The GIS writer gets ready while the converter runs.
  batch::GisWriter gisWriter;
  batch::PairChecked foresee;
  if (o.gis.Asked()) {
    batch::StartGis(gisWriter, o.gis, GisCodes(o.gis, prepared.grids));
    // The merge is read while the last record is written; grids are
    // given to the writer only at the end, so a run with them waits. A run
    // already failed writes no map, and reads nothing ahead for one.
    // Not over scratch folders, whose pairs move home once checked.
    if (prepared.grids.empty() && (o.keepGoing || prepared.refused == 0) && !scratch)
      foresee = [&](const batch::Mesh& last, const fs::path& vrt) {
        const auto failed = [&](const batch::Mesh& m) { return &m != &last && !batch::Good(m); };
        if (o.keepGoing || std::none_of(meshes.begin(), meshes.end(), failed))
          batch::Foresee(gisWriter, o.settings.encoding, meshes, last, vrt);
      };
  }
  const int stoppedBy = batch::ConvertAll(o.settings, meshes, foresee);
  // A mesh an interruption kept from beginning is its home too.
  for (batch::Mesh& m : meshes) batch::Deliver(m);
  if (!meshes.empty()) batch::PrintSummary(meshes, stoppedBy != 0);
  if (prepared.refused > 0) {
    // Downloads and the tiles in them are counted apart: a zip holds many.
    const size_t downloads = o.inputs.downloads.size();
    const std::string given =
        i18n::Fill(downloads == 1 ? _("%1 download") : _("%1 downloads"), {std::to_string(downloads)});
    const std::string taken =
        i18n::Fill(prepared.taken == 1 ? _("%1 tile taken") : _("%1 tiles taken"), {std::to_string(prepared.taken)});
    std::printf("velmora-batch: %s\n", i18n::Fill(_("prepare: %1, %2, %3 refused (named above on stderr)"),
                                                  {given, taken, std::to_string(prepared.refused)})
                                           .c_str());
  }
  if (stoppedBy != 0) return kExitSignalBase + stoppedBy;
  const bool allGood = std::all_of(meshes.begin(), meshes.end(), batch::Good) && prepared.refused == 0;
  if (!allGood && !o.keepGoing) {
    KeepOutputs(o, meshes, prepared.refused);
    return kExitSomeFailed;
  }
  bool mosaicOk = o.mosaic.empty() || MosaicOverMaps(o) || Mosaic(o.mosaic, meshes);
  bool gisOk = true;
  if (o.gis.Asked()) {
    const batch::GisResult g =
        batch::FinishGis(gisWriter, o.gis, {o.settings.encoding, &meshes, std::move(prepared.grids)});
    for (const std::string& line : g.lines) std::printf("velmora-batch: %s\n", cli::Shown(line).c_str());
    std::fflush(stdout);
    if (g.stoppedBy != 0) return kExitSignalBase + g.stoppedBy;
    gisOk = g.ok;
    if (!o.mosaic.empty() && MosaicOverMaps(o)) mosaicOk = MapMosaic(o.mosaic, g);
  }
  return allGood && mosaicOk && gisOk ? kExitAllGood : kExitSomeFailed;
}
