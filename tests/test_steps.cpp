// The fused loop turns of the tile passes against the statement-by-statement
// form, in-process: for every tile of the table and every place of the poll
// countdown, both forms start from the same state and must leave the same
// error, cited statement, poll word, text store, variables, channel and
// grid. The tiles put line ends, NULs, long lines, odd values and the edges
// of the line reader's marks and buffer where the fused turns must hand
// over to the plain ones; the store cases leave so little room that a line
// or an operand makes the store close up, grow or fail to grow (error 14).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "conversion/raster.h"
#include "conversion/state.h"
#include "conversion/tiles_fused.h"
#include "runtime/console.h"
#include "tests/run_support.h"
#include "tests/runtime_support.h"
#include "tests/steps_support.h"

namespace fs = std::filesystem;

namespace {

const char kName[] = "FG-GML-5339-45-23-DEM5A-20161001.xml";
const ModuleRecord kModule{nullptr, 7, "Velmora"};

std::string PointTile(const std::vector<std::string>& values, const std::string& eol = "\r\n",
                      const std::string& start = "0 0") {
  std::string s = "<?xml version=\"1.0\"?>" + eol + "<gml:low>0 0</gml:low>" + eol;
  s += "<jps:startSequence>" + eol + "<gml:startPoint>" + start + "</gml:startPoint>" + eol;
  s += "</jps:startSequence>" + eol;
  for (const std::string& v : values)
    s += "<point>" + eol + "<kind>ground surface</kind>" + eol + "<alti>" + v + "</alti>" + eol + "</point>" + eol;
  return s + "</Dataset>" + eol;
}

std::vector<std::string> Values(int n, int seed = 1) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    const int cm = (i * 7919 + seed * 104729) % 400000 - 2000;
    v.push_back(std::to_string(cm / 100) + "." + std::to_string(std::abs(cm % 100) / 10) +
                std::to_string(std::abs(cm % 10)));
  }
  return v;
}

// Lines of every length from 1 to 80, so that line ends fall at every place
// of the marks and of the read-ahead's end.
std::string Ramp(int repeat) {
  std::string s = "<jps:startSequence>\r\n<s>3 4</s>\r\n";
  for (int r = 0; r < repeat; ++r)
    for (int n = 1; n <= 80; ++n) {
      s += n % 5 == 0 ? "<alti>" + std::to_string(n) + "." + std::to_string(r % 100) + "</alti>" : std::string(n, 'x');
      s += "\r\n";
    }
  return s;
}

struct StepsCase {
  const char* name;
  std::string tile;
  StepsSetup setup;
  bool everyCountdown = true;  // else only the setup's
};

