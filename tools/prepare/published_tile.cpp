#include "tools/prepare/published_tile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <type_traits>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"
#include "tools/common/mesh_square.h"
#include "tools/prepare/tuple_runs.h"

namespace published {
namespace {

constexpr std::string_view kTypeElevation5 = "5mメッシュ（標高）";
constexpr std::string_view kTypeTerrain5 = "5mメッシュ（数値地形）";
constexpr std::string_view kTypeElevation10 = "10mメッシュ（標高）";
constexpr std::string_view kTypeElevation1 = "1mメッシュ（標高）";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kMarkerLine = "<jps:startSequence>\r\n";
constexpr std::string_view kAltiOpen = "<alti>";
constexpr std::string_view kAltiClose = "</alti>\r\n";
// No value, as a published tile writes it: the converter's no-data, with a
// point.
constexpr std::string_view kNoDataText = "-9999.";
static_assert(kNoDataText.substr(0, kNoDataText.size() - 1) == NoDataText && kNoDataText.back() == '.');
constexpr std::string_view kSeaZeroText = "0.00";
constexpr std::string_view kFgdNamespace = "http://fgd.gsi.go.jp/spec/2008/FGD_GMLSchema";
constexpr std::string_view kGmlNamespace = "http://www.opengis.net/gml/3.2";
constexpr int kMeshLength = 8;
// How far into a file its XML declaration may reach.
constexpr size_t kDeclarationReach = 256;
// A published tile has about seventy tags; a document with far more is no
// tile, and parsing it would cost memory in proportion.
constexpr size_t kMostTags = 1 << 14;

// Why a file is no tile: thrown from deep in the parse up to Parse, which
// gives its text to the caller.
struct Refusal {
  std::string why;
  bool otherDocument = false;  // a whole XML document, of another kind than a tile
};

bool IsBlank(char c) { return IsTupleBlank(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The encoding named by the XML declaration, folded to lower case; "" when
// there is none.
std::string DeclaredEncoding(std::string_view data) {
  if (data.substr(0, 5) != "<?xml") return "";
  const size_t end = data.substr(0, kDeclarationReach).find("?>");
  if (end == std::string_view::npos) return "";
  const std::string_view decl = data.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t i = at + 8;
  while (i < decl.size() && (IsBlank(decl[i]) || decl[i] == '=')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
  const char quote = decl[i++];
  const size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return "";
  return AsciiLower(decl.substr(i, close - i));
}

// The document as UTF-8 in a buffer of its own, ended by a NUL. Older tiles
// declare Shift_JIS; they are read as code page 932, its superset that the
// agency's files actually use.
// Returns whether `data` had to be converted into `out`.
bool ToUtf8(std::string_view data, std::string& out) {
  const std::string declared = DeclaredEncoding(data);
  if (declared.empty() || declared == "utf-8" || declared == "utf8") return false;
  const bool shiftJis = declared == "shift_jis" || declared == "shift-jis" || declared == "sjis" ||
                        declared == "x-sjis" || declared == "windows-31j" || declared == "cp932";
  const std::string from = shiftJis ? "CP932" : declared;
  size_t at = 0;
  switch (ConvertText("UTF-8", from.c_str(), data, &out, &at)) {
    case Converted::kDone:
      break;
    case Converted::kUnknown:
      throw Refusal{i18n::Fill(_("unknown encoding %1"), {declared})};
    case Converted::kInvalid:
      throw Refusal{i18n::Fill(_("not valid %1 text at byte %2"), {declared, std::to_string(at)})};
  }
  return true;
}

// The namespace a prefix stands for at `node`, from the declarations on it
// and its ancestors; "" when none is declared.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view prefix) {
  const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (pugi::xml_node n = node; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return "";
}

// Whether `node` is the element `local` of namespace `ns`, its prefix
// resolved through the declarations in scope.
bool Is(pugi::xml_node node, std::string_view ns, std::string_view local) {
  if (node.type() != pugi::node_element) return false;
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  const std::string_view own = colon == std::string_view::npos ? name : name.substr(colon + 1);
  if (own != local) return false;
  return NamespaceOf(node, colon == std::string_view::npos ? "" : name.substr(0, colon)) == ns;
}

std::string Shown(std::string_view ns, std::string_view local) {
  return "<" + std::string(ns == kGmlNamespace ? "gml:" : "") + std::string(local) + ">";
}

// The one child element of that name; refused when there is none or more.
pugi::xml_node Child(pugi::xml_node parent, std::string_view ns, std::string_view local) {
  pugi::xml_node found;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (!Is(c, ns, local)) continue;
    if (found) throw Refusal{i18n::Fill(_("malformed: more than one %1"), {Shown(ns, local)})};
    found = c;
  }
  if (!found) throw Refusal{i18n::Fill(_("malformed: no %1"), {Shown(ns, local)})};
  return found;
}

pugi::xml_node Path(pugi::xml_node from, std::initializer_list<std::string_view> gmlSteps) {
  for (std::string_view step : gmlSteps) from = Child(from, kGmlNamespace, step);
  return from;
}

// The character data of an element (its text and CDATA pieces), refused
// when it holds an element. One piece is the usual case and is not copied.
std::string_view TextOf(pugi::xml_node element, const char* shown, std::string* joined) {
  std::string_view one;
  int pieces = 0;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) throw Refusal{i18n::Fill(_("malformed: %1 holds an element"), {shown})};
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    if (++pieces == 1) {
      one = c.value();
      continue;
    }
    if (!joined) throw Refusal{i18n::Fill(_("malformed: %1 in pieces"), {shown})};
    if (pieces == 2) joined->assign(one);
    joined->append(c.value());
  }
  return pieces > 1 ? std::string_view(*joined) : one;
}

// Whole numbers or reals separated by blanks, as in <gml:low> or a corner.
template <typename T>
void Numbers(std::string_view text, T (&out)[2], const char* shown) {
  std::string s(Trimmed(text));
  const char* p = s.c_str();
  for (T& x : out) {
    while (IsBlank(*p)) ++p;
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_same_v<T, long>) {
      if (!IsDigit(*p)) throw Refusal{i18n::Fill(_("malformed: %1 is not two whole numbers"), {shown})};
      x = std::strtol(p, &end, 10);
    } else {
      x = std::strtod(p, &end);
    }
    if (end == p || errno != 0 || (*end != '\0' && !IsBlank(*end)) ||
        (std::is_same_v<T, double> && !std::isfinite(static_cast<double>(x))))
      throw Refusal{i18n::Fill(_("malformed: %1 is not two numbers"), {shown})};
    p = end;
  }
  while (IsBlank(*p)) ++p;
  if (*p != '\0') throw Refusal{i18n::Fill(_("malformed: %1 is not two numbers"), {shown})};
}

// Splits the tuple list into its tuples, each a type, a comma and a value,
// a few thousand runs of it at a time so that a list of any length is
// looked at in little memory.
void Tuples(std::string_view list, long cells, std::vector<Tuple>& out) {
  constexpr size_t kRunsAtOnce = 4096;
  out.reserve(static_cast<size_t>(std::min<long>(cells, static_cast<long>(list.size() / 8 + 1))));
  std::vector<std::string_view> runs;
  runs.reserve(kRunsAtOnce);
  while (!list.empty()) {
    runs.clear();
    list.remove_prefix(TupleRuns(list, kRunsAtOnce, runs));
    for (const std::string_view tuple : runs) {
      const size_t comma = TupleComma(tuple);
      const std::string_view value = comma == std::string_view::npos ? std::string_view() : tuple.substr(comma + 1);
      // The value must be a text the converter reads into exactly the
      // published number.
      if (comma == std::string_view::npos || !TupleValueIsPlain(tuple, comma, kLongestValue))
        throw Refusal{i18n::Fill(
            _("tuple %1 has no plain decimal of at most %2 characters: %3"),
            {std::to_string(out.size() + 1), std::to_string(kLongestValue), std::string(tuple.substr(0, 64))})};
      if (static_cast<long>(out.size()) == cells)
        throw Refusal{i18n::Fill(_("more than %1 values"), {std::to_string(cells)})};
      out.push_back({tuple.substr(0, comma), value});
    }
  }
}

Product ProductOf(std::string_view type, std::string_view name) {
  if (type == kTypeElevation5) return Product::kDem5A;
  if (type == kTypeTerrain5) return name.find("DEM5C") != std::string_view::npos ? Product::kDem5C : Product::kDem5B;
  if (type == kTypeElevation10)
    return name.find("DEM10A") != std::string_view::npos ? Product::kDem10A : Product::kDem10B;
  if (type == kTypeElevation1) return Product::kDem1A;
  throw Refusal{i18n::Fill(_("not an elevation tile (type %1)"), {std::string(type.substr(0, 64))})};
}

std::string_view TypeText(Product p) {
  switch (p) {
    case Product::kDem5A:
      return kTypeElevation5;
    case Product::kDem5B:
    case Product::kDem5C:
      return kTypeTerrain5;
    case Product::kDem10A:
    case Product::kDem10B:
      return kTypeElevation10;
    case Product::kDem1A:
      return kTypeElevation1;
  }
  return "";
}

// How often c stands in s: memchr leaps over the long stretches without
// it (a tuple list has no tag inside), where a byte-by-byte count would not.
size_t Count(std::string_view s, char c) {
  size_t n = 0;
  for (const char* p = s.data(); const void* hit = std::memchr(p, c, static_cast<size_t>(s.data() + s.size() - p));
       p = static_cast<const char*>(hit) + 1)
    ++n;
  return n;
}

std::string GridRefusal(const GmlTile& t) {
  return i18n::Fill(_("grid of %1 x %2 cells, not %3 x %4"),
                    {std::to_string(t.high[0] - t.low[0] + 1), std::to_string(t.high[1] - t.low[1] + 1),
                     std::to_string(kTileColumns), std::to_string(kTileRows)});
}

GmlTile Read(std::string& bytes, std::string_view name) {
  if (bytes.empty()) throw Refusal{_("the file is empty")};
  if (bytes.rfind(kUtf8Bom, 0) == 0) bytes.erase(0, kUtf8Bom.size());
  if (Count(bytes, '<') > kMostTags)
    throw Refusal{i18n::Fill(_("more than %1 tags: not a published tile"), {std::to_string(kMostTags)})};
  GmlTile tile;
  std::string converted;
  if (ToUtf8(bytes, converted)) {
    std::string().swap(bytes);
    tile.bytes = std::move(converted);
  } else {
    tile.bytes = std::move(bytes);
  }
  const size_t size = tile.bytes.size();

  // Comments and processing instructions are left out; a DOCTYPE is kept
  // only to be refused, since a tile has none and its entities could change
  // what the text says. Parsed as a fragment, so that text beside the root
  // is kept to be refused too: the parser would drop it, and take a second
  // root, though neither is well-formed XML.
  // The parser ends its buffer on the last byte, and drops that byte when
  // it is text; a blank put after the document is what it drops then.
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_doctype | pugi::parse_fragment;
  tile.bytes.push_back('\n');
  const pugi::xml_parse_result r = doc.load_buffer_inplace(tile.bytes.data(), size + 1, flags, pugi::encoding_utf8);
  if (r && !doc.document_element()) throw Refusal{_("not a published tile: no XML element")};
  if (!r) {
    // A download cut short ends inside an element.
    if (static_cast<size_t>(r.offset) + 16 >= size)
      throw Refusal{
          i18n::Fill(_("cut off: the XML ends at byte %1 before its elements close"), {std::to_string(size)})};
    throw Refusal{i18n::Fill(_("malformed XML at byte %1: %2"), {std::to_string(r.offset), r.description()})};
  }
  int elements = 0;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) throw Refusal{_("a DOCTYPE (a published tile has none)")};
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      throw Refusal{_("malformed XML: text outside the root element")};
    if (c.type() == pugi::node_element && ++elements == 2)
      throw Refusal{i18n::Fill(_("malformed XML: an element <%1> after the root element"),
                               {std::string(c.name()).substr(0, 64)})};
  }
  const pugi::xml_node root = doc.document_element();
  if (!Is(root, kFgdNamespace, "Dataset"))
    throw Refusal{i18n::Fill(_("not a published tile: the root is <%1>, not <Dataset>"),
                             {std::string(root.name()).substr(0, 64)}),
                  true};

  const pugi::xml_node dem = Child(root, kFgdNamespace, "DEM");
  tile.product = ProductOf(Trimmed(TextOf(Child(dem, kFgdNamespace, "type"), "<type>", nullptr)), name);
  tile.mesh = Trimmed(TextOf(Child(dem, kFgdNamespace, "mesh"), "<mesh>", nullptr));
  const pugi::xml_node coverage = Child(dem, kFgdNamespace, "coverage");

  const pugi::xml_node envelope = Path(coverage, {"boundedBy", "Envelope"});
  tile.srsName = envelope.attribute("srsName").value();
  Numbers(TextOf(Child(envelope, kGmlNamespace, "lowerCorner"), "<gml:lowerCorner>", nullptr), tile.lower,
          "<gml:lowerCorner>");
  Numbers(TextOf(Child(envelope, kGmlNamespace, "upperCorner"), "<gml:upperCorner>", nullptr), tile.upper,
          "<gml:upperCorner>");

  const pugi::xml_node grid = Path(coverage, {"gridDomain", "Grid", "limits", "GridEnvelope"});
  Numbers(TextOf(Child(grid, kGmlNamespace, "low"), "<gml:low>", nullptr), tile.low, "<gml:low>");
  Numbers(TextOf(Child(grid, kGmlNamespace, "high"), "<gml:high>", nullptr), tile.high, "<gml:high>");
  if (tile.high[0] < tile.low[0] || tile.high[1] < tile.low[1])
    throw Refusal{_("malformed: <gml:high> below <gml:low>")};
  const long cells = (tile.high[0] - tile.low[0] + 1) * (tile.high[1] - tile.low[1] + 1);
  // A 5 m tile's grid is fixed; refusing another one here keeps its tuples
  // within a tile's count.
  if (IsFiveMetre(tile.product) &&
      (tile.low[0] != 0 || tile.low[1] != 0 || tile.high[0] != kTileColumns - 1 || tile.high[1] != kTileRows - 1))
    throw Refusal{GridRefusal(tile)};
  if (tile.high[0] - tile.low[0] >= kMostCells || tile.high[1] - tile.low[1] >= kMostCells || cells > kMostCells)
    throw Refusal{i18n::Fill(_("a grid of more than %1 cells"), {std::to_string(kMostCells)})};

  const pugi::xml_node function = Path(coverage, {"coverageFunction", "GridFunction"});
  tile.order = Child(function, kGmlNamespace, "sequenceRule").attribute("order").value();
  Numbers(TextOf(Child(function, kGmlNamespace, "startPoint"), "<gml:startPoint>", nullptr), tile.start,
          "<gml:startPoint>");

  const pugi::xml_node list = Path(coverage, {"rangeSet", "DataBlock", "tupleList"});
  Tuples(TextOf(list, "<gml:tupleList>", &tile.joined), cells, tile.tuples);
  return tile;
}

