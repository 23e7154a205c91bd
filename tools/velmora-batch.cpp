// velmora-batch: runs the converter, unchanged, in many mesh folders at once,
// checks what each run made, and writes a VRT beside every good pair.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/batch_loop.h"
#include "tools/batch_runs.h"
#include "tools/batch_summary.h"
#include "tools/cli.h"
#include "tools/vrt_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitAllGood = cli::kExitOk;
constexpr int kExitSomeFailed = cli::kExitFailed;
// The status a shell gives a command a signal ended.
constexpr int kExitSignalBase = 128;
// Upper limit handed to cli::Count for -j, with 1 as the lower one. ParseArguments treats a jobs
// value of 0 as no -j given.
constexpr long kMaxJobs = 4096;

constexpr const char* kUsage =
    "usage: velmora-batch [OPTION]... -e 1|2|3 FOLDER...\n"
    "\n"
    "Runs velmora in each FOLDER (a folder of tiles of one mesh, as velmora-prepare\n"
    "makes them), N at once, answering its encoding question with -e. Each run's\n"
    "transcript and diagnosis go to FOLDER/velmora.log (the previous log becomes\n"
    "velmora.log.1). A mesh is converted when velmora ends well, says no warning and\n"
    "the raster holds elevations; its VRT is then written beside the pair, and\n"
    "FOLDER/velmora.done records what it was made from. A folder whose record still\n"
    "matches is up to date and not run again. A failed or interrupted run's outputs\n"
    "are moved to NAME.partial, so the next run converts.\n"
    "\n"
    "  -e, --encoding=1|2|3   1 float metres, 2 16-bit 10 cm, 3 16-bit metres\n"
    "  -j, --jobs=N           runs at once (default: the number of cores)\n"
    "      --mosaic=FILE.vrt  one VRT over every good mesh, up-to-date ones included\n"
    "      --allow-warnings   count meshes whose run warned as converted\n"
    "      --force            convert even the folders that are up to date\n"
    "      --converter=PATH   the converter to run (default: velmora beside this\n"
    "                         program, else on PATH)\n"
    "  -h, --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Exit status: 0 every mesh converted or up to date, 1 some failed, 2 usage\n"
    "error, 128 + N when signal N interrupted the batch (130 for Ctrl+C).\n";

const cli::Program kProgram{"velmora-batch", kUsage};

// Options without a letter get values from 0x200 (512, 513 and so on), above what a char holds, so
// the switch in ParseArguments cannot mistake one for 'e' or 'j'.
enum : int { kOptMosaic = 0x200, kOptConverter, kOptAllowWarnings, kOptForce };

struct Options {
  batch::Settings settings;
  fs::path mosaic;
  std::string converter;
  std::vector<fs::path> folders;
};

// Checks that depend on the whole command line wait until the option loop is over, so -e, -j and
// the rest may come in any order.
Options ParseArguments(int argc, char** argv) {
  Options o;
  const std::vector<option> longs = cli::WithCommon({
      {"encoding", required_argument, nullptr, 'e'},
      {"jobs", required_argument, nullptr, 'j'},
      {"mosaic", required_argument, nullptr, kOptMosaic},
      {"converter", required_argument, nullptr, kOptConverter},
      {"allow-warnings", no_argument, nullptr, kOptAllowWarnings},
      {"force", no_argument, nullptr, kOptForce},
  });
  const std::string shorts = cli::ShortOptions("e:j:");
  // Silences getopt_long's own messages. An option it does not know matches no case below and
  // lands in cli::Common with the program's name at hand.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    switch (c) {
      case 'e':
        // Text such as "02" also parses as kUnknown. It is reported here with the text that was
        // given, apart from the message after the loop for an -e that never came.
        o.settings.encoding = vrt::ParseEncoding(optarg);
        if (o.settings.encoding == vrt::Encoding::kUnknown)
          cli::UsageError(kProgram, std::string("the encoding is 1, 2 or 3, not '") + optarg + "'");
        break;
      case 'j':
        o.settings.jobs = cli::Count(kProgram, "-j", optarg, 1, kMaxJobs);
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
      default:
        cli::Common(kProgram, c, argv);
    }
  }
  // optind is where getopt_long stopped finding options, so what remains are folders.
  for (int i = optind; i < argc; ++i) o.folders.emplace_back(argv[i]);
  if (o.settings.encoding == vrt::Encoding::kUnknown)
    cli::UsageError(kProgram, "give the encoding with -e 1, -e 2 or -e 3");
  if (o.folders.empty()) cli::UsageError(kProgram, "name at least one folder of tiles");
  // hardware_concurrency may return 0 when the number of cores is unknown; the max keeps at least
  // one run going.
  if (o.settings.jobs == 0) o.settings.jobs = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// One VRT over the VRTs of every good mesh.
