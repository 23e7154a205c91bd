// maketiles: writes folders of elevation tiles for tests, demos and
// benchmarks. The terrain is integer value noise, so a seed gives the same
// tiles on every machine; every fault the converter must meet can be asked
// for by name.
//
// Faults: lf-only, no-marker, marker-last, no-blank, bad-start, empty@N,
// indent@N, unclosed@N, range@N (3276.75), huge@N (1E39), nodata@N (-9999).
// INDEX counts a tile's values from 0, in file order.
//
// --values-out writes the grid the tiles describe, as the converter should
// place it: 1500 x 2250 little-endian int32 centimetres, row-major from the
// north-west corner, -999900 where no value lands. Values given by --set,
// --constant, --values-file or a value fault count as written (one that is
// not a decimal with at most two places makes it refuse); line and start
// faults are not applied to it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conversion/encoding.h"
#include "tools/common/cli.h"
#include "tools/common/output_file.h"
#include "tools/common/regular_file.h"

namespace {

// Turns command-line options into one XML tile per chosen square and, when asked, into a binary
// grid of the same values. ParseOptions fills an Options that nothing changes afterwards, and main
// then has TileText build each tile and WriteValues build the grid. Both take their texts from
// ValueText and their length from ValueCount, so the grid cannot disagree with the tiles about a
// value. Place ties a value's position in a tile to its grid cell, for the terrain and for the
// grid alike.
constexpr int kTileRows = TileRows;
constexpr int kTileColumns = TileColumns;
constexpr int kGridRows = GridRows;
constexpr int kGridColumns = GridColumns;
constexpr int32_t kNoDataCm = NoDataValue * 100;

// A value's text is chosen in a fixed order: `set`, then `constant`, then `fileValues`, then the
// terrain. Indexes in `set`, `indent` and `unclosed` apply to the same value of every square; one
// past the last value has no effect.
struct Options {
  std::string out;
  std::string first = "5339";
  std::string second = "45";
  std::vector<int> squares;  // tens digit: row from the south; units: column
  uint64_t seed = 1;
  int startColumn = 0;
  int startRow = 0;
  // Unset means derived: the number of values in the file if one was given, else what is left of
  // the tile after the start point.
  std::optional<long> count;
  std::optional<std::string> constant;
  std::vector<std::string> fileValues;
  // Tells an empty values file, which gives tiles without values, from no file at all, which gives
  // terrain.
  bool haveFileValues = false;
  std::map<long, std::string> set;
  std::vector<long> indent;
  std::vector<long> unclosed;
  std::string eol = "\r\n";
  std::string marker = "after";
  // Replaces only the text inside the startPoint element, whereas startLine replaces the whole
  // line, tags included, and wins when both are set.
  std::optional<std::string> startText;
  std::optional<std::string> startLine;
  std::string layout = "point";
  std::string valuesOut;
};

// A test tool: its help is not translated.
constexpr const char* kSynopsis =
    "usage: maketiles --out=DIR [OPTION]...\n"
    "\n"
    "Writes a folder of elevation tiles in velmora's layout, from integer value noise\n"
    "(the same tiles for a seed on every machine), with faults asked for by name.\n";

// Every option of maketiles takes a value; getopt_long tells them by name.
constexpr int kOptValue = 0x200;

// Since all entries share one code, ParseOptions tells them apart by the name at getopt_long's
// index; an option added here also needs a branch there.
const cli::Program kProgram{"maketiles",
                            kSynopsis,
                            {
                                {"out", kOptValue, "DIR", "the folder (made when missing)"},
                                {"mesh", kOptValue, "5339-45", "the second-level mesh"},
                                {"squares", kOptValue, "all|00,01,..", "the third-level squares"},
                                {"seed", kOptValue, "N", "the terrain's seed"},
                                {"start", kOptValue, "C,R", "each tile's start point"},
                                {"count", kOptValue, "N", "values per tile"},
                                {"constant", kOptValue, "TEXT", "every value this text"},
                                {"values-file", kOptValue, "PATH", "the values, one a line"},
                                {"set", kOptValue, "INDEX=TEXT", "one value's text (INDEX from 0, in file order)"},
                                {"fault", kOptValue, "NAME[@INDEX]",
                                 "lf-only, no-marker, marker-last, no-blank,\n"
                                 "bad-start, empty@N, indent@N, unclosed@N, range@N,\n"
                                 "huge@N, nodata@N"},
                                {"eol", kOptValue, "crlf|lf|cr", "line ends"},
                                {"marker", kOptValue, "after|before|none|last", nullptr},
                                {"start-text", kOptValue, "TEXT", "the start line's text"},
                                {"layout", kOptValue, "point|bare|wrapped", nullptr},
                                {"values-out", kOptValue, "FILE", "the grid the tiles describe, as int32 centimetres"},
                            },
                            nullptr};

// A value given that cannot be used: a usage error.
[[noreturn]] void Fail(const std::string& why) { cli::UsageError(kProgram, why); }

// A file that cannot be made or read.
[[noreturn]] void Broken(const std::string& why) {
  cli::Error(kProgram, why);
  std::exit(cli::kExitFailed);
}

// Reads the whole text as a decimal number or ends with a usage error. Leading blanks and a sign
// are accepted, as strtol does.
long ParseLong(const std::string& s, const char* what) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an earlier error would otherwise
  // refuse a good number.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The empty text needs its own test: strtol stops at its terminator, which looks like a number
  // read to the end.
  if (s.empty() || *end != '\0' || errno != 0) Fail(std::string("bad ") + what + ": " + s);
  return v;
}