std::string Degrees(const double (&at)[2]) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g %.9g", at[0], at[1]);
  return buf;
}

// Arc-seconds to seven digits, as a cell's size is shown.
std::string Seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.7g", seconds);
  return buf;
}

// Refuses an envelope that is not the square its mesh code names.
Status EnvelopeOff(const GmlTile& t, const mesh::Square& square) {
  const double lower[2] = {square.south, square.west}, upper[2] = {square.north, square.east};
  for (int i = 0; i < 2; ++i)
    if (std::fabs(t.lower[i] - lower[i]) > kEnvelopeSlack || std::fabs(t.upper[i] - upper[i]) > kEnvelopeSlack)
      return Status::Failed(i18n::Fill(_("envelope %1 - %2 is not the square of <mesh> %3 (%4 - %5)"),
                                       {Degrees(t.lower), Degrees(t.upper), t.mesh, Degrees(lower), Degrees(upper)}));
  return Status::Ok();
}

void Put(char*& w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  w += s.size();
}

std::string StartLines(long column, long row) {
  return std::string(kMarkerLine) + "<gml:startPoint>" + std::to_string(column) + " " + std::to_string(row) +
         "</gml:startPoint>\r\n";
}

}  // namespace

bool IsFiveMetre(Product p) { return p == Product::kDem5A || p == Product::kDem5B || p == Product::kDem5C; }