std::vector<StepsCase> Cases() {
  std::vector<StepsCase> c;
  c.push_back({"a tile of values", PointTile(Values(3000)), {}});
  c.push_back({"start point in the tile", PointTile(Values(700), "\r\n", "200 3"), {}});
  c.push_back({"start row near 16 bits", PointTile(Values(900), "\r\n", "0 32766"), {}});
  c.push_back({"start column near 16 bits", PointTile(Values(3), "\r\n", "32766 0"), {}});
  c.push_back({"line ends CR alone", PointTile(Values(900), "\r"), {}});
  c.push_back({"line ends LF CR and CR CR LF", PointTile(Values(300), "\n\r") + PointTile(Values(300), "\r\r\n"), {}});
  c.push_back({"lines of every length", Ramp(30), {}});
  c.push_back({"values of every form",
               PointTile({"1",
                          "-0.00",
                          "+7",
                          ".5",
                          "12.345",
                          "1e3",
                          "&H7F",
                          "  12.5",
                          "1234567890.12",
                          "0000000000000000000012.5",
                          "99999999999999999999",
                          "-",
                          "",
                          "1.",
                          "3.4E38",
                          "-12.5",
                          "0.01",
                          "100.00",
                          "2147483648",
                          "-32768",
                          "1.5%",
                          "7!",
                          "8#"}),
               {}});
  c.push_back({"a NUL in a line",
               PointTile(Values(200)) +
                   "<alti>1\x00"
                   "2</alti>\r\n" +
                   PointTile(Values(200)),
               {}});
  const std::string nul(1, '\0');
  c.push_back(
      {"a NUL opening a line", PointTile(Values(200)) + nul + "<kind>x</kind>\r\n" + PointTile(Values(200)), {}});
  c.push_back({"a NUL in a line without a value",
               PointTile(Values(200)) + "<kind>gr" + nul + "und</kind>\r\n" + PointTile(Values(200), "\r\n", "200 3"),
               {}});
  c.push_back(
      {"empty lines between values", "\r\n\r\n<alti>5</alti>\r\n\r\n<alti>6</alti>\r\n" + PointTile(Values(300)), {}});
  c.push_back({"long lines with the tag inside",
               PointTile(Values(100)) + std::string(40, 'y') + "<alti>9</alti>\r\n" + std::string(3000, 'z') +
                   "<alti>8</alti>\r\n" + "<alti>" + std::string(60, '1') + "</alti>\r\n" + PointTile(Values(100)),
               {}});
  c.push_back({"an unclosed value", PointTile(Values(100)) + "<alti>12.5\r\n" + PointTile(Values(100)), {}});
  c.push_back({"the marker on the last line", PointTile(Values(300)) + "<jps:startSequence>\r\n", {}});
  c.push_back({"the last line without its end", PointTile(Values(300)) + "<alti>4.5</alti>", {}});
  c.push_back({"an end-of-text byte at the end", PointTile(Values(300)) + "<alti>4.5</alti>\r\n\x1a", {}});
  c.push_back({"values past the grid", PointTile(Values(225 * 900)), {}});
  // The start-point pass counts lines by the masks of 64-byte blocks from
  // where a walk starts, after a first line read plainly: the marker, a
  // near miss of it and a NUL at bytes 62 to 66 of a block, a line end in a
  // block's last byte, lines across blocks.
  const std::string head = "<?xml version=\"1.0\"?>\r\n";  // 23 bytes
  for (uint32_t at = 23 + 192 + 62; at <= 23 + 192 + 66; ++at) {
    const std::string lead = head + std::string(at - 23 - 2, 'x') + "\r\n";
    const std::string tail = PointTile(Values(60));
    c.push_back({"the marker at a block's edge", lead + "<jps:startSequence>\r\n<s>7 1</s>\r\n" + tail, {}});
    c.push_back({"a near miss of the marker at a block's edge", lead + "<jps:startSequencf>\r\n" + tail, {}});
    c.push_back(
        {"a NUL at a block's edge", head + std::string(at - 23, 'x') + std::string(1, '\0') + "\r\n" + tail, {}});
    c.push_back({"a line end at a block's edge", head + std::string(at - 23, 'y') + "\r\n" + tail, {}});
  }
  // Lines that open with the marker's first bytes, as some layouts wrap
  // each value: the start-point walk passes them by their far bytes, and
  // must still stop at the marker among them, wherever it falls in a block.
  std::string wrapped;
  for (const std::string& v : Values(400))
    wrapped += "<jps:DEM_Value>\r\n<kind>ground surface</kind>\r\n<alti>" + v + "</alti>\r\n</jps:DEM_Value>\r\n";
  c.push_back({"values wrapped in the marker's namespace", wrapped + "<jps:startSequence>\r\n<s>5 2</s>\r\n", {}});
  for (uint32_t shift = 0; shift < 8; ++shift)
    c.push_back({"the marker among lines of its namespace",
                 std::string(shift, 'x') + "\r\n" + wrapped.substr(0, 3000) + "<jps:startSequence>\r\n<s>1 1</s>\r\n" +
                     wrapped.substr(0, 2000) + "<jps:startSequencf>\r\n" + wrapped.substr(0, 500),
                 {}});
  // The store cases: the name takes a block, another text nearly all the
  // rest of the first unit. The sweep of the room left puts the edge at
  // every line and operand, among them a value whose cut takes more room
  // than the tag's search.
  std::vector<std::string> wide;
  for (const std::string& v : Values(40)) wide.push_back("12345" + v);
  std::string bare = "<jps:startSequence>\r\n<s>0 0</s>\r\n";
  for (const std::string& v : wide) bare += "<alti>" + v + "</alti>\r\n";
  // Lines longer than a window before the marker, each a few bytes longer
  // than the one before: the start-point walk must stop before the first
  // that does not fit the room left, wherever the sweep puts it.
  std::string longLines = "<?xml version=\"1.0\"?>\r\n";
  for (uint32_t length = 100; length <= 300; length += 3) longLines += std::string(length, 'q') + "\r\n";
  longLines += PointTile(Values(20));
  for (uint32_t left = 0; left <= 320; ++left) {
    const uint32_t fill = 262144 - 2 * 16 - (sizeof kName - 1) - left;
    for (bool fails : {false, true}) {
      const StepsSetup setup{10, fill, fails, 0, 0, false};
      if (left <= 160) c.push_back({"little room in the store", PointTile(Values(40)), setup, false});
      c.push_back({"little room, wide values", bare, setup, false});
      c.push_back({"little room, long lines", longLines, setup, false});
    }
  }
  return c;
}