bool Mosaic(const fs::path& out, const std::vector<batch::Mesh>& meshes, vrt::Encoding encoding) {
  // The first good mesh sets the coordinate system and the later good ones must share it, because
  // the request has a single srs for all its parts.
  vrt::MosaicRequest request;
  request.out = out;
  request.encoding = encoding;
  // Points into the caller's vector, which is const here and so cannot move its elements during
  // the loop.
  const batch::Mesh* first = nullptr;
  for (const batch::Mesh& m : meshes) {
    if (!batch::Good(m)) continue;
    // One mismatch gives up the whole mosaic instead of leaving that mesh out: with good meshes in
    // EPSG 6668, 6668 and 6669, the third ends it and nothing is written.
    if (first && m.epsg != first->epsg) {
      cli::Error(kProgram, "no mosaic " + out.string() + ": " + first->folder.string() + " is in " +
                               crs::EpsgText(first->epsg) + " and " + m.folder.string() + " in " +
                               crs::EpsgText(m.epsg));
      return false;
    }
    if (!first) first = &m;
    request.parts.push_back({m.outputs.vrt, m.outputs.header});
  }
  if (!first) {
    cli::Error(kProgram, "no mesh converted, so no mosaic " + out.string());
    return false;
  }
  request.srs = crs::EpsgText(first->epsg);
  if (const std::optional<std::string> why = vrt::WriteMosaic(request)) {
    cli::Error(kProgram, "the mosaic " + out.string() + " was not made: " + *why);
    return false;
  }
  std::printf("mosaic: %s (%zu meshes)\n", out.string().c_str(), request.parts.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArguments(argc, argv);
  // The converter is looked up before the folders are, so a missing one ends with the usage status
  // before any run starts.
  o.settings.converter = batch::FindProgram("velmora", o.converter);
  if (o.settings.converter.empty()) {
    cli::Error(kProgram, o.converter.empty() ? "no velmora beside this program or on PATH (give --converter PATH)"
                                             : "cannot run " + o.converter);
    return cli::kExitUsage;
  }
  std::vector<batch::Mesh> meshes = batch::MeshesOf(o.folders);
  // The return value is the number of the signal that stopped the batch, or 0 when it ran to its
  // end. The meshes carry the outcome of their runs on to the summary, the final check and the
  // mosaic.
  const int stoppedBy = batch::ConvertAll(o.settings, meshes);
  batch::PrintSummary(meshes, stoppedBy != 0);
  // Ctrl+C is signal 2, so the status is 128 + 2 = 130. Returning here also means that an
  // interrupted batch makes no mosaic.
  if (stoppedBy != 0) return kExitSignalBase + stoppedBy;
  const bool allGood = std::all_of(meshes.begin(), meshes.end(), batch::Good);
  // The mosaic is tried even when some meshes failed, and covers the good ones. With 9 good meshes
  // of 10 it is written from 9 parts and the status is still 1. Without --mosaic the empty path
  // counts as success.
  const bool mosaicOk = o.mosaic.empty() || Mosaic(o.mosaic, meshes, o.settings.encoding);
  return allGood && mosaicOk ? kExitAllGood : kExitSomeFailed;
}