double LargestCellSeconds(Product p) {
  switch (p) {
    case Product::kDem10A:
    case Product::kDem10B:
      return 0.4;
    case Product::kDem1A:
      return 0.2;
    case Product::kDem5A:
    case Product::kDem5B:
    case Product::kDem5C:
      break;
  }
  return 0.2;
}

Parsed Parse(std::string bytes, std::string_view name) {
  try {
    return Parsed{Read(bytes, name), false};
  } catch (const Refusal& r) {
    return Parsed{Status::Failed(r.why), r.otherDocument};
  }
}

Status CheckFiveMetre(const GmlTile& t) {
  if (!IsFiveMetre(t.product))
    return Status::Failed(i18n::Fill(_("not a 5 m elevation tile (type %1)"), {std::string(TypeText(t.product))}));
  if (t.mesh.size() != kMeshLength || t.mesh.find_first_not_of("0123456789") != std::string::npos)
    return Status::Failed(i18n::Fill(_("<mesh> %1 is not 8 digits"), {t.mesh.substr(0, 64)}));
  const std::optional<mesh::Square> square = mesh::SquareOf(t.mesh);
  if (!square) return Status::Failed(i18n::Fill(_("<mesh> %1 names no square (%2)"), {t.mesh, _(mesh::kNoSquare)}));
  if (!crs::EpsgOfSrsName(t.srsName))
    return Status::Failed(i18n::Fill(_("unknown coordinate system %1"), {t.srsName.substr(0, 64)}));
  if (t.low[0] != 0 || t.low[1] != 0 || t.high[0] != kTileColumns - 1 || t.high[1] != kTileRows - 1)
    return Status::Failed(GridRefusal(t));
  if (Status off = EnvelopeOff(t, *square); !off.ok()) return off;
  if (t.order != "+x-y")
    return Status::Failed(i18n::Fill(_("values in the order %1, not +x-y"), {t.order.substr(0, 64)}));
  if (t.start[0] < 0 || t.start[1] < 0 || t.start[0] >= kTileColumns || t.start[1] >= kTileRows)
    return Status::Failed(i18n::Fill(_("start point outside the %1 x %2 grid"),
                                     {std::to_string(kTileColumns), std::to_string(kTileRows)}));
  const long room = kTileCells - (t.start[1] * kTileColumns + t.start[0]);
  const long values = static_cast<long>(t.tuples.size());
  if (values > room)
    return Status::Failed(i18n::Fill(
        _("%1 values do not fit after the start point %2 %3 (room for %4)"),
        {std::to_string(values), std::to_string(t.start[0]), std::to_string(t.start[1]), std::to_string(room)}));
  return Status::Ok();
}