class FusedSteps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpRunSuite("steps"); }
  static void TearDownTestSuite() { TearDownRunSuite("steps"); }
  void SetUp() override { scratch_.emplace("steps", &kModule); }
  void TearDown() override { scratch_.reset(); }
  ErrorTrapScope trap_;
  std::optional<RunScratch> scratch_;
};

TEST_F(FusedSteps, EveryTileAndCountdownLeavesWhatThePlainStatementsLeave) {
  for (const StepsCase& c : Cases()) {
    std::ofstream(kName, std::ios::binary | std::ios::trunc) << c.tile;
    for (uint32_t countdown = 0; countdown <= 10; ++countdown) {
      if (!c.everyCountdown && countdown != c.setup.countdown) continue;
      // Polls taken in walks, and one gate at a time.
      for (bool pumpBusy : {false, true}) {
        StepsSetup setup = c.setup;
        setup.countdown = countdown;
        setup.pumpBusy = pumpBusy;
        const StepsOutcome plain = RunBothPasses(kName, setup, true);
        const StepsOutcome fused = RunBothPasses(kName, setup, false);
        EXPECT_EQ(StepsDifference(plain, fused), "")
            << c.name << ", countdown " << countdown << ", fill " << setup.fill << (pumpBusy ? ", pump busy" : "");
      }
    }
  }
}

// The comparison above is only as good as what it can see: a fused form
// that went wrong in one place must show there.
TEST_F(FusedSteps, TheComparisonSeesEveryKindOfDifference) {
  std::ofstream(kName, std::ios::binary | std::ios::trunc) << PointTile(Values(400));
  const StepsOutcome base = RunBothPasses(kName, {}, true);
  EXPECT_FALSE(base.end.raised);
  EXPECT_EQ(base.end.line, 92);
  EXPECT_EQ(base.fields[5], 175);  // the 400th value: row 2, column 175
  auto differs = [&](auto change) {
    StepsOutcome o = base;
    change(o);
    return StepsDifference(base, o);
  };
  EXPECT_EQ(differs([](StepsOutcome& o) { o.end.line = 91; }), "line 92 against 91");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.end.pollWord -= kPollStep; }), "poll word");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.store.back() ^= 1; }), "store bytes");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.lineLength += 1; }), "LineText");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.fields[6] += 1; }), "variables");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.grid ^= 1; }), "grid");
  EXPECT_EQ(differs([](StepsOutcome& o) { o.end.number = 14; }), "error 0/0 against 14/0");
}

// Where nothing stops them, the fused turns go on to the end of what the
// line reader holds: one call takes the lines of a whole read-ahead, with
// the pumps on the way, and leaves the last line in LineText.
TEST_F(FusedSteps, OneCallTakesTheLinesOfAWholeReadAhead) {
  const std::vector<std::string> values = Values(3000);
  std::ofstream(kName, std::ios::binary | std::ios::trunc) << PointTile(values);
  TextStackDiscard();
  for (int i = 0; i <= static_cast<int>(TileNamesBound); ++i) TextSet(TileName(i), TkVariable, 0, nullptr);
  Conversion.LineText = {};
  StepsAssign(TileName(1), kName);
  RtStrPushVar(TileName(1));
  RtOpen(1, 3, 1, 0, 0);
  for (int i = 0; i < 5; ++i) RtLineInput(1, &Conversion.LineText);  // up to the values
  Conversion.RowOffset = Conversion.ColumnOffset = 0;
  Conversion.TileRow = 1;
  Conversion.TileColumn = 0;
  Runtime.frame.pollWord = (uint64_t{10} << 32) | 10;
  Runtime.frame.currentLine = 72;

  const uint32_t turns = ElevationTurnsFused();
  EXPECT_GT(turns, 1500u);  // a value every four lines of about 17 bytes
  EXPECT_EQ(Runtime.frame.currentLine, 91);
  // Four lines a value, the value third: "<point>", "<kind>...", the value,
  // "</point>".
  auto lineAt = [&](uint32_t k) {
    const std::string cycle[] = {"<point>", "<kind>ground surface</kind>", "", "</point>"};
    return k % 4 == 2 ? "<alti>" + values[k / 4] + "</alti>" : cycle[k % 4];
  };
  auto text = [](const TextValue& t) { return std::string(reinterpret_cast<const char*>(t.bytes), t.length); };
  const int taken = (Conversion.TileRow - 1) * 225 + Conversion.TileColumn;
  EXPECT_EQ(taken, static_cast<int>((turns + 1) / 4)) << turns << " turns";
  EXPECT_EQ(*GridCell(1, 1), std::stof(values[0]));
  EXPECT_EQ(*GridCell(Conversion.TileRow, Conversion.TileColumn), std::stof(values[taken - 1]));
  EXPECT_EQ(text(Conversion.LineText), lineAt(turns - 1));
  // The next line read plainly is the one after the last turn's.
  RtLineInput(1, &Conversion.LineText);
  EXPECT_EQ(text(Conversion.LineText), lineAt(turns));
  TextStackDiscard();
  ChannelsCloseAll();
}

