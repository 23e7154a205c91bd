// velmora-vrt: writes a GDAL virtual raster beside a converter output pair,
// so GIS tools open the raw body with its cell type, no-data value and
// coordinate system. The pair itself is left exactly as the converter wrote
// it.
//
//   velmora-vrt [-e 1|2|3] [--srs SRS] [--out FILE.vrt] [--force] STEM_H.hdr|STEM_H.bil
//
// SRS defaults to EPSG:6668 (JGD2011, geographic). The VRT goes to STEM_H.vrt
// unless --out names another file; an existing file is kept unless --force.
// -e names the encoding; a 16-bit pair needs it, since 10 cm and 1 m bodies
// have the same header.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vrt_writer.h"

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "velmora-vrt: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  vrt::Request request;
  std::string input;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--srs" && i + 1 < argc) {
      request.srs = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      request.out = argv[++i];
    } else if ((a == "-e" || a == "--encoding") && i + 1 < argc) {
      request.encoding = vrt::ParseEncoding(argv[++i]);
      if (request.encoding == vrt::Encoding::kUnknown) Fail("the encoding is 1, 2 or 3");
    } else if (a == "--force") {
      request.force = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: velmora-vrt [-e 1|2|3] [--srs SRS] [--out FILE.vrt] [--force] STEM_H.hdr|STEM_H.bil\n");
      return 0;
    } else if (!a.empty() && a[0] != '-' && input.empty()) {
      input = a;
    } else {
      Fail("unexpected argument: " + a);
    }
  }
  if (input.empty()) Fail("name the output's .hdr or .bil");
  request.given = input;
  const vrt::Result result = vrt::Write(request);
  if (result.error) Fail(*result.error);
  std::printf("%s\n", result.written.string().c_str());
  return 0;
}
