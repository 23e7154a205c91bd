// Writes the GIS outputs of converter pairs through the library, as the batch
// will: for the script tests and the bench until a tool takes the options.
//
//   gis_write -e 1|2|3 [--geotiff F] [--terrain-rgb F] [--crs EPSG:N]
//             [--resampling nearest|bilinear|cubic] [--epsg N] [--threads N]
//             BODY_H.bil...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/gis.h"

int main(int argc, char** argv) {
  gis::Request r;
  int epsg = crs::kJgd2011;
  auto usage = [] {
    std::fputs(
        "usage: gis_write -e 1|2|3 [--geotiff F] [--terrain-rgb F] [--crs EPSG:N] [--resampling R] "
        "[--epsg N] [--threads N] BODY...\n",
        stderr);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool valued = a == "-e" || a == "--geotiff" || a == "--terrain-rgb" || a == "--crs" || a == "--resampling" ||
                        a == "--epsg" || a == "--threads";
    if (valued && i + 1 >= argc) usage();
    if (a == "-e") {
      r.encoding = vrt::ParseEncoding(argv[++i]);
    } else if (a == "--geotiff") {
      r.geotiff = argv[++i];
    } else if (a == "--terrain-rgb") {
      r.terrainRgb = argv[++i];
    } else if (a == "--crs") {
      const auto c = gis::ParseCrs(argv[++i]);
      if (!c) usage();
      r.crs = *c;
    } else if (a == "--resampling") {
      const auto s = gis::ParseResampling(argv[++i]);
      if (!s) usage();
      r.resampling = *s;
    } else if (a == "--epsg") {
      epsg = std::atoi(argv[++i]);
    } else if (a == "--threads") {
      r.threads = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else {
      r.pairs.push_back(gis::Pair{a, epsg});
    }
  }
  const gis::Result result = gis::Write(r);
  for (const std::string& w : result.warnings) std::fprintf(stderr, "gis_write: warning: %s\n", w.c_str());
  if (result.error) {
    std::fprintf(stderr, "gis_write: %s\n", result.error->c_str());
    return 1;
  }
  for (const auto& p : result.written) std::printf("%s\n", p.c_str());
  return 0;
}
