/*
 * Turns the bytes of one GML elevation tile into the converter's lines, or into a reason for
 * refusing it. Convert hands the bytes to Read, which brings them to UTF-8, checks the elements
 * before the tuple list, lets Tuples copy the values, and then checks the order, start point and
 * closing tag after the list. Any step gives up by throwing Refused, which Convert turns into the
 * refusal text. Inside, text is passed as views into the input or its converted copy, while the
 * finished Tile owns everything it holds. Dates and output names are worked out separately, from
 * file names.
 */
#include "tools/published_tile.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace published {
namespace {

// Compared byte for byte with the tile's <type> after conversion, so these literals must be
// compiled as UTF-8.
constexpr std::string_view kTypeElevation = "5mメッシュ（標高）";
constexpr std::string_view kTypeTerrain = "5mメッシュ（数値地形）";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kListOpen = "<gml:tupleList>";
constexpr std::string_view kListClose = "</gml:tupleList>";
constexpr std::string_view kMarkerLine = "<jps:startSequence>\r\n";
constexpr std::string_view kAltiOpen = "<alti>";
constexpr std::string_view kAltiClose = "</alti>\r\n";
constexpr int kMeshLength = 8;
// How far into a file its XML declaration may reach.
constexpr size_t kDeclarationReach = 256;

// Thrown from any depth below Read and caught only in Convert; a function called from elsewhere
// must not let it escape.
struct Refused {
  std::string why;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first blank of `s`, or npos.
size_t FirstBlank(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (IsBlank(s[i])) return i;
  return std::string_view::npos;
}

// The result points into the same buffer as s. Tuples depends on this when it turns a place in a
// trimmed line back into a position in the data.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text of the first <tag>...</tag> within `area`.
std::optional<std::string_view> Element(std::string_view area, std::string_view tag) {
  // Only the bare tag matches: an opening tag with attributes is not found. The area should be as
  // small as possible, since the first match wins.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t at = area.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + open.size();
  const size_t end = area.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return Trimmed(area.substr(from, end - from));
}

// For elements a tile can't do without: a missing one ends the reading with its tag in the
// refusal.
std::string_view Need(std::string_view area, std::string_view tag) {
  auto text = Element(area, tag);
  if (!text) throw Refused{"malformed: no <" + std::string(tag) + ">"};
  return *text;
}

// Two integers separated by blanks, as in <gml:low> or <gml:startPoint>.
std::optional<std::pair<long, long>> Pair(std::string_view s) {
  // "224 149" gives 224 and 149. Signs, a third number or other trailing text give nullopt.
  long v[2] = {0, 0};
  size_t i = 0;
  for (long& x : v) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const size_t first = i;
    while (i < s.size() && IsDigit(s[i]) && i - first < 6) x = x * 10 + (s[i++] - '0');
    if (i == first || (i < s.size() && !IsBlank(s[i]))) return std::nullopt;
  }
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i != s.size()) return std::nullopt;
  return std::make_pair(v[0], v[1]);
}

// A decimal number as the tiles write them: sign, digits, point, digits.
bool IsNumber(std::string_view v) {
  // "-9999.", "+3" and ".5" pass; "", "-", "." and "1e3" do not, because a digit is required and
  // nothing may follow the number.
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t digits = 0;
  while (i < v.size() && IsDigit(v[i])) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && IsDigit(v[i])) ++i, ++digits;
  }
  return digits > 0 && i == v.size();
}

