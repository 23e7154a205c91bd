// velmora-vrt: writes a GDAL virtual raster beside a converter output pair,
// so GIS tools open the raw body with its cell type, no-data value and
// coordinate system. The pair itself is left exactly as the converter wrote
// it.
//
//   velmora-vrt [--srs SRS] [--out FILE.vrt] [--force] STEM_H.hdr|STEM_H.bil
//
// SRS defaults to EPSG:6668 (JGD2011, geographic). The VRT goes to STEM_H.vrt
// unless --out names another file; an existing file is kept unless --force.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "velmora-vrt: %s\n", why.c_str());
  std::exit(2);
}

// Keyword lines of the header; keywords folded to lower case. The header
// ends with an end-of-text byte, which is no keyword.
std::map<std::string, std::string> ReadHeader(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  std::map<std::string, std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    std::string clean;
    for (char c : line)
      if (c != '\r' && c != '\x1a') clean += c;
    std::istringstream words(clean);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys[key] = value;
  }
  return keys;
}

const std::string& Need(const std::map<std::string, std::string>& keys, const std::string& key) {
  auto it = keys.find(key);
  if (it == keys.end()) Fail("the header has no " + key);
  return it->second;
}

double Number(const std::map<std::string, std::string>& keys, const std::string& key) {
  const std::string& text = Need(keys, key);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') Fail("not a number: " + key + " " + text);
  return v;
}

long Whole(const std::map<std::string, std::string>& keys, const std::string& key) {
  const double v = Number(keys, key);
  if (v != static_cast<double>(static_cast<long>(v)) || v < 0) Fail("not a whole number: " + key);
  return static_cast<long>(v);
}

std::string Exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string srs = "EPSG:6668";
  std::string outName;
  std::string input;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--srs" && i + 1 < argc) {
      srs = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      outName = argv[++i];
    } else if (a == "--force") {
      force = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: velmora-vrt [--srs SRS] [--out FILE.vrt] [--force] STEM_H.hdr|STEM_H.bil\n");
      return 0;
    } else if (!a.empty() && a[0] != '-' && input.empty()) {
      input = a;
    } else {
      Fail("unexpected argument: " + a);
    }
  }
  if (input.empty()) Fail("name the output's .hdr or .bil");

  const fs::path given(input);
  const fs::path header = fs::path(given).replace_extension(".hdr");
  const fs::path body = fs::path(given).replace_extension(".bil");
  const fs::path vrt = outName.empty() ? fs::path(given).replace_extension(".vrt") : fs::path(outName);
  if (!fs::exists(body)) Fail("no raster body " + body.string());
  if (fs::exists(vrt) && !force) Fail(vrt.string() + " exists (--force replaces it)");

  const auto keys = ReadHeader(header);
  const long rows = Whole(keys, "nrows");
  const long columns = Whole(keys, "ncols");
  const long bits = Whole(keys, "nbits");
  const long skip = keys.count("skipbytes") ? Whole(keys, "skipbytes") : 0;
  if (keys.count("nbands") && Whole(keys, "nbands") != 1) Fail("only one band is supported");
  if (keys.count("layout") && Need(keys, "layout") != "bil" && Need(keys, "layout") != "BIL")
    Fail("only the bil layout is supported");
  // The converter's encodings: singles in metres, or 16-bit integers.
  const char* type = bits == 32 ? "Float32" : bits == 16 ? "Int16" : nullptr;
  if (!type) Fail("nbits must be 32 or 16");
  const long cellBytes = bits / 8;
  std::string order = keys.count("byteorder") ? Need(keys, "byteorder") : "I";
  const char* byteOrder = order == "I" || order == "i" ? "LSB" : order == "M" || order == "m" ? "MSB" : nullptr;
  if (!byteOrder) Fail("byteorder must be I or M");

  // The map point is the north-west cell's centre; the transform starts at
  // its corner.
  const double xdim = Number(keys, "xdim");
  const double ydim = Number(keys, "ydim");
  const double west = Number(keys, "ulxmap") - xdim / 2;
  const double north = Number(keys, "ulymap") + ydim / 2;

  // Relative to the VRT when both sit in one folder, as they normally do.
  const fs::path vrtDir = fs::absolute(vrt).parent_path();
  const bool beside = fs::absolute(body).parent_path() == vrtDir;
  const std::string source = beside ? body.filename().string() : fs::absolute(body).string();

  std::ostringstream x;
  x << "<VRTDataset rasterXSize=\"" << columns << "\" rasterYSize=\"" << rows << "\">\n"
    << "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" << Escaped(srs) << "</SRS>\n"
    << "  <GeoTransform>" << Exact(west) << ", " << Exact(xdim) << ", 0, " << Exact(north) << ", 0, "
    << Exact(-ydim) << "</GeoTransform>\n"
    << "  <VRTRasterBand dataType=\"" << type << "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
    << "    <NoDataValue>-9999</NoDataValue>\n"
    << "    <SourceFilename relativeToVRT=\"" << (beside ? 1 : 0) << "\">" << Escaped(source) << "</SourceFilename>\n"
    << "    <ImageOffset>" << skip << "</ImageOffset>\n"
    << "    <PixelOffset>" << cellBytes << "</PixelOffset>\n"
    << "    <LineOffset>" << cellBytes * columns << "</LineOffset>\n"
    << "    <ByteOrder>" << byteOrder << "</ByteOrder>\n"
    << "  </VRTRasterBand>\n"
    << "</VRTDataset>\n";
  std::ofstream out(vrt, std::ios::binary | std::ios::trunc);
  out << x.str();
  out.close();
  if (!out) Fail("cannot write " + vrt.string());
  std::printf("%s\n", vrt.string().c_str());
  return 0;
}
