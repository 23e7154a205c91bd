/*
 * Reads the header beside a raw raster body, works out how the cells lie in that body, and
 * describes them to GDAL as an XML virtual raster. Write and ReadLayout share LayoutOf for the
 * reading and checking; Write then has Text build the whole document before WriteReplacing touches
 * the disk. Helpers give up by throwing a Refusal, which the public functions turn into an error
 * text for their callers. AddMetres works on an existing VRT instead and needs no header. No state
 * is kept between calls.
 */
#include "tools/vrt_writer.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace vrt {
namespace {

using Keys = std::map<std::string, std::string>;

// A refusal, carried up to Write's caller as its error text.
struct Refusal {
  // Must not leave this file: a new public function that calls the helpers has to catch it, as
  // Write, AddMetres and ReadLayout do.
  std::string why;
};

// Keyword lines of the header; keywords folded to lower case. The header
// ends with an end-of-text byte, which is no keyword.
Keys ReadHeader(const fs::path& path) {
  // Binary mode keeps carriage returns in the lines, so they are dropped by hand along with the
  // end-of-text byte.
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
    // Only the first two words count, and a line with fewer is skipped, which covers blank lines
    // and the one left by the end byte. "NROWS 2250" is stored as nrows with the value 2250.
    if (!(words >> key >> value)) continue;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated keyword keeps its last value.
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
  // The whole word has to be used up, so "12abc" is refused rather than read as 12.
  if (end == text.c_str() || *end != '\0') throw Refusal{"not a number: " + key + " " + text};
  return v;
}

long Whole(const Keys& keys, const std::string& key) {
  // Reading through Number lets "2250.0" pass as 2250, while "2250.5" and "-1" are refused. Zero
  // passes.
  const double v = Number(keys, key);
  if (v != static_cast<double>(static_cast<long>(v)) || v < 0) throw Refusal{"not a whole number: " + key};
  return static_cast<long>(v);
}

std::string Exact(double v) {
  char buf[40];
  // 17 significant digits are enough to read back the very same double, at the price of texts such
  // as 0.10000000000000001 for 0.1.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string Escaped(const std::string& s) {
  std::string out;
  // Each character is looked at once, so an ampersand that belongs to a replacement is not escaped
  // again.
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

// Shared by Text and AddMetres, so both give a band the same line.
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
    // 32-bit cells fit only one encoding, so an unnamed encoding can be settled here; for 16 bits
    // it cannot.
    encoding = Encoding::kFloatMetres;
  }
  const bool wide = encoding == Encoding::kFloatMetres;
  // Refuses a pair whose header contradicts the named encoding, such as 32 bits with encoding 2 or
  // 16 bits with encoding 1.
  if (wide != (bits == 32))
    throw Refusal{"nbits " + std::to_string(bits) + " is not encoding " + std::to_string(static_cast<int>(encoding))};
  return {wide ? "Float32" : "Int16", encoding == Encoding::kDecimetres};
}

void WriteReplacing(const fs::path& target, const std::string& text) {
  // The temporary file sits beside the target so that the rename stays within one file system, and
  // the process number keeps two processes apart.
  fs::path temp = target;
  temp += ".tmp" + std::to_string(static_cast<long>(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because buffered text may fail to reach the disk only at this point.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw Refusal{"cannot write " + target.string()};
    }
  }
  std::error_code ec;
  // The rename swaps the file in one step: a reader finds the old text or the complete new one.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw Refusal{"cannot write " + target.string()};
  }
}

Layout LayoutOf(const fs::path& given, Encoding encoding) {
  Layout l;
  // Only the extension is replaced, so naming either the .hdr or the .bil leads to the same pair.
  const fs::path header = fs::path(given).replace_extension(".hdr");
  l.body = fs::path(given).replace_extension(".bil");
  if (!fs::exists(l.body)) throw Refusal{"no raster body " + l.body.string()};
  const Keys keys = ReadHeader(header);
  l.rows = Whole(keys, "nrows");
  l.columns = Whole(keys, "ncols");
  const long bits = Whole(keys, "nbits");
  // skipbytes, nbands, layout and byteorder may be missing: the body then starts at byte 0 and
  // holds one band of little-endian cells.
  l.skip = keys.count("skipbytes") ? Whole(keys, "skipbytes") : 0;
  if (keys.count("nbands") && Whole(keys, "nbands") != 1) throw Refusal{"only one band is supported"};
  if (keys.count("layout") && Need(keys, "layout") != "bil" && Need(keys, "layout") != "BIL")
    throw Refusal{"only the bil layout is supported"};
  const Cells cells = CellsOf(bits, encoding);
  l.type = cells.type;
  l.tenths = cells.tenths;
  l.cellBytes = bits / 8;
  const std::string order = keys.count("byteorder") ? Need(keys, "byteorder") : "I";
  if (order != "I" && order != "i" && order != "M" && order != "m") throw Refusal{"byteorder must be I or M"};
  l.bigEndian = order == "M" || order == "m";
  // The map point is the north-west cell's centre; the transform starts at
  // its corner.
  l.xdim = Number(keys, "xdim");
  l.ydim = Number(keys, "ydim");
  // Half a cell takes the centre to the corner. With ulxmap 139, ulymap 36 and cells of 0.5, west
  // is 138.75 and north is 36.25.
  l.west = Number(keys, "ulxmap") - l.xdim / 2;
  l.north = Number(keys, "ulymap") + l.ydim / 2;
  return l;
}