// The encoding named by the XML declaration, folded to lower case; "" when
// there is none.
std::string DeclaredEncoding(std::string_view data) {
  // The declaration must start at the very first byte, so a byte order mark has to be removed
  // before the call. A declaration that is broken or too long counts as none.
  if (data.substr(0, 5) != "<?xml") return "";
  const size_t end = data.substr(0, kDeclarationReach).find("?>");
  if (end == std::string_view::npos) return "";
  const std::string_view decl = data.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  // 8 is the length of "encoding". From encoding="Shift_JIS" the loop skips the "=", the quote is
  // remembered, and the text up to the same quote gives "shift_jis".
  size_t i = at + 8;
  while (i < decl.size() && (IsBlank(decl[i]) || decl[i] == '=')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
  const char quote = decl[i++];
  const size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return "";
  return Lower(decl.substr(i, close - i));
}

// Owns the conversion descriptor. iconv_open reports failure as -1, which must not be closed, and
// copying is barred because two owners would close the same descriptor twice.
struct Iconv {
  iconv_t cd;
  explicit Iconv(const char* from) : cd(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
};

// Older tiles declare Shift_JIS; they are read as code page 932, its superset
// that the agency's files actually use.
std::string ToUtf8(std::string_view data, const std::string& declared) {
  // The spellings are all lower case, as DeclaredEncoding folds the name. Any other name goes to
  // iconv unchanged, which decides whether it knows it.
  const bool shiftJis = declared == "shift_jis" || declared == "shift-jis" || declared == "sjis" ||
                        declared == "x-sjis" || declared == "windows-31j" || declared == "cp932";
  const std::string from = shiftJis ? "CP932" : declared;
  Iconv conv(from.c_str());
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) throw Refused{"unknown encoding " + declared};
  // A byte of code page 932 becomes at most three bytes of UTF-8.
  std::string out(data.size() * 3 + 16, '\0');
  // iconv takes a non-const pointer but only reads the input through it.
  char* in = const_cast<char*>(data.data());
  size_t inLeft = data.size();
  char* to = out.data();
  size_t toLeft = out.size();
  // iconv leaves inLeft at what it has not consumed, so the difference is the offset where it
  // stopped: 100 bytes with 40 left gives byte 60.
  if (iconv(conv.cd, &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1))
    throw Refused{"not valid " + declared + " text at byte " + std::to_string(data.size() - inLeft)};
  // toLeft is the unused room, so this cuts the string to the bytes written.
  out.resize(out.size() - toLeft);
  return out;
}

// The type alone settles DEM5A. For the other type the file name decides, and a name without
// "DEM5C" counts as DEM5B even if it doesn't say so.
Product ProductOf(std::string_view type, std::string_view name) {
  if (type == kTypeElevation) return Product::kDem5A;
  if (type == kTypeTerrain) return name.find("DEM5C") != std::string_view::npos ? Product::kDem5C : Product::kDem5B;
  throw Refused{"not a 5 m elevation tile (type " + std::string(type) + ")"};
}

// The root element's name, from its opening tag after the declaration and
// any comments.
std::string_view RootName(std::string_view data) {
  size_t i = 0;
  while (true) {
    i = data.find('<', i);
    if (i == std::string_view::npos || i + 1 >= data.size()) throw Refused{"malformed: no root element"};
    // Declarations and comments open with "<?" or "<!"; each is passed over to its ">" and the
    // search goes on. The bound tested above keeps data[i + 1] within the data.
    if (data[i + 1] != '?' && data[i + 1] != '!') break;
    const size_t end = data.find('>', i);
    if (end == std::string_view::npos) throw Refused{"malformed: no root element"};
    i = end + 1;
  }
  // The name keeps its prefix and stops before attributes, so it can be matched with the closing
  // tag at the end of the file.
  size_t e = i + 1;
  while (e < data.size() && !IsBlank(data[e]) && data[e] != '>' && data[e] != '/') ++e;
  return data.substr(i + 1, e - i - 1);
}

// Writes one <alti> line per tuple of the list that starts at `pos`, and
// returns the position after the list's closing tag. One value per line is
// the published form, so lines are found with memchr and split further only
// when one holds a blank.
size_t Tuples(std::string_view data, size_t pos, Tile& tile) {
  // Each tuple gives its value text and the fixed bytes of its line.
  const size_t fixed = kAltiOpen.size() + kAltiClose.size();
  // Sized for the worst case so that take can copy without checking room: the values together
  // can't exceed the bytes left in data, and at most kTileCells lines each add 6 + 9 = 15 fixed
  // bytes.
  tile.alti.reset(new char[(data.size() - pos) + static_cast<size_t>(kTileCells) * fixed]);
  char* w = tile.alti.get();
  const char* p = data.data() + pos;
  const char* const end = data.data() + data.size();
  long count = 0;
  // Takes one "kind,value" tuple and keeps what follows the first comma: "x,12.34" becomes
  // "<alti>12.34</alti>" and CR LF. A second comma stays in the value and makes IsNumber refuse
  // it.
  auto take = [&](std::string_view tuple) {
    const size_t comma = tuple.find(',');
    const std::string_view value = comma == std::string_view::npos ? std::string_view() : tuple.substr(comma + 1);
    ++count;
    if (comma == std::string_view::npos || !IsNumber(value))
      throw Refused{"tuple " + std::to_string(count) + " has no number: " + std::string(tuple)};
    // Must stay ahead of the copying below, as the buffer only has room for the fixed bytes of
    // kTileCells lines.
    if (count > kTileCells) throw Refused{"more than " + std::to_string(kTileCells) + " values"};
    std::memcpy(w, kAltiOpen.data(), kAltiOpen.size());
    w += kAltiOpen.size();
    std::memcpy(w, value.data(), value.size());
    w += value.size();
    std::memcpy(w, kAltiClose.data(), kAltiClose.size());
    w += kAltiClose.size();
  };
  while (true) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) nl = end;
    // Trimming also removes the CR of a CR LF ending. The view still points into data.
    std::string_view line = Trimmed(std::string_view(p, static_cast<size_t>(nl - p)));
    // p moves on before the line is looked at, so the continue below can't loop on the same line;
    // a last line without a newline leaves p at end.
    p = nl == end ? end : nl + 1;
    if (line.empty()) {
      if (p == end) throw Refused{"cut off: the tuple list has no end"};
      continue;
    }
    // A "<" ends the list, but tuples before it on the same line still count. Without one, close
    // is npos and substr takes the whole line.
    const size_t close = line.find('<');
    std::string_view tuples = line.substr(0, close);
    if (FirstBlank(tuples) == std::string_view::npos) {
      if (!tuples.empty()) take(tuples);
    } else {
      // Splits "a,1 b,2" into two tuples; trimming on each round copes with runs of blanks between
      // them.
      while (!(tuples = Trimmed(tuples)).empty()) {
        const size_t blank = FirstBlank(tuples);
        take(tuples.substr(0, blank));
        tuples = blank == std::string_view::npos ? std::string_view() : tuples.substr(blank);
      }
    }
    if (close != std::string_view::npos) {
      // Goes back from the next line to the "<" itself, so that the closing tag can be checked
      // below and the returned position is exact.
      p = line.data() + close;
      break;
    }
    if (p == end) throw Refused{"cut off: the tuple list has no end"};
  }
  tile.altiSize = static_cast<size_t>(w - tile.alti.get());
  const size_t at = static_cast<size_t>(p - data.data());
  // The loop stops at any tag, so one that isn't the list's own closing tag is caught here.
  if (data.substr(at, kListClose.size()) != kListClose) throw Refused{"malformed: the tuple list has no end"};
  tile.values = count;
  return at + kListClose.size();
}