// ---------------------------------------------------------------- terrain

uint64_t Mix(uint64_t x) {
  // Unsigned arithmetic wraps by definition, so the result is the same on every machine. Each step
  // can be undone, so two different inputs never give the same output. Changing a constant or a
  // shift changes the terrain of every seed.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Height of a lattice point in [-amplitude, amplitude].
int64_t Lattice(uint64_t seed, int octave, int64_t r, int64_t c, int64_t amplitude) {
  // Column, row and octave are mixed in one after the other rather than combined at once, so that
  // swapping row and column gives another height. Negative coordinates wrap to large unsigned
  // numbers, which is well defined.
  uint64_t h =
      Mix(seed ^ Mix(static_cast<uint64_t>(octave) ^ Mix(static_cast<uint64_t>(r) ^ Mix(static_cast<uint64_t>(c)))));
  // The remainder runs from 0 to twice the amplitude: for 120, h % 241 is 0 to 240, and the result
  // -120 to 120.
  return static_cast<int64_t>(h % static_cast<uint64_t>(2 * amplitude + 1)) - amplitude;
}

// Smoothstep-weighted interpolation, all in integers: num / den.
int64_t Smooth(int64_t a, int64_t b, int64_t f, int64_t spacing) {
  // The weight 3t^2 - 2t^3 for t = f / spacing, multiplied through by spacing cubed to stay in
  // integers. With spacing 10, f = 5 gives 25 * 20 = 500 of 1000, exactly half; f = 2 gives 4 * 26
  // = 104 of 1000.
  const int64_t num = f * f * (3 * spacing - 2 * f);
  const int64_t den = spacing * spacing * spacing;
  // Multiplying before dividing keeps the precision. At the widest octave the product stays under
  // 180000 * 600^3, about 3.9e13, well inside int64_t.
  return a + (b - a) * num / den;
}

// Terrain height in centimetres at a cell of the second-level grid (rows may
// run past the grid when a tile spills over). Mostly land up to a few hundred
// metres, with some sea (no data) and a little land below sea level, so the
// integer encodings meet negative values and the no-data value.
int32_t TerrainCm(uint64_t seed, int64_t row, int64_t column) {
  struct Octave {
    int64_t spacing, amplitude;
  };
  // Spacing in cells, amplitude in centimetres: coarse octaves shape hills, fine ones add
  // roughness. The amplitudes add up to 127020, so around the base of 60000 a height stays between
  // -67020 and 187020.
  static const Octave octaves[] = {{600, 90000}, {160, 30000}, {40, 6000}, {10, 900}, {3, 120}};
  int64_t h = 60000;
  // The octave's number goes into the hash, so octaves do not repeat each other's pattern where
  // their lattice coordinates coincide.
  int o = 0;
  for (const Octave& oc : octaves) {
    // Division rounded down, where C++ rounds toward zero. Row -1 with spacing 10 gives -10 / 10 =
    // -1 and a remainder fr of 9; plain division would give 0 and a remainder of -1, outside the
    // range Smooth expects.
    const int64_t r0 = row >= 0 ? row / oc.spacing : (row - oc.spacing + 1) / oc.spacing;
    const int64_t c0 = column >= 0 ? column / oc.spacing : (column - oc.spacing + 1) / oc.spacing;
    const int64_t fr = row - r0 * oc.spacing, fc = column - c0 * oc.spacing;
    // Interpolates along the columns on the lattice rows above and below the cell; the two results
    // are then blended by the row's remainder.
    const int64_t top =
        Smooth(Lattice(seed, o, r0, c0, oc.amplitude), Lattice(seed, o, r0, c0 + 1, oc.amplitude), fc, oc.spacing);
    const int64_t bottom = Smooth(Lattice(seed, o, r0 + 1, c0, oc.amplitude),
                                  Lattice(seed, o, r0 + 1, c0 + 1, oc.amplitude), fc, oc.spacing);
    h += Smooth(top, bottom, fr, oc.spacing);
    ++o;
  }
  // Anything lower than 15 m below zero becomes sea. Heights from -1500 to -1 stay as land with
  // negative values.
  if (h < -1500) return kNoDataCm;
  return static_cast<int32_t>(std::min<int64_t>(h, 320000));
}

std::string CmText(int32_t cm) {
  if (cm == kNoDataCm) return NoDataText;
  char buf[32];
  // The sign is written apart from the digits, because -5 / 100 is 0 and would lose it: -5 gives
  // "-0.05", and -1234 gives "-12.34".
  const int32_t a = cm < 0 ? -cm : cm;
  std::snprintf(buf, sizeof buf, "%s%d.%02d", cm < 0 ? "-" : "", a / 100, a % 100);
  return buf;
}

// The centimetres of a decimal text with at most two decimals; nullopt for
// anything else.
std::optional<int32_t> TextCm(const std::string& s) {
  if (s == NoDataText) return kNoDataCm;
  size_t i = 0;
  bool negative = false;
  // One optional sign is consumed here; a second one is left for the digit loop, which finds no
  // digit and so refuses the text.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t whole = 0;
  // At most nine whole digits are read, so `whole` cannot overflow; a tenth is left over and
  // refused further down. At least one is required, so ".5" is refused while "5." passes.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) whole = whole * 10 + (s[i++] - '0'), ++digits;
  if (digits == 0) return std::nullopt;
  int64_t frac = 0;
  int fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && fracDigits < 2)
      frac = frac * 10 + (s[i++] - '0'), ++fracDigits;
  }
  // Whatever is left unread refuses the text: the E of "1E39", or the third decimal of "1.234".
  if (i != s.size()) return std::nullopt;
  // A single decimal counts tenths: "1.5" has read 5, which becomes 50 and makes 150 centimetres.
  if (fracDigits == 1) frac *= 10;
  const int64_t cm = whole * 100 + frac;
  // Tested in 64 bits before the cast, so that neither the value nor its negation can overflow
  // int32_t.
  if (cm > INT32_MAX / 2) return std::nullopt;
  return static_cast<int32_t>(negative ? -cm : cm);
}