// The channel sizes a test runs at; the program's own come back after it.
struct SizesScope {
  ChannelSizes saved = Runtime.channels.sizes;
  explicit SizesScope(uint32_t readAhead, uint32_t put = kPutBufferSize) { Runtime.channels.sizes = {readAhead, put}; }
  ~SizesScope() { Runtime.channels.sizes = saved; }
  SizesScope(const SizesScope&) = delete;
  SizesScope& operator=(const SizesScope&) = delete;
};

// A line the fused turns cannot vouch for, in the middle of values they can.
struct Refused {
  const char* what;
  std::string line;  // without its end
};
const Refused kRefused[] = {
    {"a value with a percent sign", "<alti>12.5%</alti>"},
    {"a value in hexadecimal", "<alti>&H1F</alti>"},
    {"a value with an exponent", "<alti>1e2</alti>"},
    {"a value with a plus and no digit before its point", "<alti>+.5</alti>"},
    {"a value after a blank", "<alti> 5</alti>"},
    {"a doubled tag", "<alti><alti>5</alti>"},
    {"text before the tag", "x<alti>5</alti>"},
    {"a tag without its end", "<alti>12.5"},
    {"an empty line", ""},
    {"a NUL in the value", std::string("<alti>1\0"
                                       "2</alti>",
                                       15)},
    {"a line feed in the value", "<alti>1\n2</alti>"},
    {"the marker's first bytes", "<jps:x>5</jps:x>"},
};

// The places a fused walk hands over at: the read-ahead's end, where the
// plain line read refills it and the next walk starts at its first byte,
// and the list of a walk's value lines, which is full at kLinesHeldMost and
// whose first two lines tell the lines between values.
struct HandOver {
  const char* what;
  bool refill;      // the refused line starts at a refill, else after `listed` values
  uint32_t listed;  // refills: which one (1, 2, 3)
};
const HandOver kHandOvers[] = {
    {"the first refill", true, 1},
    {"the second refill", true, 2},
    {"the third refill", true, 3},
    {"the first value", false, 0},
    {"the second value", false, 1},
    {"the third value", false, 2},
    {"the fourth value", false, 3},
    {"a full list's last", false, kLinesHeldMost - 1},
    {"after a full list", false, kLinesHeldMost},
    {"the next list's second", false, kLinesHeldMost + 1},
};

// A tile whose refused line starts at offset `at`, or after `listed` values
// with the lines before it shifted by `shift` bytes, with good values before
// and after it; the stretch lies before the start marker or after it, so
// that both passes cross it.
std::string EdgeTile(const HandOver& h, uint64_t at, int shift, const std::string& refused, const std::string& eol,
                     bool beforeMarker) {
  const std::string value = "<alti>100.25</alti>" + eol;
  std::string s = "<?xml version=\"1.0\"?>" + eol;
  const std::string marker =
      "<jps:startSequence>" + eol + "<gml:startPoint>0 0</gml:startPoint>" + eol + "</jps:startSequence>" + eol;
  if (!beforeMarker) s += marker;
  if (h.refill) {
    // Values up to a little before the edge, then a line that ends right at it.
    const size_t room = value.size() + eol.size() + 2;
    while (s.size() + room + value.size() <= at) s += value;
    s += std::string(at - s.size() - eol.size(), 'p') + eol;
  } else {
    s += std::string(static_cast<size_t>(40 + shift), 'p') + eol;
    for (uint32_t k = 0; k < h.listed; ++k) s += value;
  }
  s += refused + eol;
  for (int k = 0; k < 10; ++k) s += value;
  if (beforeMarker) s += marker;
  return s + "</Dataset>" + eol;
}

