// The tile list and the tile reader in-process, on small files: the names
// and their order, the mesh codes and the origin to the bit, the start line
// rules, the value cut, placement, and the statement each failure cites.
// The console is a window shown nowhere, so the printed name is read back
// from its screen.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "conversion/state.h"
#include "conversion/tiles.h"
#include "tests/runtime_support.h"
#include "tests/run_support.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Text(const TextValue& t) { return std::string(reinterpret_cast<const char*>(t.bytes), t.length); }

// Sets a text variable of the run through the text store, as the run does.
void Assign(TextValue* v, const std::string& s) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  RtStrAssign(v);
}

std::string ScreenRow(int row) {
  const TextScreen& s = Runtime.console.screen;
  std::string r(reinterpret_cast<const char*>(s.cells[row]), kScreenColumns);
  while (!r.empty() && (r.back() == ' ' || r.back() == '\0')) r.pop_back();
  return r;
}

const ModuleRecord kModule{nullptr, 7, "Velmora"};

class Tiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpRunSuite("conv"); }
  static void TearDownTestSuite() { TearDownRunSuite("conv"); }
  void SetUp() override {
    scratch_.emplace("conv", &kModule);
    float* first = GridCell(0, 0);
    std::fill(first, first + 2001 * 3001, static_cast<float>(NoDataValue));
    Conversion.StartColumn = Conversion.StartRow = 0;
    Conversion.TileCount = 0;
    for (int k = 0; k <= 100; ++k) Assign(TileName(k), "");
  }
  void TearDown() override {
    try {
      ChannelsCloseAll();
      RtFindClose(1);
    } catch (const RaisedError&) {
    }
    TextStackDiscard();
    scratch_.reset();
  }
  // One tile at index 1.
  void Tile(const std::string& name, const std::string& bytes) {
    WriteFile(name, bytes);
    Assign(TileName(1), name);
    Conversion.I = 1;
  }
  uint16_t Line() const { return Runtime.frame.currentLine; }
  ErrorTrapScope trap_;
  std::optional<RunScratch> scratch_;
};

TEST_F(Tiles, ListsEveryMatchingNameInTheSearchOrderAndFreesTheSlot) {
  for (const char* n : {"b.xml", "A.xml", "c.txt", "d.XML", "e.xmlx"}) WriteFile(n, "x");
  fs::create_directory("f.xml");
  ListTiles();
  ASSERT_EQ(Conversion.TileCount, 4);
  EXPECT_EQ(Text(*TileName(1)), "A.xml");
  EXPECT_EQ(Text(*TileName(2)), "b.xml");
  EXPECT_EQ(Text(*TileName(3)), "d.XML");
  EXPECT_EQ(Text(*TileName(4)), "f.xml");
  EXPECT_EQ(Text(*TileName(0)), "");
  EXPECT_EQ(Line(), 33);
  EXPECT_EQ(TextStackDepth(), 0);
  // The slot is free again: it opens without error 52.
  TextValue pattern = TextConst("*.xml");
  RtStrPushConst(&pattern);
  RtFindOpen(RtStrArg(), 1);
  RtArgRelease(1);
  RtFindClose(1);
}

TEST_F(Tiles, AnEmptyFolderListsNothing) {
  ListTiles();
  EXPECT_EQ(Conversion.TileCount, 0);
  EXPECT_EQ(Text(*TileName(1)), "");
}

TEST_F(Tiles, TheHundredAndFirstNameIsOutOfBounds) {
  for (int k = 0; k < 101; ++k) WriteFile("t" + std::to_string(1000 + k) + ".xml", "");
  EXPECT_RAISES(ListTiles(), 9, 0xBF02);
  EXPECT_EQ(Line(), 30);
  EXPECT_EQ(Conversion.TileCount, 101);
  EXPECT_EQ(Text(*TileName(100)), "t1099.xml");
}

struct NameCase {
  const char* name;
  const char* third;
  int rowOffset, columnOffset;
  const char* first;
  const char* second;
  double latitude, longitude;
};