// ---------------------------------------------------------------- options

std::vector<int> ParseSquares(const std::string& s) {
  std::vector<int> out;
  if (s == "all") {
    for (int q = 0; q < 100; ++q) out.push_back(q);
    return out;
  }
  size_t p = 0;
  // The bound includes the end of the text, so a trailing comma or an empty text yields an empty
  // item, which is refused. After the last item p is one past the end and the loop stops.
  while (p <= s.size()) {
    size_t e = s.find(',', p);
    if (e == std::string::npos) e = s.size();
    const std::string item = s.substr(p, e - p);
    if (item.size() != 2 || item[0] < '0' || item[0] > '9' || item[1] < '0' || item[1] > '9')
      Fail("a square is two digits, row then column: " + item);
    out.push_back((item[0] - '0') * 10 + (item[1] - '0'));
    p = e + 1;
  }
  return out;
}

void ApplyFault(Options& o, const std::string& spec) {
  const size_t at = spec.find('@');
  // Without an @, `at` is npos and substr takes the whole text as the name.
  const std::string name = spec.substr(0, at);
  const bool hasIndex = at != std::string::npos;
  const long index = hasIndex ? ParseLong(spec.substr(at + 1), "fault index") : 0;
  // Called first in each branch that uses `index`, since a fault given without @INDEX leaves it at
  // 0 and would silently hit the first value.
  auto needIndex = [&] {
    if (!hasIndex) Fail("fault " + name + " needs @INDEX");
  };
  if (name == "lf-only") {
    o.eol = "\n";
  } else if (name == "no-marker") {
    o.marker = "none";
  } else if (name == "marker-last") {
    o.marker = "last";
  } else if (name == "no-blank") {
    // Joins the two numbers without the blank: a start of 10,5 becomes "105".
    o.startText = std::to_string(o.startColumn) + std::to_string(o.startRow);
  } else if (name == "bad-start") {
    o.startLine = "startPoint " + std::to_string(o.startColumn) + " " + std::to_string(o.startRow);
  } else if (name == "empty") {
    needIndex();
    // Faults share the map with --set and are applied after it, so a fault replaces the text --set
    // gave for the same index. The empty text makes an element with nothing inside, which TextCm
    // refuses for --values-out.
    o.set[index] = "";
  } else if (name == "range") {
    needIndex();
    // In steps of 10 cm this is 32767.5, just past the 32767 a signed 16-bit number holds. It has
    // two decimals, so --values-out accepts it.
    o.set[index] = "3276.75";
  } else if (name == "huge") {
    needIndex();
    // Past the largest single-precision float, about 3.4E38. The exponent makes --values-out
    // refuse it.
    o.set[index] = "1E39";
  } else if (name == "nodata") {
    needIndex();
    o.set[index] = NoDataText;
  } else if (name == "indent") {
    needIndex();
    o.indent.push_back(index);
  } else if (name == "unclosed") {
    needIndex();
    o.unclosed.push_back(index);
  } else {
    Fail("unknown fault: " + name);
  }
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.squares = ParseSquares("all");
  std::vector<std::string> faults;
  const std::vector<option> longs = cli::LongOptions(kProgram);
  const std::string shorts = cli::ShortOptions(kProgram);
  // Keeps getopt_long from printing its own messages.
  opterr = 0;
  int index = -1;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), &index)) != -1;) {
    // Codes other than kOptValue must end in cli::Common, because `index` is meaningful only for a
    // long option found in the table.
    if (c != kOptValue) cli::Common(kProgram, c, argv);
    const std::string a = std::string("--") + longs[static_cast<size_t>(index)].name;
    auto value = []() -> std::string { return optarg; };
    if (a == "--out") {
      o.out = value();
    } else if (a == "--mesh") {
      const std::string m = value();
      if (m.size() != 7 || m[4] != '-') Fail("--mesh is AAAA-BB, e.g. 5339-45");
      o.first = m.substr(0, 4);
      o.second = m.substr(5, 2);
    } else if (a == "--squares") {
      o.squares = ParseSquares(value());
    } else if (a == "--seed") {
      // Read as a signed number, so a negative seed is accepted and wraps: -1 becomes the largest
      // 64-bit value.
      o.seed = static_cast<uint64_t>(ParseLong(value(), "seed"));
    } else if (a == "--start") {
      const std::string s = value();
      // A blank separates as well as a comma, so the text of a start point, such as "10 5", can be
      // given as it stands.
      const size_t comma = s.find_first_of(", ");
      if (comma == std::string::npos) Fail("--start is COLUMN,ROW");
      o.startColumn = static_cast<int>(ParseLong(s.substr(0, comma), "start column"));
      o.startRow = static_cast<int>(ParseLong(s.substr(comma + 1), "start row"));
    } else if (a == "--count") {
      o.count = ParseLong(value(), "count");
    } else if (a == "--constant") {
      o.constant = value();
    } else if (a == "--values-file") {
      const std::string path = value();
      const StatusOr<std::string> text = regular::Read(path, regular::Links::kFollow);
      if (!text.ok()) Broken("cannot read " + path);
      // Lines end at LF, and a CR before it is dropped. A blank line is kept as an empty value,
      // since dropping it would shift the index of every later one. A last line without its LF
      // still counts.
      std::string line;
      for (char ch : *text) {
        if (ch == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          o.fileValues.push_back(line);
          line.clear();
        } else {
          line.push_back(ch);
        }
      }
      if (!line.empty()) o.fileValues.push_back(line);
      o.haveFileValues = true;
    } else if (a == "--set") {
      const std::string s = value();
      const size_t eq = s.find('=');
      if (eq == std::string::npos) Fail("--set is INDEX=TEXT");
      // Only the first = separates, so the text may hold others or be empty. Giving an index again
      // replaces its earlier text.
      o.set[ParseLong(s.substr(0, eq), "set index")] = s.substr(eq + 1);
    } else if (a == "--fault") {
      faults.push_back(value());
    } else if (a == "--eol") {
      const std::string e = value();
      if (e == "crlf")
        o.eol = "\r\n";
      else if (e == "lf")
        o.eol = "\n";
      else if (e == "cr")
        o.eol = "\r";
      else
        Fail("--eol is crlf, lf or cr");
    } else if (a == "--marker") {
      o.marker = value();
      if (o.marker != "after" && o.marker != "before" && o.marker != "none" && o.marker != "last")
        Fail("--marker is after, before, none or last");
    } else if (a == "--start-text") {
      o.startText = value();
    } else if (a == "--layout") {
      o.layout = value();
      if (o.layout != "point" && o.layout != "bare" && o.layout != "wrapped")
        Fail("--layout is point, bare or wrapped");
    } else if (a == "--values-out") {
      o.valuesOut = value();
    }
  }
  // getopt_long moves arguments that are not options to the end, so whatever remains from optind
  // on was not asked for.
  if (optind < argc) Fail(std::string("unexpected argument '") + argv[optind] + "'");
  if (o.out.empty()) Fail("--out DIR is needed");
  // Faults after the start point is known, whatever the order given.
  for (const std::string& f : faults) ApplyFault(o, f);
  return o;
}