Status GridOf(const GmlTile& t, bool seaZero, Grid& grid, long* seaCells) {
  if (IsFiveMetre(t.product)) return Status::Failed(_("a 5 m tile is the converter's input, not a grid of its own"));
  if (!crs::EpsgOfSrsName(t.srsName))
    return Status::Failed(i18n::Fill(_("unknown coordinate system %1"), {t.srsName.substr(0, 64)}));
  const bool jisLength = t.mesh.size() == 6 || t.mesh.size() == kMeshLength;
  const std::optional<mesh::Square> square = jisLength ? mesh::SquareOf(t.mesh) : std::nullopt;
  if (square) {
    if (Status off = EnvelopeOff(t, *square); !off.ok()) return off;
  } else if (t.product != Product::kDem1A) {
    return Status::Failed(i18n::Fill(_("<mesh> %1 names no second- or third-level square"), {t.mesh.substr(0, 64)}));
  }
  if (!(t.lower[0] < t.upper[0] && t.lower[1] < t.upper[1]))
    return Status::Failed(i18n::Fill(_("envelope %1 - %2 holds no ground"), {Degrees(t.lower), Degrees(t.upper)}));
  if (t.lower[0] < -90 || t.upper[0] > 90 || t.lower[1] < -180 || t.upper[1] > 180)
    return Status::Failed(i18n::Fill(_("envelope %1 - %2 is off the globe (latitude -90 to 90, longitude -180 to 180)"),
                                     {Degrees(t.lower), Degrees(t.upper)}));
  if (t.low[0] != 0 || t.low[1] != 0)
    return Status::Failed(
        i18n::Fill(_("a grid from %1 %2, not 0 0"), {std::to_string(t.low[0]), std::to_string(t.low[1])}));
  const long columns = t.high[0] + 1, rows = t.high[1] + 1;
  // In arc-seconds, so the check speaks the unit the cells are published in.
  const double sizes[2] = {(t.upper[1] - t.lower[1]) * 3600 / columns, (t.upper[0] - t.lower[0]) * 3600 / rows};
  for (double size : sizes) {
    const double steps = size / kCellStepSeconds;
    // The envelope's decimals carry about 1e-9 degree: a twentieth of a step.
    if (std::nearbyint(steps) < 1 || std::fabs(steps - std::nearbyint(steps)) > 0.05) {
      return Status::Failed(
          i18n::Fill(_("a grid of %1 x %2 cells does not divide its envelope evenly (cells of %3\" x %4\")"),
                     {std::to_string(columns), std::to_string(rows), Seconds(sizes[0]), Seconds(sizes[1])}));
    }
    // Compared in whole steps, which the envelope's slack cannot tip.
    if (std::nearbyint(steps) > std::nearbyint(LargestCellSeconds(t.product) / kCellStepSeconds)) {
      return Status::Failed(i18n::Fill(
          _("cells of %1\" x %2\", larger than a %3 tile's (at most %4\")"),
          {Seconds(sizes[0]), Seconds(sizes[1]), ProductName(t.product), Seconds(LargestCellSeconds(t.product))}));
    }
  }
  if (t.order != "+x-y")
    return Status::Failed(i18n::Fill(_("values in the order %1, not +x-y"), {t.order.substr(0, 64)}));
  if (t.start[0] < 0 || t.start[1] < 0 || t.start[0] >= columns || t.start[1] >= rows)
    return Status::Failed(
        i18n::Fill(_("start point outside the %1 x %2 grid"), {std::to_string(columns), std::to_string(rows)}));
  const long first = t.start[1] * columns + t.start[0];
  const long room = columns * rows - first;
  if (static_cast<long>(t.tuples.size()) > room)
    return Status::Failed(i18n::Fill(_("%1 values do not fit after the start point %2 %3 (room for %4)"),
                                     {std::to_string(t.tuples.size()), std::to_string(t.start[0]),
                                      std::to_string(t.start[1]), std::to_string(room)}));
  grid.columns = columns;
  grid.rows = rows;
  // The square's own edges where the code names one: the envelope's
  // decimals would make its cells differ from their neighbours' in the
  // tenth digit.
  grid.south = square ? square->south : t.lower[0];
  grid.west = square ? square->west : t.lower[1];
  grid.north = square ? square->north : t.upper[0];
  grid.east = square ? square->east : t.upper[1];
  grid.values.assign(static_cast<size_t>(columns * rows), kGridNoData);
  long sea = 0;
  for (size_t k = 0; k < t.tuples.size(); ++k) {
    const Tuple& tuple = t.tuples[k];
    float& cell = grid.values[static_cast<size_t>(first) + k];
    if (seaZero && tuple.label == kLabelSea) {
      cell = 0;
      ++sea;
      continue;
    }
    // The text is a plain decimal (the parse made sure): read as a double,
    // then the nearest single, as any reader of the text would.
    const std::string text(tuple.value);
    cell = static_cast<float>(std::strtod(text.c_str(), nullptr));
  }
  if (seaCells) *seaCells = sea;
  return Status::Ok();
}