Tile Read(std::string_view data, std::string_view name) {
  // Comes first because DeclaredEncoding looks for "<?xml" at byte 0.
  if (data.substr(0, kUtf8Bom.size()) == kUtf8Bom) data.remove_prefix(kUtf8Bom.size());
  const std::string declared = DeclaredEncoding(data);
  // data becomes a view into this string, so it has to live until Read returns. Views such as mesh
  // don't outlast it either, which is why Tile holds copies.
  std::string converted;
  // With no declaration the bytes are taken as UTF-8, without a conversion.
  if (!declared.empty() && declared != "utf-8" && declared != "utf8") {
    converted = ToUtf8(data, declared);
    data = converted;
  }
  const size_t list = data.find(kListOpen);
  if (list == std::string_view::npos) throw Refused{"malformed or cut off: no <gml:tupleList>"};
  // Looking up elements in head alone keeps a missing tag from causing a scan through the whole
  // tuple list.
  const std::string_view head = data.substr(0, list);

  Tile tile;
  tile.product = ProductOf(Need(head, "type"), name);
  const std::string_view mesh = Need(head, "mesh");
  if (mesh.size() != kMeshLength || mesh.find_first_not_of("0123456789") != std::string_view::npos)
    throw Refused{"<mesh> " + std::string(mesh) + " is not 8 digits"};
  tile.mesh = mesh;
  const auto low = Pair(Need(head, "gml:low"));
  const auto high = Pair(Need(head, "gml:high"));
  if (!low || !high || high->first < low->first || high->second < low->second)
    throw Refused{"malformed: <gml:GridEnvelope> is not two pairs of numbers"};
  // The only envelope accepted is 0 0 to 224 149; Tuples and the room computed below rest on this
  // fixed grid.
  if (low->first != 0 || low->second != 0 || high->first != kTileColumns - 1 || high->second != kTileRows - 1)
    throw Refused{"grid of " + std::to_string(high->first - low->first + 1) + " x " +
                  std::to_string(high->second - low->second + 1) + " cells, not " + std::to_string(kTileColumns) +
                  " x " + std::to_string(kTileRows)};

  const size_t after = Tuples(data, list + kListOpen.size(), tile);
  const std::string_view tail = data.substr(after);
  const size_t rule = tail.find("<gml:sequenceRule");
  if (rule == std::string_view::npos) throw Refused{"malformed or cut off: no <gml:sequenceRule>"};
  // Searched from the rule's tag onwards, then compared with its ">", so an order attribute of a
  // later element is not taken for this one's.
  const size_t order = tail.find("order=\"", rule);
  const size_t ruleEnd = tail.find('>', rule);
  if (order == std::string_view::npos || order > ruleEnd) throw Refused{"malformed: <gml:sequenceRule> has no order"};
  // 7 is the length of order=" . With it at 20 and the closing quote at 31, the text is the 4
  // characters from 27. Without a closing quote the length is huge, substr stops at the end, and
  // the comparison below refuses the text.
  const std::string_view orderText = tail.substr(order + 7, tail.find('"', order + 7) - order - 7);
  if (orderText != "+x-y") throw Refused{"values in the order " + std::string(orderText) + ", not +x-y"};
  const auto start = Pair(Need(tail, "gml:startPoint"));
  if (!start || start->first >= kTileColumns || start->second >= kTileRows)
    throw Refused{"start point outside the 225 x 150 grid"};
  tile.startColumn = static_cast<int>(start->first);
  tile.startRow = static_cast<int>(start->second);
  // Cells from the start point to the end of the grid. Starting at column 10, row 2 leaves 33750 -
  // (2 * 225 + 10) = 33290. Fewer values than that are accepted; more are refused.
  const long room = kTileCells - (static_cast<long>(tile.startRow) * kTileColumns + tile.startColumn);
  if (tile.values > room)
    throw Refused{std::to_string(tile.values) + " values do not fit after the start point " +
                  std::to_string(tile.startColumn) + " " + std::to_string(tile.startRow) + " (room for " +
                  std::to_string(room) + ")"};

  // A file cut off after the list may still have every value, so it must also end with the root's
  // closing tag; only blanks may follow that.
  const std::string root = "</" + std::string(RootName(data)) + ">";
  const std::string_view rest = Trimmed(tail);
  if (rest.size() < root.size() || rest.substr(rest.size() - root.size()) != root)
    throw Refused{"cut off: no closing " + root};

  // The start line comes first, so the converter never carries a start point
  // over from the tile before.
  tile.startLines = std::string(kMarkerLine) + "<gml:startPoint>" + std::to_string(tile.startColumn) + " " +
                    std::to_string(tile.startRow) + "</gml:startPoint>\r\n";
  return tile;
}

}  // namespace