// Where the k-th refill past the tile's first lines starts: the read-ahead
// is refilled at its end, so at a whole number of its sizes.
uint64_t RefillAt(uint32_t k, uint32_t size) {
  constexpr uint32_t kFirstLines = 200;
  return (uint64_t{(kFirstLines + size - 1) / size} + k - 1) * size;
}

// The read-ahead sizes the edges are met at: the smallest that holds a
// window, one that no window's edge divides, a page, and the program's own.
class FusedStepsAtEdges : public FusedSteps, public ::testing::WithParamInterface<uint32_t> {};

// Wherever a walk hands a line over to the plain statements (at a refill,
// at the first line of a walk, at a full list), with every kind of line
// end and of refused line, a few bytes either side of the edge: both forms
// leave the same state.
TEST_P(FusedStepsAtEdges, EveryHandOverLeavesWhatThePlainStatementsLeave) {
  const uint32_t size = GetParam();
  const SizesScope sizes(size);
  for (const HandOver& h : kHandOvers)
    for (const char* eol : {"\r", "\n", "\r\n"})
      for (const Refused& r : kRefused)
        for (int d = -2; d <= 2; ++d)
          for (bool beforeMarker : {false, true}) {
            const std::string tile = EdgeTile(h, RefillAt(h.listed, size) + d, d, r.line, eol, beforeMarker);
            std::ofstream(kName, std::ios::binary | std::ios::trunc) << tile;
            for (bool pumpBusy : {false, true}) {
              StepsSetup setup;
              setup.pumpBusy = pumpBusy;
              setup.wholeGrid = false;
              const StepsOutcome plain = RunBothPasses(kName, setup, true);
              const StepsOutcome fused = RunBothPasses(kName, setup, false);
              EXPECT_EQ(StepsDifference(plain, fused), "")
                  << r.what << " at " << h.what << (d < 0 ? " " : " +") << d << ", line end "
                  << (eol[0] == '\n' ? "LF"
                      : eol[1]       ? "CR LF"
                                     : "CR")
                  << (beforeMarker ? ", before the marker" : "") << (pumpBusy ? ", pump busy" : "") << ", read-ahead "
                  << size;
            }
          }
}

INSTANTIATE_TEST_SUITE_P(ReadAheads, FusedStepsAtEdges, ::testing::Values(64u, 97u, 4096u, kReadAheadSize));

// The raster writer in both forms over one grid: what each leaves behind,
// the body byte for byte, and where it stopped.
struct RasterOutcome {
  StepsEnd end;
  int16_t row = 0, column = 0, code = 0;
  std::string body;
};