// ---------------------------------------------------------------- tiles

std::string TileName(const Options& o, int square) {
  char buf[64];
  // The square is padded to two digits, so 7 is written 07. The mesh parts are four and two
  // characters long, so the name fits the buffer.
  std::snprintf(buf, sizeof buf, "FG-GML-%s-%s-%02d-DEM5A-20161001.xml", o.first.c_str(), o.second.c_str(), square);
  return buf;
}

long ValueCount(const Options& o) {
  if (o.count) return *o.count;
  if (o.haveFileValues) return static_cast<long>(o.fileValues.size());
  // Exactly the rest of the tile from the start point.
  const long before = static_cast<long>(o.startRow) * kTileColumns + o.startColumn;
  // A start of column 10, row 2 skips 2 * 225 + 10 = 460 of the 33750 values and leaves 33290. A
  // start past the tile's end gives 0 rather than a negative count.
  return std::max(0L, static_cast<long>(kTileRows) * kTileColumns - before);
}

// Grid cell (1-based) of a tile's k-th value, as the converter places it for
// a start column within the tile.
void Place(const Options& o, int square, long k, long* row, long* column) {
  // Squares count rows from the south but the grid from the north, hence the 9 minus. Square 45
  // begins after 5 * 150 = 750 rows and 5 * 225 = 1125 columns; from start 0,0 its value 226 lands
  // at row 752, column 1127.
  const long rowOffset = (9 - square / 10) * kTileRows;
  const long columnOffset = (square % 10) * kTileColumns;
  const long p = static_cast<long>(o.startRow) * kTileColumns + o.startColumn + k;
  *row = rowOffset + p / kTileColumns + 1;
  *column = columnOffset + p % kTileColumns + 1;
}