// Latitudes are built with the single nearest 1/12, not 1/12 itself: 5339-45
// lies at 35.750000012417637, not 35.75.
TEST_F(Tiles, MeshCodesOffsetsAndOriginFromTheName) {
  const NameCase cases[] = {
      {"FG-GML-5339-45-23-DEM5A-20161001.xml", "23", 1050, 675, "5339", "45", 35.750000012417637, 139.625},
      {"FG-GML-6441-00-00-DEM5A-20161001.xml", "00", 1350, 0, "6441", "00", 42.750000002483524, 141.0},
      {"FG-GML-5339-45-99-DEM5A-20161001.xml", "99", 0, 2025, "5339", "45", 35.750000012417637, 139.625},
      {"FG-GML-3036-77-90-DEM5A-20161001.xml", "90", 0, 0, "3036", "77", 20.666666686534882, 136.875},
      // Non-digits count 0; a short name gives short texts.
      {"FG-GML-5339-45.xml", "xm", 1350, 0, "5339", "45", 35.750000012417637, 139.625},
      {"short.xml", "", 1350, 0, "ml", "", 0.083333335816860199, 100.0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tile(c.name, "<alti>1.5</alti>\r\n");
    ConsoleReset();
    Runtime.console.window = Runtime.console.alive = true;
    ReadElevations();
    EXPECT_EQ(Text(Conversion.ThirdLevelMesh), c.third);
    EXPECT_EQ(Conversion.RowOffset, c.rowOffset);
    EXPECT_EQ(Conversion.ColumnOffset, c.columnOffset);
    EXPECT_EQ(Text(Conversion.FirstLevelMesh), c.first);
    EXPECT_EQ(Text(Conversion.SecondLevelMesh), c.second);
    EXPECT_EQ(Conversion.OriginLatitude, c.latitude);
    EXPECT_EQ(Conversion.OriginLongitude, c.longitude);
    EXPECT_EQ(ScreenRow(0), c.name);
    EXPECT_EQ(*GridCell(c.rowOffset + 1, c.columnOffset + 1), 1.5f);
    EXPECT_EQ(Line(), 92);
    EXPECT_EQ(TextStackDepth(), 0);
    fs::remove(c.name);
  }
}

struct StartCase {
  const char* line;
  int column, row;  // or the error below
  uint16_t error, statement;
  uint32_t location;
};

TEST_F(Tiles, StartLines) {
  const StartCase cases[] = {
      {"<gml:startPoint>12 34</gml:startPoint>", 12, 34, 0, 0, 0},
      {"<a>0 0</a>", 0, 0, 0, 0, 0},
      {"<a>12  34</a>", 12, 34, 0, 0, 0},       // the row's text starts with a blank
      {"<a>2.5 3.5</a>", 2, 4, 0, 0, 0},        // 16-bit stores round ties to even
      {"<a>7 x</a>", 7, 0, 0, 0, 0},            // not a number: 0
      {"<a>1 2 3</a>", 1, 2, 0, 0, 0},          // the row's number ends at its blank
      {"<a>1234</a>", 0, 0, 5, 49, 0x9901},     // no blank
      {"startPoint 1 2", 0, 0, 5, 46, 0x9A01},  // no tags: count -1
      {" <a>1 2</a>", 0, 0, 5, 46, 0x9A01},     // indented: "<" before ">"
      {"<a>40000 1</a>", 0, 0, 6, 49, 0xF701},  // beyond 16 bits
      {"<a>1 -40000</a>", 0, 0, 6, 50, 0xF701},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.line);
    Conversion.StartColumn = 77;
    Conversion.StartRow = 88;
    Tile("t.xml", std::string("<x>\r\n<jps:startSequence>\r\n") + c.line + "\r\n</jps:startSequence>\r\n");
    if (c.error) {
      EXPECT_RAISES(ReadStartPoint(), c.error, c.location);
      EXPECT_EQ(Runtime.errors.line, c.statement);
      ChannelsCloseAll();
    } else {
      ReadStartPoint();
      EXPECT_EQ(Conversion.StartColumn, c.column);
      EXPECT_EQ(Conversion.StartRow, c.row);
      EXPECT_EQ(Line(), 53);
    }
    EXPECT_EQ(TextStackDepth(), 0);
  }
}

TEST_F(Tiles, TheLastStartMarkerCountsAndNoMarkerKeepsTheStartPoint) {
  Tile("t.xml", "<jps:startSequence>\r\n<a>1 2</a>\r\n<alti>5</alti>\r\n<g:x><jps:startSequence>\r\n<a>3 4</a>\r\n");
  Conversion.StartColumn = 9;
  ReadStartPoint();
  EXPECT_EQ(Conversion.StartColumn, 3);
  EXPECT_EQ(Conversion.StartRow, 4);
  Tile("u.xml", "<alti>5</alti>\r\n<jps:start>\r\n<a>5 6</a>\r\n");
  ReadStartPoint();
  EXPECT_EQ(Conversion.StartColumn, 3);
  EXPECT_EQ(Conversion.StartRow, 4);
  // The marker on the last line: its start line is read past the end.
  Tile("v.xml", "<alti>5</alti>\r\n<jps:startSequence>\r\n");
  EXPECT_RAISES(ReadStartPoint(), 54, 0x5002);
  EXPECT_EQ(Runtime.errors.line, 43);
}