RasterOutcome WriteBody(int16_t mode, uint32_t countdown, bool pumpBusy, bool plain) {
  Conversion.OutputMode = mode;
  StepsAssign(&Conversion.FirstLevelMesh, "5339");
  StepsAssign(&Conversion.SecondLevelMesh, "45");
  Conversion.CellCode = 0;
  std::filesystem::remove("533945_H.bil");
  RasterOutcome o;
  o.end = StepsRun(plain, countdown, pumpBusy, [] { WriteRaster(); });
  o.row = Conversion.I;
  o.column = Conversion.J;
  o.code = Conversion.CellCode;
  TextStackDiscard();
  try {
    ChannelsCloseAll();
  } catch (const RaisedError&) {
  }
  std::ifstream in("533945_H.bil", std::ios::binary);
  o.body.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

std::string RasterDifference(const RasterOutcome& a, const RasterOutcome& b) {
  if (const std::string ended = StepsEndDifference(a.end, b.end); !ended.empty()) return ended;
  if (a.row != b.row || a.column != b.column)
    return "cell " + std::to_string(a.row) + "," + std::to_string(a.column) + " against " + std::to_string(b.row) +
           "," + std::to_string(b.column);
  if (a.code != b.code) return "CellCode";
  if (a.body != b.body)
    return "body bytes (" + std::to_string(a.body.size()) + " and " + std::to_string(b.body.size()) + ")";
  return "";
}

// The writer's walks take bands of whole rows column by column, four cells
// of a column at once, and a row's rest cell by cell; their polls, the cell
// they stop before and the bytes must be the plain statements' in every
// encoding: grids of no-data alone, one tile's block, no-data and heights
// at random (no-data in every place of four), and a cell whose code does not
// fit 16 bits in a band's first rows and in its last, and at a row's ends.
TEST_F(FusedSteps, TheWriterPutsWhatThePlainStatementsPut) {
  constexpr float kNoData = -9999.0f;
  struct Grid {
    const char* what;
    double noDataShare;           // of the cells in the block rows 1 to 1500 (the rest: no-data)
    int16_t failRow, failColumn;  // 0: none
    bool pumpBusy;
  };
  const Grid grids[] = {
      {"no-data alone", 1, 0, 0, false},
      {"one tile's block", 0, 0, 0, false},
      {"no-data at random", 0.5, 0, 0, false},
      {"no-data at random, pump busy", 0.5, 0, 0, true},
      {"past 16 bits first", 0.3, 1, 1, false},
      {"past 16 bits, row 13", 0.3, 13, 4, false},
      {"past 16 bits, a band's last row", 0.3, 14, 2248, false},
      {"past 16 bits, a row's last cell", 0.3, 700, 2250, false},
      {"past 16 bits, row 12", 0.3, 12, 5, false},
  };
  std::mt19937 random(31);
  std::uniform_real_distribution<float> height(-500.0f, 3276.0f);
  std::uniform_real_distribution<double> share(0, 1);
  for (const Grid& g : grids) {
    for (int32_t column = 1; column <= GridColumns; ++column)
      for (int32_t row = 1; row <= GridRows; ++row) {
        // Heights in rows 1 to 300 and 1300 to 1500 everywhere; between
        // them, only in one tile's columns (1 to 225), as a sparse mesh.
        const bool covered = g.noDataShare < 1 && (row <= 300 || row > 1300 || column <= 225);
        const bool noData = !covered || share(random) < g.noDataShare;
        *GridCell(row, column) = noData ? kNoData : std::round(height(random) * 100) / 100;
      }
    if (g.failRow) *GridCell(g.failRow, g.failColumn) = 40000.0f;
    for (int16_t mode = 1; mode <= 3; ++mode) {
      for (uint32_t countdown : {0u, 7u}) {
        const RasterOutcome plain = WriteBody(mode, countdown, g.pumpBusy, true);
        const RasterOutcome fused = WriteBody(mode, countdown, g.pumpBusy, false);
        EXPECT_EQ(RasterDifference(plain, fused), "") << g.what << ", encoding " << mode << ", countdown " << countdown;
        EXPECT_EQ(plain.end.raised, g.failRow != 0 && mode != 1) << g.what << ", encoding " << mode;
      }
    }
  }
}

// The writer's bands end within the put buffer's room, so its size decides
// how many rows a band has and where a row is cut: a buffer smaller than a
// row of 16-bit cells, one row of singles and a cell, and a few rows, each
// with a cell past 16 bits in a band's first row, in its last and in a
// row's last cell.
TEST_F(FusedSteps, TheWriterPutsWhatThePlainStatementsPutWhateverThePutBuffer) {
  constexpr float kNoData = -9999.0f;
  std::mt19937 random(37);
  std::uniform_real_distribution<float> height(-500.0f, 3276.0f);
  std::bernoulli_distribution noData(0.4);
  for (int32_t column = 1; column <= GridColumns; ++column)
    for (int32_t row = 1; row <= GridRows; ++row)
      *GridCell(row, column) = noData(random) ? kNoData : std::round(height(random) * 100) / 100;
  struct Fail {
    int16_t row, column;
  };
  const uint32_t rowSingles = GridColumns * 4;
  // And one of more than a band's 16 rows of 16-bit cells, where the band's
  // own bound holds.
  const uint32_t rowCodes = GridColumns * 2;
  for (const uint32_t put : {4096u, rowSingles + 4, 5 * rowSingles + 2, 20 * rowCodes + 6})
    for (const Fail f : {Fail{0, 0}, Fail{3, 7}, Fail{6, 1}, Fail{10, GridColumns}}) {
      const float saved = f.row ? *GridCell(f.row, f.column) : 0;
      if (f.row) *GridCell(f.row, f.column) = 40000.0f;
      for (int16_t mode = 1; mode <= 3; ++mode) {
        const SizesScope sizes(kReadAheadSize, put);
        const RasterOutcome plain = WriteBody(mode, 7, false, true);
        const RasterOutcome fused = WriteBody(mode, 7, false, false);
        EXPECT_EQ(RasterDifference(plain, fused), "")
            << "put buffer " << put << ", cell " << f.row << "," << f.column << ", encoding " << mode;
      }
      if (f.row) *GridCell(f.row, f.column) = saved;
    }
}

}  // namespace