fs::path Written(const Request& r) {
  const fs::path target = r.out.empty() ? fs::path(r.given).replace_extension(".vrt") : r.out;
  // Checked before the target, so a missing body is reported as such even when an old VRT is
  // there.
  if (!fs::exists(fs::path(r.given).replace_extension(".bil")))
    throw Refusal{"no raster body " + fs::path(r.given).replace_extension(".bil").string()};
  if (fs::exists(target) && !r.force) throw Refusal{target.string() + " exists (--force replaces it)"};
  const Layout l = LayoutOf(r.given, r.encoding);

  // Relative to the VRT when both sit in one folder, as they normally do.
  const fs::path vrtDir = fs::absolute(target).parent_path();
  // Folders are compared as text without following links, so two spellings of one folder count as
  // different and the VRT then names the body by its absolute path.
  const bool beside = fs::absolute(l.body).parent_path() == vrtDir;
  const std::string source = beside ? l.body.filename().string() : fs::absolute(l.body).string();

  WriteReplacing(target, Text(l, r.srs, source, beside));
  return target;
}

}  // namespace

Result Write(const Request& request) {
  try {
    return Result{std::nullopt, Written(request)};
  } catch (const Refusal& r) {
    return Result{r.why, {}};
  } catch (const fs::filesystem_error& e) {
    // Calls such as fs::exists throw this for errors other than a missing file.
    return Result{e.what(), {}};
  }
}

std::optional<std::string> AddMetres(const fs::path& vrt) {
  std::ifstream in(vrt, std::ios::binary);
  if (!in) return "cannot read " + vrt.string();
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  size_t at = 0;
  // Each band is searched only between its own tags, so a unit in one band does not hide its
  // absence in another. An incomplete band returns before anything is written, leaving the file as
  // it was.
  while ((at = text.find("<VRTRasterBand", at)) != std::string::npos) {
    const size_t open = text.find('>', at);
    const size_t close = text.find("</VRTRasterBand>", at);
    if (open == std::string::npos || close == std::string::npos) return "no complete band in " + vrt.string();
    if (text.substr(open, close - open).find("<UnitType>") == std::string::npos)
      text.insert(open + 1, "\n    " + std::string(kUnitLine));
    // Going on from the end of the opening tag moves past this band's start, so the next search
    // finds the next band.
    at = open;
  }
  try {
    WriteReplacing(vrt, text);
  } catch (const Refusal& r) {
    return r.why;
  }
  return std::nullopt;
}

std::string Text(const Layout& layout, const std::string& srs, const std::string& source, bool relative) {
  std::ostringstream x;
  // The mapping 2,1 says that the data have longitude first while the EPSG geographic system has
  // latitude first. The row step is negative because rows run south. Rows are taken as unpadded:
  // 2250 columns of 4 bytes give a line offset of 9000. With the 0.1 scale a stored 1234 reads as
  // 123.4 m.
  x << "<VRTDataset rasterXSize=\"" << layout.columns << "\" rasterYSize=\"" << layout.rows << "\">\n"
    << "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" << Escaped(srs) << "</SRS>\n"
    << "  <GeoTransform>" << Exact(layout.west) << ", " << Exact(layout.xdim) << ", 0, " << Exact(layout.north)
    << ", 0, " << Exact(-layout.ydim) << "</GeoTransform>\n"
    << "  <VRTRasterBand dataType=\"" << layout.type << "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
    << "    <NoDataValue>-9999</NoDataValue>\n"
    << "    " << kUnitLine << "\n"
    << (layout.tenths ? "    <Offset>0</Offset>\n    <Scale>0.1</Scale>\n" : "")
    << "    <SourceFilename relativeToVRT=\"" << (relative ? 1 : 0) << "\">" << Escaped(source) << "</SourceFilename>\n"
    << "    <ImageOffset>" << layout.skip << "</ImageOffset>\n"
    << "    <PixelOffset>" << layout.cellBytes << "</PixelOffset>\n"
    << "    <LineOffset>" << layout.cellBytes * layout.columns << "</LineOffset>\n"
    << "    <ByteOrder>" << (layout.bigEndian ? "MSB" : "LSB") << "</ByteOrder>\n"
    << "  </VRTRasterBand>\n"
    << "</VRTDataset>\n";
  return x.str();
}

// The reason is set only on failure, so callers should test the returned value and not the text.
std::optional<Layout> ReadLayout(const fs::path& given, Encoding encoding, std::string& why) {
  try {
    return LayoutOf(given, encoding);
  } catch (const Refusal& r) {
    why = r.why;
  } catch (const fs::filesystem_error& e) {
    why = e.what();
  }
  return std::nullopt;
}

// Only the exact single digit counts; callers have to handle kUnknown for any other text.
Encoding ParseEncoding(const std::string& text) {
  if (text == "1") return Encoding::kFloatMetres;
  if (text == "2") return Encoding::kDecimetres;
  if (text == "3") return Encoding::kMetres;
  return Encoding::kUnknown;
}

}  // namespace vrt
