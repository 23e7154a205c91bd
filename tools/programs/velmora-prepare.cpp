// velmora-prepare: turns tiles in the published GML layout (files, zip
// archives, folders) into folders of tiles in the converter's line layout,
// one folder per second-level mesh, ready for velmora or velmora-batch.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/output_paths.h"
#include "tools/prepare/prepare_options.h"
#include "tools/prepare/prepare_run.h"

namespace {

constexpr const char* kSynopsis =
    N_("usage: velmora-prepare [--force] [--fill] [--sea-zero] -o OUTDIR INPUT...\n"
       "\n"
       "Reads 5 m elevation tiles in the published GML layout (FG-GML-*.xml), given as\n"
       "files, zip archives (zips inside them too), or folders searched at any depth,\n"
       "and writes each one in the layout velmora reads to OUTDIR/<first><second>/\n"
       "(for example OUTDIR/533945/), with CR LF lines and the value texts exactly as\n"
       "published. Each folder keeps at most one tile per square, across runs.\n");

constexpr const char* kEpilogue =
    N_("When two tiles cover one square, DEM5A wins over DEM5B over DEM5C, then the\n"
       "later date in the name; a tie keeps the tile already there. The loser goes\n"
       "to OUTDIR/<mesh>/replaced/. Exit status: 0 every input taken, 1 some\n"
       "refused (the others are written), 2 usage error, 3 nothing prepared.\n");

constexpr int kOptNoWait = 0x200;
constexpr int kOptTile = 0x210;  // the tile options', from here on

std::vector<cli::Option> OptionTable() {
  std::vector<cli::Option> table = {
      {"output", 'o', "OUTDIR", N_("where the mesh folders go (made when missing)")},
      {"force", 'f', nullptr, N_("a new tile takes its square whatever is there")},
  };
  prepare::AddTileOptions(table, kOptTile);
  table.push_back({"no-wait", kOptNoWait, nullptr,
                   N_("refuse a mesh folder another run is writing, rather\n"
                      "than wait for it")});
  return table;
}

const cli::Program kProgram{"velmora-prepare", kSynopsis, OptionTable(), kEpilogue};

prepare::Options ParseArguments(int argc, char** argv) {
  prepare::Options o;
  const std::vector<option> longs = cli::LongOptions(kProgram);
  const std::string shorts = cli::ShortOptions(kProgram);
  int c;
  while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
    switch (c) {
      case 'o':
        o.out = optarg;
        break;
      case 'f':
        o.force = true;
        break;
      case kOptNoWait:
        o.wait = false;
        break;
      default:
        if (!prepare::TakeTileOption(c, kOptTile, o)) cli::Common(kProgram, c, argv);
    }
  }
  for (int i = optind; i < argc; ++i) o.inputs.push_back(argv[i]);
  if (o.out.empty()) cli::UsageError(kProgram, _("name the output folder with -o"));
  if (o.inputs.empty()) cli::UsageError(kProgram, _("name at least one tile, archive or folder"));
  // OUTDIR checked once, up front: a file or a link to nothing there would
  // otherwise fail every tile on its own line. A folder inside an input
  // folder stays allowed, as it always was for prepare.
  std::vector<std::string> files;
  for (const std::string& i : o.inputs)
    if (!std::filesystem::is_directory(i)) files.push_back(i);
  if (const Status s = outputs::Check({{"-o", o.out, outputs::Kind::kFolder}}, files); !s.ok())
    cli::UsageError(kProgram, s.why);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  i18n::Start();
  prepare::Options options = ParseArguments(argc, argv);
  options.say = [](const std::string& line) { cli::Error(kProgram, line); };
  output::RemoveTempsOnSignals();
  // Each tile takes and gives back buffers of a few hundred KiB; kept in the
  // heap they are reused, where mapped afresh each one costs its page faults
  // (a third of the run). Larger ones are still mapped and given back at
  // once, so what the heaps keep stays small beside the memory budget.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  const prepare::Report report = prepare::Run(options);
  for (const prepare::Note& s : report.skipped) cli::Error(kProgram, i18n::Fill(_("%1: %2"), {s.what, s.why}));
  for (const prepare::Note& n : report.notes) cli::Error(kProgram, i18n::Fill(_("%1: %2"), {n.what, n.why}));
  for (const prepare::FolderReport& f : report.folders) {
    const auto n = [](long k) { return std::to_string(k); };
    std::string line = i18n::Fill(
        f.written == 1 ? _("%1: %2 tile written, %3 in the folder") : _("%1: %2 tiles written, %3 in the folder"),
        {f.folder.string(), n(f.written), n(f.tiles)});
    if (f.replaced) line += i18n::Fill(_(", %1 put in replaced/"), {n(f.replaced)});
    if (options.fill) line += i18n::Fill(_(", %1 cells filled"), {n(f.filled)});
    if (options.seaZero) line += i18n::Fill(_(", %1 sea cells written as 0.00"), {n(f.sea)});
    std::printf("%s\n", cli::Shown(line).c_str());
  }
  return report.Status();
}