std::vector<std::string_view> Cells(const GmlTile& t) {
  std::vector<std::string_view> cells(static_cast<size_t>(kTileCells));
  const size_t first = static_cast<size_t>(t.start[1] * kTileColumns + t.start[0]);
  for (size_t k = 0; k < t.tuples.size() && first + k < cells.size(); ++k) cells[first + k] = t.tuples[k].value;
  return cells;
}

std::string Lines(const GmlTile& t, bool seaZero, long* seaCells) {
  // The start line comes first, so the converter never carries a start
  // point over from the tile before.
  std::string out = StartLines(t.start[0], t.start[1]);
  const size_t head = out.size();
  out.resize(head + t.tuples.size() * (kAltiOpen.size() + kLongestValue + kAltiClose.size()));
  char* w = out.data() + head;
  long sea = 0;
  for (const Tuple& tuple : t.tuples) {
    Put(w, kAltiOpen);
    if (seaZero && tuple.label == kLabelSea) {
      Put(w, kSeaZeroText);
      ++sea;
    } else {
      Put(w, tuple.value);
    }
    Put(w, kAltiClose);
  }
  out.resize(static_cast<size_t>(w - out.data()));
  if (seaCells) *seaCells = sea;
  return out;
}

std::string LinesOfCells(const std::vector<std::string_view>& cells) {
  size_t first = 0, last = cells.size();
  while (first < cells.size() && cells[first].empty()) ++first;
  while (last > first && cells[last - 1].empty()) --last;
  if (first == cells.size()) first = last = 0;
  std::string out = StartLines(static_cast<long>(first % kTileColumns), static_cast<long>(first / kTileColumns));
  for (size_t k = first; k < last; ++k) {
    out += kAltiOpen;
    out += cells[k].empty() ? kNoDataText : cells[k];
    out += kAltiClose;
  }
  return out;
}