std::string ValueText(const Options& o, int square, long k) {
  if (auto it = o.set.find(k); it != o.set.end()) return it->second;
  if (o.constant) return *o.constant;
  // A file shorter than the count is repeated from its beginning. The test for an empty one avoids
  // a remainder by zero.
  if (o.haveFileValues) return o.fileValues.empty() ? std::string() : o.fileValues[k % o.fileValues.size()];
  long row, column;
  Place(o, square, k, &row, &column);
  // The terrain is taken at the cell's place in the whole grid, not in the tile, so neighbouring
  // tiles meet without a step. The mesh name plays no part: two meshes with one seed get the same
  // terrain.
  return CmText(TerrainCm(o.seed, row, column));
}

void Line(std::string& s, const Options& o, const std::string& text) {
  s += text;
  // Every line of a tile passes through here, so changing `eol` changes all its line ends at once.
  s += o.eol;
}

void StartLines(std::string& s, const Options& o) {
  Line(s, o, "<jps:startSequence>");
  // With the marker last, the opening tag is the final line of the file: no start point follows it
  // and nothing is closed.
  if (o.marker == "last") return;
  if (o.startLine) {
    Line(s, o, *o.startLine);
  } else {
    const std::string text =
        o.startText ? *o.startText : std::to_string(o.startColumn) + " " + std::to_string(o.startRow);
    Line(s, o, "<gml:startPoint>" + text + "</gml:startPoint>");
  }
  Line(s, o, "</jps:startSequence>");
}