// Either tile is set and refusal is empty, or the other way round. Only Refused is caught, so a
// failure such as running out of memory goes on to the caller.
Outcome Convert(std::string_view bytes, std::string_view name) {
  try {
    return Outcome{Read(bytes, name), ""};
  } catch (const Refused& r) {
    return Outcome{std::nullopt, r.why};
  }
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
    // The run must be exactly eight digits, and a later one replaces an earlier one.
    // "FG-GML-5339-45-00-DEM5A-20161001.xml" has runs of 4, 2, 2, 1 and 8 digits and gives
    // "20161001".
    if (i - first == 8) date = name.substr(first, 8);
  }
  return date;
}

std::string OutputName(std::string_view name, const std::string& mesh) {
  // mesh is expected to be the 8 digits that Read has checked; substr throws when the string is
  // too short for its start.
  const std::string first = mesh.substr(0, 4), second = mesh.substr(4, 2), third = mesh.substr(6, 2);
  // In "FG-GML-5339-45-00-DEM5A.xml" the codes stand at 7, 12 and 15. The size test comes first
  // because substr throws when it starts past the end.
  const bool agrees =
      name.size() >= 17 && name.substr(7, 4) == first && name.substr(12, 2) == second && name.substr(15, 2) == third;
  if (agrees) return std::string(name);
  // A "-" at 17 is taken as the end of an old prefix, which is replaced, not doubled. With mesh
  // 53394611, "FG-GML-5339-45-00-DEM5A.xml" becomes "FG-GML-5339-46-11-DEM5A.xml", and "a.xml"
  // becomes "FG-GML-5339-46-11-a.xml".
  const std::string_view rest = name.size() > 18 && name[17] == '-' ? name.substr(18) : name;
  return "FG-GML-" + first + "-" + second + "-" + third + "-" + std::string(rest);
}

const char* ProductName(Product p) {
  // Without a default case, compilers can warn when a new Product is not handled; the return after
  // the switch covers values outside the enum.
  switch (p) {
    case Product::kDem5A:
      return "DEM5A";
    case Product::kDem5B:
      return "DEM5B";
    case Product::kDem5C:
      return "DEM5C";
  }
  return "";
}

}  // namespace published
