#include "tools/gis/vrt_writer.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>

#include "conversion/encoding.h"
#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace vrt {
namespace {

using Keys = std::map<std::string, std::string>;

// What a pair's header says about its body, checked against the encoding.
struct Layout {
  fs::path body;
  long rows = 0;
  long columns = 0;
  long skip = 0;       // bytes before the first cell
  long cellBytes = 0;  // 4 or 2
  bool bigEndian = false;
  const char* type = "";  // GDAL's name: "Float32" or "Int16"
  bool tenths = false;    // 16-bit cells of 10 cm
  // Outer corner of the north-west cell and the cell size, in degrees.
  double west = 0, north = 0, xdim = 0, ydim = 0;
};

// Why nothing is written: thrown from deep in the work up to Write, which
// gives its text to the caller.
struct Refusal {
  std::string why;
};

// Keyword lines of the header; keywords folded to lower case. The header
// ends with an end-of-text byte, which is no keyword.
Keys ReadHeader(const fs::path& path) {
  const StatusOr<std::string> text = regular::Read(path, regular::Links::kFollow);
  if (!text.ok()) throw Refusal{i18n::Fill(_("cannot read %1"), {path.string()})};
  std::istringstream in(*text);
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
  if (it == keys.end()) throw Refusal{i18n::Fill(_("the header has no %1"), {key})};
  return it->second;
}

double Number(const Keys& keys, const std::string& key) {
  const std::string& text = Need(keys, key);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw Refusal{i18n::Fill(_("not a number: %1 %2"), {key, text})};
  return v;
}

long Whole(const Keys& keys, const std::string& key) {
  const double v = Number(keys, key);
  if (v != static_cast<double>(static_cast<long>(v)) || v < 0)
    throw Refusal{i18n::Fill(_("not a whole number: %1"), {key})};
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

const std::string kUnitLine = std::string("<UnitType>") + HeightUnit + "</UnitType>";

// Cell type and the band's unit lines for the encoding the body holds. A
// 10 cm body carries its scale, so GDAL reads metres from it.
struct Cells {
  const char* type;
  bool tenths;  // 10 cm units
};

Cells CellsOf(long bits, Encoding encoding) {
  if (bits != 32 && bits != 16) throw Refusal{_("nbits must be 32 or 16")};
  if (encoding == Encoding::kUnknown) {
    if (bits == 16)
      throw Refusal{
          _("16-bit cells are encoding 2 (10 cm) or 3 (1 m), which the header does not tell: give -e 2 or -e 3")};
    encoding = Encoding::kFloatMetres;
  }
  const bool wide = encoding == Encoding::kFloatMetres;
  if (wide != (bits == 32))
    throw Refusal{i18n::Fill(_("nbits %1 is not encoding %2"),
                             {std::to_string(bits), std::to_string(static_cast<int>(encoding))})};
  return {EncodingCellType(encoding), encoding == Encoding::kDecimetres};
}

void WriteReplacing(const fs::path& target, const std::string& text, bool force) {
  const Status s = output::WriteFile(target, text, force ? output::Replace::kAlways : output::Replace::kNever);
  if (!s.ok()) throw Refusal{force ? s.why : i18n::Fill(_("%1 (--force replaces it)"), {s.why})};
}

std::string BandHead(bool tenths) {
  const std::string scale =
      std::string("    <Offset>0</Offset>\n    <Scale>") + EncodingScaleText(Encoding::kDecimetres) + "</Scale>\n";
  return std::string("    <NoDataValue>") + NoDataText + "</NoDataValue>\n" + "    " + kUnitLine + "\n" +
         (tenths ? scale : "");
}

std::string Geo(const std::string& srs, double west, double xdim, double north, double ydim) {
  return "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" + Escaped(srs) + "</SRS>\n  <GeoTransform>" + Exact(west) + ", " +
         Exact(xdim) + ", 0, " + Exact(north) + ", 0, " + Exact(-ydim) + "</GeoTransform>\n";
}

Layout LayoutOf(const fs::path& given, Encoding encoding) {
  Layout l;
  const fs::path header = fs::path(given).replace_extension(HeaderExtension);
  l.body = fs::path(given).replace_extension(BodyExtension);
  if (!fs::exists(l.body)) throw Refusal{i18n::Fill(_("no raster body %1"), {l.body.string()})};
  const Keys keys = ReadHeader(header);
  l.rows = Whole(keys, "nrows");
  l.columns = Whole(keys, "ncols");
  const long bits = Whole(keys, "nbits");
  l.skip = keys.count("skipbytes") ? Whole(keys, "skipbytes") : 0;
  if (keys.count("nbands") && Whole(keys, "nbands") != 1) throw Refusal{_("only one band is supported")};
  if (keys.count("layout") && Need(keys, "layout") != "bil" && Need(keys, "layout") != "BIL")
    throw Refusal{_("only the bil layout is supported")};
  const Cells cells = CellsOf(bits, encoding);
  l.type = cells.type;
  l.tenths = cells.tenths;
  l.cellBytes = bits / 8;
  const std::string order = keys.count("byteorder") ? Need(keys, "byteorder") : "I";
  if (order != "I" && order != "i" && order != "M" && order != "m") throw Refusal{_("byteorder must be I or M")};
  l.bigEndian = order == "M" || order == "m";
  // The map point is the north-west cell's centre; the transform starts at
  // its corner.
  l.xdim = Number(keys, "xdim");
  l.ydim = Number(keys, "ydim");
  l.west = Number(keys, "ulxmap") - l.xdim / 2;
  l.north = Number(keys, "ulymap") + l.ydim / 2;
  return l;
}

// The VRT's text for `layout` in `srs`; `source` names the body, relative
// to the VRT's folder when `relative`, else as it stands.
std::string Text(const Layout& layout, const std::string& srs, const std::string& source, bool relative) {
  std::ostringstream x;
  x << "<VRTDataset rasterXSize=\"" << layout.columns << "\" rasterYSize=\"" << layout.rows << "\">\n"
    << Geo(srs, layout.west, layout.xdim, layout.north, layout.ydim) << "  <VRTRasterBand dataType=\"" << layout.type
    << "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
    << BandHead(layout.tenths) << "    <SourceFilename relativeToVRT=\"" << (relative ? 1 : 0) << "\">"
    << Escaped(source) << "</SourceFilename>\n"
    << "    <ImageOffset>" << layout.skip << "</ImageOffset>\n"
    << "    <PixelOffset>" << layout.cellBytes << "</PixelOffset>\n"
    << "    <LineOffset>" << layout.cellBytes * layout.columns << "</LineOffset>\n"
    << "    <ByteOrder>" << (layout.bigEndian ? "MSB" : "LSB") << "</ByteOrder>\n"
    << "  </VRTRasterBand>\n"
    << "</VRTDataset>\n";
  return x.str();
}

fs::path Written(const Request& r) {
  const fs::path target = r.out.empty() ? fs::path(r.given).replace_extension(".vrt") : r.out;
  const Layout l = LayoutOf(r.given, r.encoding);

  // Relative to the VRT when both sit in one folder, as they normally do.
  const fs::path vrtDir = fs::absolute(target).parent_path();
  const bool beside = fs::absolute(l.body).parent_path() == vrtDir;
  const std::string source = beside ? l.body.filename().string() : fs::absolute(l.body).string();

  WriteReplacing(target, Text(l, r.srs, source, beside), r.force);
  return target;
}

}  // namespace

StatusOr<fs::path> Write(const Request& request) {
  try {
    return Written(request);
  } catch (const Refusal& r) {
    return Status::Failed(r.why);
  } catch (const fs::filesystem_error& e) {
    return Status::Failed(e.what());
  }
}

}  // namespace vrt
