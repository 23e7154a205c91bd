// velmora-vrt: writes a GDAL virtual raster beside a converter output pair,
// so GIS tools open the raw body with its cell type, no-data value and
// coordinate system. The pair itself is left exactly as the converter wrote
// it.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conversion/encoding.h"
#include "tools/common/cli.h"
#include "tools/common/i18n.h"
#include "tools/common/output_paths.h"
#include "tools/gis/vrt_writer.h"

namespace {

constexpr const char* kSynopsis =
    N_("usage: velmora-vrt [OPTION]... STEM_H.hdr|STEM_H.bil\n"
       "\n"
       "Writes a VRT over a velmora output pair: its cell type, no-data -9999, unit m,\n"
       "placement and coordinate system, so GIS tools read the body in metres.\n");

constexpr const char* kEpilogue = N_("Exit status: 0 written, 1 not written, 2 usage error.\n");

// Long-only options are numbered from 0x200 so they can't collide with 'e' or another character
// returned by getopt_long.
enum : int { kOptSrs = 0x200, kOptOut, kOptForce };

const cli::Program kProgram{
    "velmora-vrt",
    kSynopsis,
    {
        {"encoding", 'e', "1|2|3",
         N_("the pair's encoding; needed for 16-bit pairs, since\n"
            "10 cm (2) and 1 m (3) bodies have the same header")},
        {"srs", kOptSrs, "SRS", N_("coordinate system (default EPSG:6668, JGD2011)")},
        {"out", kOptOut, N_("FILE.vrt"), N_("where the VRT goes (default STEM_H.vrt beside the pair)")},
        {"force", kOptForce, nullptr, N_("replace an existing VRT (otherwise kept)")},
    },
    kEpilogue};

}  // namespace

int main(int argc, char** argv) {
  i18n::Start();
  vrt::Request request;
  const std::vector<option> longs = cli::LongOptions(kProgram);
  const std::string shorts = cli::ShortOptions(kProgram);
  // Keeps getopt_long quiet, leaving unknown options to be reported through cli::Common in the
  // default case.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    switch (c) {
      case 'e':
        request.encoding = EncodingOfText(optarg);
        // Text that names no encoding comes back as kUnknown and is stopped here; without
        // --encoding the request keeps its initial value, so the two cases stay distinct.
        if (request.encoding == Encoding::kUnknown)
          cli::UsageError(kProgram, i18n::Fill(_("the encoding is 1, 2 or 3, not '%1'"), {optarg}));
        break;
      case kOptSrs:
        request.srs = optarg;
        break;
      case kOptOut:
        request.out = optarg;
        break;
      case kOptForce:
        request.force = true;
        break;
      default:
        cli::Common(kProgram, c, argv);
    }
  }
  if (optind == argc) cli::UsageError(kProgram, _("name the output's .hdr or .bil"));
  // Together with the test above this leaves exactly one operand, argv[optind]; with two or more,
  // argv[optind + 1] exists and can be named.
  if (argc - optind > 1)
    cli::UsageError(kProgram, i18n::Fill(_("one pair at a time, not also '%1'"), {argv[optind + 1]}));
  request.given = argv[optind];
  // The VRT never takes the place of the pair it describes, nor of a file
  // that is not a VRT, with --force or without.
  const std::filesystem::path given(request.given);
  // A bad --out is a usage error, while an unsuitable file at the default place is an ordinary
  // failure, since nothing on the command line was wrong.
  if (!request.out.empty()) {
    // Either half of the pair may have been given, so both names are rebuilt from it.
    // replace_extension changes its object, hence a fresh copy of given each time.
    const std::vector<std::string> pair = {std::filesystem::path(given).replace_extension(HeaderExtension).string(),
                                           std::filesystem::path(given).replace_extension(BodyExtension).string()};
    if (const Status s = outputs::Check({{"--out", request.out, outputs::Kind::kVrt}}, pair); !s.ok())
      cli::UsageError(kProgram, s.why);
  } else {
    // For "/d/a_H.bil" this is "/d/a_H.vrt". request.out stays empty on this path, so the place
    // tested here has to match the default that vrt::Write uses.
    const std::filesystem::path beside = std::filesystem::path(given).replace_extension(".vrt");
    // A value describes what stands in the way; no value means go on. request.force is not
    // consulted, so --force can't lift this check.
    if (const std::optional<std::string> what = outputs::NotOfKind(beside, outputs::Kind::kVrt)) {
      cli::Error(kProgram, i18n::Fill(_("%1 is %2, not a VRT: only a VRT is replaced (--out names another place)"),
                                      {beside.string(), *what}));
      return cli::kExitFailed;
    }
  }
  // The result carries either the path written or the reason for failing, so written is
  // dereferenced only after ok().
  const StatusOr<std::filesystem::path> written = vrt::Write(request);
  if (!written.ok()) {
    cli::Error(kProgram, written.why());
    return cli::kExitFailed;
  }
  std::printf("%s\n", cli::Shown(written->string()).c_str());
  return cli::kExitOk;
}