std::string DateOf(std::string_view name) {
  std::string date;
  size_t i = 0;
  while (i < name.size()) {
    if (!IsDigit(name[i])) {
      ++i;
      continue;
    }
    const size_t first = i;
    while (i < name.size() && IsDigit(name[i])) ++i;
    if (i - first == 8) date = name.substr(first, 8);
  }
  return date;
}

std::string OutputName(std::string_view name, const std::string& mesh) {
  const std::string first = mesh.substr(0, 4), second = mesh.substr(4, 2), third = mesh.substr(6, 2);
  const bool agrees =
      name.size() >= 17 && name.substr(7, 4) == first && name.substr(12, 2) == second && name.substr(15, 2) == third;
  if (agrees) return std::string(name);
  const std::string_view rest = name.size() > 18 && name[17] == '-' ? name.substr(18) : name;
  return "FG-GML-" + first + "-" + second + "-" + third + "-" + std::string(rest);
}

std::string SquareOfName(std::string_view name) {
  if (name.size() < 17 || !IsDigit(name[15]) || !IsDigit(name[16])) return "";
  return std::string(name.substr(15, 2));
}

const char* ProductName(Product p) {
  switch (p) {
    case Product::kDem5A:
      return "DEM5A";
    case Product::kDem5B:
      return "DEM5B";
    case Product::kDem5C:
      return "DEM5C";
    case Product::kDem10A:
      return "DEM10A";
    case Product::kDem10B:
      return "DEM10B";
    case Product::kDem1A:
      return "DEM1A";
  }
  return "";
}

std::optional<Product> ProductOfName(std::string_view text) {
  for (Product p :
       {Product::kDem5A, Product::kDem5B, Product::kDem5C, Product::kDem10A, Product::kDem10B, Product::kDem1A})
    if (text == ProductName(p)) return p;
  return std::nullopt;
}

}  // namespace published
