#include "tools/vrt_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "tools/output_file.h"

namespace fs = std::filesystem;

namespace vrt {
namespace {

using Keys = std::map<std::string, std::string>;

// A refusal, carried up to Write's caller as its error text.
struct Refusal {
  std::string why;
};

// Keyword lines of the header; keywords folded to lower case. The header
// ends with an end-of-text byte, which is no keyword.
Keys ReadHeader(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refusal{"cannot read " + path.string()};
  Keys keys;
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

const std::string& Need(const Keys& keys, const std::string& key) {
  auto it = keys.find(key);
  if (it == keys.end()) throw Refusal{"the header has no " + key};
  return it->second;
}

double Number(const Keys& keys, const std::string& key) {
  const std::string& text = Need(keys, key);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw Refusal{"not a number: " + key + " " + text};
  return v;
}

long Whole(const Keys& keys, const std::string& key) {
  const double v = Number(keys, key);
  if (v != static_cast<double>(static_cast<long>(v)) || v < 0) throw Refusal{"not a whole number: " + key};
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
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

constexpr std::string_view kUnitLine = "<UnitType>m</UnitType>";

// Cell type and the band's unit lines for the encoding the body holds. A
// 10 cm body carries its scale, so GDAL reads metres from it.
struct Cells {
  const char* type;
  bool tenths;  // 10 cm units
};

Cells CellsOf(long bits, Encoding encoding) {
  if (bits != 32 && bits != 16) throw Refusal{"nbits must be 32 or 16"};
  if (encoding == Encoding::kUnknown) {
    if (bits == 16)
      throw Refusal{
          "16-bit cells are encoding 2 (10 cm) or 3 (1 m), which the header does not tell: give -e 2 or -e 3"};
    encoding = Encoding::kFloatMetres;
  }
  const bool wide = encoding == Encoding::kFloatMetres;
  if (wide != (bits == 32))
    throw Refusal{"nbits " + std::to_string(bits) + " is not encoding " + std::to_string(static_cast<int>(encoding))};
  return {wide ? "Float32" : "Int16", encoding == Encoding::kDecimetres};
}

void WriteReplacing(const fs::path& target, const std::string& text, bool force) {
  const std::optional<std::string> why =
      output::WriteFile(target, text, force ? output::Replace::kAlways : output::Replace::kNever);
  if (why) throw Refusal{*why + (force ? "" : " (--force replaces it)")};
}

// Where a pair lies: its size in cells, the corner of its north-west cell
// and the cell size, from its header.
struct Placement {
  long rows = 0, columns = 0, bits = 0, skip = 0;
  double west = 0, north = 0, xdim = 0, ydim = 0;
  const char* byteOrder = "LSB";
};

Placement Place(const fs::path& header) {
  const Keys keys = ReadHeader(header);
  Placement p;
  p.rows = Whole(keys, "nrows");
  p.columns = Whole(keys, "ncols");
  p.bits = Whole(keys, "nbits");
  p.skip = keys.count("skipbytes") ? Whole(keys, "skipbytes") : 0;
  if (keys.count("nbands") && Whole(keys, "nbands") != 1) throw Refusal{"only one band is supported"};
  if (keys.count("layout") && Need(keys, "layout") != "bil" && Need(keys, "layout") != "BIL")
    throw Refusal{"only the bil layout is supported"};
  const std::string order = keys.count("byteorder") ? Need(keys, "byteorder") : "I";
  p.byteOrder = order == "I" || order == "i" ? "LSB" : order == "M" || order == "m" ? "MSB" : nullptr;
  if (!p.byteOrder) throw Refusal{"byteorder must be I or M"};
  // The map point is the north-west cell's centre; the transform starts at
  // its corner.
  p.xdim = Number(keys, "xdim");
  p.ydim = Number(keys, "ydim");
  p.west = Number(keys, "ulxmap") - p.xdim / 2;
  p.north = Number(keys, "ulymap") + p.ydim / 2;
  return p;
}

std::string BandHead(const Cells& cells) {
  return std::string("    <NoDataValue>-9999</NoDataValue>\n") + "    " + std::string(kUnitLine) + "\n" +
         (cells.tenths ? "    <Offset>0</Offset>\n    <Scale>0.1</Scale>\n" : "");
}

std::string Geo(const std::string& srs, double west, double xdim, double north, double ydim) {
  return "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" + Escaped(srs) + "</SRS>\n  <GeoTransform>" + Exact(west) + ", " +
         Exact(xdim) + ", 0, " + Exact(north) + ", 0, " + Exact(-ydim) + "</GeoTransform>\n";
}

fs::path Written(const Request& r) {
  const fs::path given(r.given);
  const fs::path header = fs::path(given).replace_extension(".hdr");
  const fs::path body = fs::path(given).replace_extension(".bil");
  const fs::path target = r.out.empty() ? fs::path(given).replace_extension(".vrt") : r.out;
  if (!fs::exists(body)) throw Refusal{"no raster body " + body.string()};
  const Placement p = Place(header);
  const Cells cells = CellsOf(p.bits, r.encoding);
  const long cellBytes = p.bits / 8;

  // Relative to the VRT when both sit in one folder, as they normally do.
  const fs::path vrtDir = fs::absolute(target).parent_path();
  const bool beside = fs::absolute(body).parent_path() == vrtDir;
  const std::string source = beside ? body.filename().string() : fs::absolute(body).string();

  std::ostringstream x;
  x << "<VRTDataset rasterXSize=\"" << p.columns << "\" rasterYSize=\"" << p.rows << "\">\n"
    << Geo(r.srs, p.west, p.xdim, p.north, p.ydim) << "  <VRTRasterBand dataType=\"" << cells.type
    << "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
    << BandHead(cells) << "    <SourceFilename relativeToVRT=\"" << (beside ? 1 : 0) << "\">" << Escaped(source)
    << "</SourceFilename>\n"
    << "    <ImageOffset>" << p.skip << "</ImageOffset>\n"
    << "    <PixelOffset>" << cellBytes << "</PixelOffset>\n"
    << "    <LineOffset>" << cellBytes * p.columns << "</LineOffset>\n"
    << "    <ByteOrder>" << p.byteOrder << "</ByteOrder>\n"
    << "  </VRTRasterBand>\n"
    << "</VRTDataset>\n";
  WriteReplacing(target, x.str(), r.force);
  return target;
}

}  // namespace

Result Write(const Request& request) {
  try {
    return Result{std::nullopt, Written(request)};
  } catch (const Refusal& r) {
    return Result{r.why, {}};
  } catch (const fs::filesystem_error& e) {
    return Result{e.what(), {}};
  }
}

namespace {

fs::path Resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::string Mosaicked(const MosaicRequest& r) {
  if (r.parts.empty()) throw Refusal{"no mesh to cover"};
  std::vector<Placement> places;
  for (const MosaicPart& part : r.parts) places.push_back(Place(part.header));
  const Cells cells = CellsOf(places.front().bits, r.encoding);
  const Placement& first = places.front();
  double west = first.west, north = first.north, east = first.west + first.columns * first.xdim,
         south = first.north - first.rows * first.ydim;
  for (const Placement& p : places) {
    // Every mesh of one encoding lies on one grid of cells.
    if (std::fabs(p.xdim - first.xdim) > first.xdim * 1e-9 || std::fabs(p.ydim - first.ydim) > first.ydim * 1e-9 ||
        p.bits != first.bits)
      throw Refusal{"the meshes differ in cell size or type"};
    west = std::min(west, p.west);
    north = std::max(north, p.north);
    east = std::max(east, p.west + p.columns * p.xdim);
    south = std::min(south, p.north - p.rows * p.ydim);
  }
  const long columns = std::lround((east - west) / first.xdim);
  const long rows = std::lround((north - south) / first.ydim);
  const fs::path folder = Resolved(r.out).parent_path();

  std::ostringstream x;
  x << "<VRTDataset rasterXSize=\"" << columns << "\" rasterYSize=\"" << rows << "\">\n"
    << Geo(r.srs, west, first.xdim, north, first.ydim) << "  <VRTRasterBand dataType=\"" << cells.type
    << "\" band=\"1\">\n"
    << BandHead(cells);
  for (size_t i = 0; i < r.parts.size(); ++i) {
    const Placement& p = places[i];
    const double dx = (p.west - west) / first.xdim, dy = (north - p.north) / first.ydim;
    const long x0 = std::lround(dx), y0 = std::lround(dy);
    if (std::fabs(dx - x0) > 1e-3 || std::fabs(dy - y0) > 1e-3)
      throw Refusal{r.parts[i].vrt.string() + " does not lie on the cells of the others"};
    // Relative to the mosaic, so a folder moved with its meshes still opens.
    const std::string source = Resolved(r.parts[i].vrt).lexically_relative(folder).string();
    x << "    <SimpleSource>\n"
      << "      <SourceFilename relativeToVRT=\"1\">" << Escaped(source) << "</SourceFilename>\n"
      << "      <SourceBand>1</SourceBand>\n"
      << "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" << p.columns << "\" ySize=\"" << p.rows << "\"/>\n"
      << "      <DstRect xOff=\"" << x0 << "\" yOff=\"" << y0 << "\" xSize=\"" << p.columns << "\" ySize=\"" << p.rows
      << "\"/>\n"
      << "    </SimpleSource>\n";
  }
  x << "  </VRTRasterBand>\n</VRTDataset>\n";
  WriteReplacing(r.out, x.str(), true);
  return "";
}

}  // namespace

std::optional<std::string> WriteMosaic(const MosaicRequest& request) {
  try {
    Mosaicked(request);
    return std::nullopt;
  } catch (const Refusal& r) {
    return r.why;
  } catch (const fs::filesystem_error& e) {
    return e.what();
  }
}

Encoding ParseEncoding(const std::string& text) {
  if (text == "1") return Encoding::kFloatMetres;
  if (text == "2") return Encoding::kDecimetres;
  if (text == "3") return Encoding::kMetres;
  return Encoding::kUnknown;
}

}  // namespace vrt