std::string TileText(const Options& o, int square) {
  const long count = ValueCount(o);
  std::string s;
  // An estimate that spares regrowing: a point holding 600.00 takes 9 + 29 + 21 + 10 = 69 bytes
  // with CRLF. Longer layouts simply grow the string.
  s.reserve(static_cast<size_t>(count) * 72 + 4096);
  // The eight-digit code of the square: 5339, 45 and square 7 make 53394507.
  const std::string mesh = o.first + o.second + (square < 10 ? "0" : "") + std::to_string(square);
  Line(s, o, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  Line(s, o, "<Dataset xmlns:gml=\"http://www.opengis.net/gml/3.2\" xmlns:jps=\"urn:velmora:test-tiles\">");
  Line(s, o, "<description>synthetic 5 m elevation tile, made by maketiles</description>");
  Line(s, o, "<DEM>");
  Line(s, o, "<mesh>" + mesh + "</mesh>");
  Line(s, o, "<type>5m mesh (elevation)</type>");
  Line(s, o, "<coverage>");
  Line(s, o, "<gml:gridDomain>");
  Line(s, o, "<gml:Grid dimension=\"2\">");
  Line(s, o, "<gml:low>0 0</gml:low>");
  // The last column and row, counted from 0. They describe the full tile and do not follow --count
  // or --start.
  Line(s, o, "<gml:high>224 149</gml:high>");
  Line(s, o, "<gml:axisLabels>x y</gml:axisLabels>");
  Line(s, o, "</gml:Grid>");
  Line(s, o, "</gml:gridDomain>");
  // The start lines are written in at most one of three places: here, in the coverage function
  // after the values, or at the very end. With "none" no branch matches and the tile has no
  // marker.
  if (o.marker == "before") StartLines(s, o);
  Line(s, o, "<gml:rangeSet>");
  Line(s, o, "<values>");
  // A point's lines around its value; wrapped ones open with the start
  // marker's first bytes, as some published layouts do.
  const bool point = o.layout != "bare";
  const bool wrapped = o.layout == "wrapped";
  const char* open = wrapped ? "<jps:DEM_Value>" : "<point>";
  const char* close = wrapped ? "</jps:DEM_Value>" : "</point>";
  for (long k = 0; k < count; ++k) {
    if (point) Line(s, o, open);
    if (point) Line(s, o, "<kind>ground surface</kind>");
    const bool indented = std::find(o.indent.begin(), o.indent.end(), k) != o.indent.end();
    const bool unclosed = std::find(o.unclosed.begin(), o.unclosed.end(), k) != o.unclosed.end();
    std::string alti = indented ? "  <alti>" : "<alti>";
    alti += ValueText(o, square, k);
    // Only the closing tag is left out; the line still ends, so the next element begins on its own
    // line.
    if (!unclosed) alti += "</alti>";
    Line(s, o, alti);
    if (point) Line(s, o, close);
  }
  Line(s, o, "</values>");
  Line(s, o, "</gml:rangeSet>");
  if (o.marker == "after") {
    Line(s, o, "<gml:coverageFunction>");
    Line(s, o, "<gml:sequenceRule order=\"+x-y\">Linear</gml:sequenceRule>");
    StartLines(s, o);
    Line(s, o, "</gml:coverageFunction>");
  }
  if (o.marker == "last") {
    StartLines(s, o);
    // Returns with coverage, DEM and Dataset still open, so that nothing follows the marker.
    return s;
  }
  Line(s, o, "</coverage>");
  Line(s, o, "</DEM>");
  Line(s, o, "</Dataset>");
  return s;
}

// Through a temporary renamed into place, as every tool writes, so that a
// generator stopped half way leaves no cut tile for a test to read.
void WriteFile(const std::string& path, const void* bytes, size_t n) {
  const Status s =
      output::WriteFile(path, std::string_view(static_cast<const char*>(bytes), n), output::Replace::kAlways);
  if (!s.ok()) Broken("cannot write " + path + ": " + s.why);
}

void WriteValues(const Options& o) {
  // Starts as no data everywhere, so squares not chosen and cells before a start point or after
  // the last value need no further step.
  std::vector<int32_t> grid(static_cast<size_t>(kGridRows) * kGridColumns, kNoDataCm);
  const long count = ValueCount(o);
  std::vector<int> order = o.squares;
  // The order decides overlaps: values past a tile's last row land in the square to its south, and
  // the later write wins. Square 10 comes after 00, so what spills from 10 replaces 00's own
  // values there.
  std::sort(order.begin(), order.end());  // the order the converter lists them
  for (int square : order) {
    for (long k = 0; k < count; ++k) {
      const std::optional<int32_t> cm = TextCm(ValueText(o, square, k));
      // By now main has written the tiles; a refusal here leaves them in place and makes no values
      // file.
      if (!cm) Fail("--values-out needs values with at most two decimals");
      long row, column;
      Place(o, square, k, &row, &column);
      // Rows past the grid's southern edge are dropped. The column needs no test, because main has
      // already required a start column within the tile.
      if (row >= 1 && row <= kGridRows) grid[static_cast<size_t>(row - 1) * kGridColumns + (column - 1)] = *cm;
    }
  }
  std::vector<unsigned char> bytes(grid.size() * 4);
  for (size_t i = 0; i < grid.size(); ++i) {
    // Shifting the unsigned form writes the low byte first whatever the machine's byte order:
    // -999900 is 0xFFF0BE24 and is stored as 24 BE F0 FF.
    const uint32_t v = static_cast<uint32_t>(grid[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  WriteFile(o.valuesOut, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // Asked only with --values-out: a start outside the tile is still a usable fault for the tiles
  // themselves, but Place would carry a column of 225 into the next row or, from a negative start,
  // give cells outside the grid.
  if (o.startColumn < 0 || o.startColumn >= kTileColumns || o.startRow < 0)
    if (!o.valuesOut.empty()) Fail("--values-out needs a start column of 0 to 224 and a start row of 0 or more");
  std::error_code ec;
  // A folder that already exists is not an error; tiles of the same name in it are replaced and
  // other files stay.
  std::filesystem::create_directories(o.out, ec);
  if (ec) Broken("cannot make " + o.out + ": " + ec.message());
  for (int square : o.squares) {
    const std::string text = TileText(o, square);
    WriteFile((std::filesystem::path(o.out) / TileName(o, square)).string(), text.data(), text.size());
  }
  if (!o.valuesOut.empty()) WriteValues(o);
  return 0;
}