struct ValueCase {
  const char* line;
  float value;
};

TEST_F(Tiles, ValuesCutFromTheirLines) {
  const ValueCase cases[] = {
      {"<alti>123.45</alti>", 123.45f},
      {"<alti>-9999</alti>", -9999.0f},
      {"<alti></alti>", 0.0f},                 // empty: 0, not no-data
      {"  <alti>12.5</alti>", 0.0f},           // indented: the cut starts at "i>"
      {"<alti> 7.5</alti>", 7.5f},             // leading blanks are skipped
      {"<alti>1.2345678</alti>", 1.2345678f},  // read as a double, stored as a single
      {"<alti>3276.75</alti>", 3276.75f},
      {"<alti>12abc</alti>", 12.0f},
  };
  std::string tile = "<jps:startSequence>\r\n<a>0 0</a>\r\n";
  for (const ValueCase& c : cases) tile += std::string("<point>\r\n") + c.line + "\r\n</point>\r\n";
  Tile("FG-GML-5339-45-90-DEM5A-20161001.xml", tile);
  ReadStartPoint();
  ReadElevations();
  int k = 1;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(*GridCell(1, k), c.value);
    ++k;
  }
  EXPECT_EQ(*GridCell(1, k), static_cast<float>(NoDataValue));
  EXPECT_EQ(Conversion.TileRow, 1);
  EXPECT_EQ(Conversion.TileColumn, static_cast<int16_t>(std::size(cases)));
}

TEST_F(Tiles, PlacementWrapsAfterTwoHundredAndTwentyFiveAndSpillsOn) {
  std::string tile = "<jps:startSequence>\r\n<a>224 149</a>\r\n";
  for (int k = 0; k < 227; ++k) tile += "<alti>" + std::to_string(k) + "</alti>\r\n";
  Tile("FG-GML-5339-45-55-DEM5A-20161001.xml", tile);
  ReadStartPoint();
  ReadElevations();
  // Start 224 149: the tile's last cell, then on into the rows below.
  EXPECT_EQ(*GridCell(750, 1349), static_cast<float>(NoDataValue));
  EXPECT_EQ(*GridCell(750, 1350), 0.0f);
  EXPECT_EQ(*GridCell(751, 1126), 1.0f);
  EXPECT_EQ(*GridCell(751, 1350), 225.0f);
  EXPECT_EQ(*GridCell(752, 1126), 226.0f);
  EXPECT_EQ(Conversion.TileRow, 152);
  EXPECT_EQ(Conversion.TileColumn, 1);
}

struct ValueFailure {
  const char* name;
  const char* bytes;
  int16_t startRow;
  uint16_t error, statement;
  uint32_t location;
};

TEST_F(Tiles, ValueFailuresCiteTheirStatements) {
  const ValueFailure cases[] = {
      {"FG-GML-5339-45-90-A.xml", "<alti>12.5\r\n", 0, 5, 86, 0x9A01},
      {"FG-GML-5339-45-90-A.xml", "<alti>1E39</alti>\r\n", 0, 6, 86, 0x9F01},
      {"FG-GML-5339-45-90-A.xml", "<alti>1D39</alti>\r\n", 0, 6, 86, 0xE003},
      // Tile 23 starts at row 1051: start row 950 reaches row 2001, -1052
      // row -1.
      {"FG-GML-5339-45-23-A.xml", "<alti>1</alti>\r\n", 950, 9, 88, 0xBF03},
      {"FG-GML-5339-45-23-B.xml", "<alti>1</alti>\r\n", -1052, 9, 88, 0xBF03},
  };
  for (const ValueFailure& c : cases) {
    SCOPED_TRACE(c.bytes);
    Conversion.StartColumn = 0;
    Conversion.StartRow = c.startRow;
    Tile(c.name, c.bytes);
    EXPECT_RAISES(ReadElevations(), c.error, c.location);
    EXPECT_EQ(Runtime.errors.line, c.statement);
    ChannelsCloseAll();
    fs::remove(c.name);
  }
  // LF alone ends no line: a short file is one line, and its one value is
  // the text up to the first "<" after character 7.
  Conversion.StartRow = 0;
  Tile("FG-GML-5339-45-90-C.xml", "<alti>1\n<alti>2\n");
  ReadElevations();
  EXPECT_EQ(*GridCell(1, 1), 1.0f);
  EXPECT_EQ(*GridCell(1, 2), static_cast<float>(NoDataValue));
}

}  // namespace
