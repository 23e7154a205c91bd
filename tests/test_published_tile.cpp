// The GML reader where a script shows its faults less well: the parsed
// form's fields, XML's own rules, and the squares of mesh codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/words_support.h"
#include "tools/common/mesh_square.h"
#include "tools/prepare/published_tile.h"

namespace {

// Builds a whole tile document around the given tuples. They go in as raw text, so a test can pass
// markup, and each tuple brings its own CRLF. The envelope is fixed to the square of 53394500;
// another mesh code changes the code alone and leaves the two in disagreement.
std::string Tile(const std::string& tuples, const std::string& mesh = "53394500", const std::string& start = "0 0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<Dataset xmlns:gml=\"http://www.opengis.net/gml/3.2\" xmlns=\"http://fgd.gsi.go.jp/spec/2008/FGD_GMLSchema\">"
         "<DEM><type>5mメッシュ（標高）</type><mesh>" +
         mesh +
         "</mesh><coverage>"
         "<gml:boundedBy><gml:Envelope srsName=\"fguuid:jgd2011.bl\">"
         "<gml:lowerCorner>35.666666667 139.625000000</gml:lowerCorner>"
         "<gml:upperCorner>35.675000000 139.637500000</gml:upperCorner></gml:Envelope></gml:boundedBy>"
         "<gml:gridDomain><gml:Grid><gml:limits><gml:GridEnvelope><gml:low>0 0</gml:low><gml:high>224 149</gml:high>"
         "</gml:GridEnvelope></gml:limits></gml:Grid></gml:gridDomain>"
         "<gml:rangeSet><gml:DataBlock><gml:tupleList>\r\n" +
         tuples +
         "</gml:tupleList></gml:DataBlock></gml:rangeSet>"
         "<gml:coverageFunction><gml:GridFunction><gml:sequenceRule order=\"+x-y\">Linear</gml:sequenceRule>"
         "<gml:startPoint>" +
         start +
         "</gml:startPoint></gml:GridFunction></gml:coverageFunction>"
         "</coverage></DEM></Dataset>\r\n";
}

// A start point other than the default, so that a reader which ignored the element and kept 0 0
// would fail here.
TEST(PublishedTile, ParsedFormHoldsEveryField) {
  const published::Parsed p = published::Parse(Tile("地表面,12.50\r\n海水面,-9999.\r\n", "53394500", "3 4"), "x.xml");
  ASSERT_TRUE(p.tile.ok()) << p.tile.why();
  const published::GmlTile& t = *p.tile;
  EXPECT_EQ(t.product, published::Product::kDem5A);
  EXPECT_EQ(t.mesh, "53394500");
  EXPECT_EQ(t.srsName, "fguuid:jgd2011.bl");
  // Corners hold latitude first, then longitude, while the grid's high and start hold the column
  // first, then the row.
  EXPECT_DOUBLE_EQ(t.lower[0], 35.666666667);
  EXPECT_DOUBLE_EQ(t.upper[1], 139.6375);
  EXPECT_EQ(t.high[0], 224);
  EXPECT_EQ(t.high[1], 149);
  EXPECT_EQ(t.order, "+x-y");
  EXPECT_EQ(t.start[0], 3);
  EXPECT_EQ(t.start[1], 4);
  ASSERT_EQ(t.tuples.size(), 2u);
  EXPECT_EQ(t.tuples[1].label, "海水面");
  EXPECT_EQ(t.tuples[1].value, "-9999.");
  EXPECT_EQ(published::CheckFiveMetre(t).Reason(), std::nullopt);
  // Without the sea flag a value's text passes through as written, -9999. included, and no counter
  // is needed.
  EXPECT_EQ(published::Lines(t, false, nullptr),
            "<jps:startSequence>\r\n<gml:startPoint>3 4</gml:startPoint>\r\n<alti>12.50</alti>\r\n"
            "<alti>-9999.</alti>\r\n");
  long sea = 0;
  // The first 59 characters are the two header lines with their CRLFs: 21 for the sequence tag and
  // 38 for the start point 3 4. What is left is the values, the sea one now written as 0.00 and
  // counted.
  EXPECT_EQ(published::Lines(t, true, &sea).substr(59), "<alti>12.50</alti>\r\n<alti>0.00</alti>\r\n");
  EXPECT_EQ(sea, 1);
}

// Comments and CDATA split the tuple list's text; the pieces join as XML
// says, and a tuple cut by a comment is one tuple.
TEST(PublishedTile, TextInPiecesJoins) {
  // The CDATA section ends before its line break, so the tuple's end comes from the text after it.
  // The reference &#52; is the digit 4, which makes the last value 4.00.
  const published::Parsed p =
      published::Parse(Tile("a,1.00\r\nb,2<!-- no -->.50\r\n<![CDATA[c,3.00]]>\r\nd,&#52;.00\r\n"), "x.xml");
  ASSERT_TRUE(p.tile.ok()) << p.tile.why();
  ASSERT_EQ(p.tile->tuples.size(), 4u);
  EXPECT_EQ(p.tile->tuples[1].value, "2.50");
  EXPECT_EQ(p.tile->tuples[2].value, "3.00");
  EXPECT_EQ(p.tile->tuples[3].value, "4.00");
}

TEST(PublishedTile, ValueTextsTheConverterReadsExactly) {
  // A point may lack digits on one side, as in 12. and .5, but not on both. Nine digits before the
  // point are taken here; ten are refused below.
  for (const char* ok : {"0", "-1", "12.", "123456789.50", "-9999.", ".5"}) {
    const published::Parsed p = published::Parse(Tile(std::string("a,") + ok + "\r\n"), "x.xml");
    EXPECT_TRUE(p.tile.ok()) << ok << ": " << p.tile.why();
  }
  // The last text is a full-width digit one, several bytes in UTF-8 and no ASCII digit. In 1,5 the
  // comma is the tuple's own separator, so it cannot serve as a decimal point.
  for (const char* bad : {"+1.0", "1e3", "1,5", "1.2.3", "-", ".", " 1", "1234567890.00", "0x10", "１"}) {
    const published::Parsed p = published::Parse(Tile(std::string("a,") + bad + "\r\n"), "x.xml");
    EXPECT_FALSE(p.tile.ok()) << bad;
  }
}

// A well-formed document has one root and nothing but markup beside it.
TEST(PublishedTile, NothingButMarkupBesideTheRoot) {
  const std::string good = Tile("a,1.00\r\n");
  for (const char* after : {"", "\r\n\t ", "<!-- c -->", "<?pi x?>"})
    EXPECT_TRUE(published::Parse(good + after, "x.xml").tile.ok()) << after;
  // The document without its XML declaration. Appended to the whole it gives a second root and
  // nothing else wrong; its length also tells where the declaration ends, to put a stray x between
  // the two.
  const std::string root = good.substr(good.find("<Dataset"));
  const struct {
    std::string text;
    const char* refusal;
  } bad[] = {
      {good + "<junk/>", "malformed XML: an element <junk> after the root element"},
      {good + root, "malformed XML: an element <Dataset> after the root element"},
      {good + "x", "malformed XML: text outside the root element"},
      {good + "<![CDATA[x]]>", "malformed XML: text outside the root element"},
      {good + "&#49;", "malformed XML: text outside the root element"},
      {good.substr(0, good.size() - root.size()) + "x" + root, "malformed XML: text outside the root element"},
      {"\r\n <!-- no element -->", "not a published tile: no XML element"},
  };
  for (const auto& b : bad) {
    const published::Parsed p = published::Parse(b.text, "x.xml");
    EXPECT_FALSE(p.tile.ok()) << b.refusal;
    // The whole text is compared, so a document refused for another reason than the intended one
    // fails too.
    EXPECT_EQ(p.tile.why(), b.refusal);
  }
}

TEST(PublishedTile, SquaresOfMeshCodes) {
  // Code 5339 starts at 35 1/3 N, 139 E. Digits 45 add 4 x 5' and 5 x 7.5', giving 35 2/3 and
  // 139.625. Digits 99 add 9 x 30" to the south edge, and the east edge lies 10 x 45" on, at
  // 139.75.
  const auto s = mesh::SquareOf("53394599");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->south, 35 + 2 / 3.0 + 9 * 30 / 3600.0);
  EXPECT_DOUBLE_EQ(s->east, 139.75);
  // Two codes with a second-level digit of 8, where 7 is the highest, then one digit too few, one
  // too many, and a letter.
  for (const char* bad : {"52388800", "53398000", "5339450", "533945000", "5339450a"})
    EXPECT_FALSE(mesh::SquareOf(bad)) << bad;
}

TEST(PublishedTile, MergedCellsKeepTheirPlaces) {
  std::vector<std::string_view> cells(static_cast<size_t>(published::kTileCells));
  // Cells count along rows of 225, so 226 is column 1 of row 1 and the start point is 1 1. The two
  // empty cells up to 229 are filled with -9999. to keep its place; the empty ones after it are
  // not written.
  cells[226] = "1.00";
  cells[229] = "2.00";
  EXPECT_EQ(published::LinesOfCells(cells),
            "<jps:startSequence>\r\n<gml:startPoint>1 1</gml:startPoint>\r\n<alti>1.00</alti>\r\n"
            "<alti>-9999.</alti>\r\n<alti>-9999.</alti>\r\n<alti>2.00</alti>\r\n");
}

}  // namespace

namespace {

// A 10 m tile of mesh 533946 as parsed: 1125 x 750 cells over its
// second-level square, or whatever a case makes of it.
published::GmlTile TenMetre() {
  published::GmlTile t;
  t.product = published::Product::kDem10B;
  t.mesh = "533946";
  t.srsName = "fguuid:jgd2011.bl";
  t.lower[0] = 35.666666667;
  t.lower[1] = 139.75;
  t.upper[0] = 35.75;
  t.upper[1] = 139.875;
  // The high indexes are inclusive: 1125 columns over 7.5' and 750 rows over 5' give cells of 0.4"
  // each way.
  t.high[0] = 1124;
  t.high[1] = 749;
  t.order = "+x-y";
  t.start[0] = 3;
  t.start[1] = 1;
  t.tuples = {{"地表面", "12.34"}, {"海水面", "-9999."}, {"地表面", "-0.5"}};
  return t;
}

struct GridCase {
  const char* name;
  // A plain function pointer, which the table's lambdas convert to because they capture nothing.
  void (*edit)(published::GmlTile&);
  const char* refusal;  // the start of it; "" when the tile is taken
};

// Each case changes a fresh valid tile just enough to meet one check, and the expected start of
// the refusal shows which check spoke first. For example, 450 columns over 450" still divide the
// envelope evenly, so that tile gets as far as the cell size and is refused for its 1" cells.
const GridCase kGridCases[] = {
    {"ten_metre_on_its_square", [](published::GmlTile&) {}, ""},
    {"envelope_off_its_square", [](published::GmlTile& t) { t.upper[1] = 139.9; }, "envelope 35.6666667 139.75 - "},
    {"ten_metre_code_names_no_square", [](published::GmlTile& t) { t.mesh = "533980"; }, "<mesh> 533980 names no"},
    {"ten_metre_code_past_180_degrees", [](published::GmlTile& t) { t.mesh = "538046"; }, "<mesh> 538046 names no"},
    {"ten_metre_code_of_five_digits", [](published::GmlTile& t) { t.mesh = "53394"; }, "<mesh> 53394 names no"},
    {"one_metre_by_envelope_alone",
     [](published::GmlTile& t) {
       // A ten-digit code is not looked up as a square. The grid is doubled to 2250 x 1500 because
       // a DEM1A cell may be at most 0.2"; with the 10 m grid this tile would be refused.
       t.product = published::Product::kDem1A;
       t.mesh = "5339461234";
       t.high[0] = 2249;
       t.high[1] = 1499;
     },
     ""},
    {"one_metre_third_level_square_checked",
     [](published::GmlTile& t) {
       // Eight digits do name a square, one of 30" x 45", and the envelope still spans 5' x 7.5'.
       // The cells are too large as well, but the envelope is reported first.
       t.product = published::Product::kDem1A;
       t.mesh = "53394611";
     },
     "envelope "},
    {"grid_not_dividing_the_envelope", [](published::GmlTile& t) { t.high[0] = 1122; }, "a grid of 1123 x 750 cells"},
    {"grid_from_elsewhere", [](published::GmlTile& t) { t.low[0] = 1; }, "a grid from 1 0, not 0 0"},
    {"empty_envelope",
     [](published::GmlTile& t) {
       // The code x names no square, so the envelope has to be judged by itself; here it has no
       // height.
       t.product = published::Product::kDem1A;
       t.mesh = "x";
       t.upper[0] = t.lower[0];
     },
     "envelope "},
    {"one_metre_off_the_globe",
     [](published::GmlTile& t) {
       // A latitude past 90 with the usual height of 5', so the position alone is at fault.
       t.product = published::Product::kDem1A;
       t.mesh = "x";
       t.lower[0] = 135;
       t.upper[0] = 135.083333333;
     },
     "envelope 135 139.75 - 135.083333 139.875 is off the globe"},
    {"one_metre_past_every_longitude",
     [](published::GmlTile& t) {
       // A finite number, yet far too large for an angle; it has to be refused before a cell size
       // is worked out from it.
       t.product = published::Product::kDem1A;
       t.mesh = "x";
       t.upper[1] = 1e308;
     },
     "envelope 35.6666667 139.75 - 35.75 1e+308 is off the globe"},
    {"one_metre_over_the_whole_globe",
     [](published::GmlTile& t) {
       // The globe's own limits are still on the globe, so this passes that check and fails on
       // size: 360 degrees over 10 columns is 129600" a cell.
       t.product = published::Product::kDem1A;
       t.mesh = "x";
       t.lower[0] = -90;
       t.lower[1] = -180;
       t.upper[0] = 90;
       t.upper[1] = 180;
       t.high[0] = t.high[1] = 9;
       t.start[0] = t.start[1] = 0;
     },
     "cells of 129600\" x 64800\", larger than a DEM1A tile's (at most 0.2\")"},
    {"one_metre_of_ten_metre_cells",
     [](published::GmlTile& t) {
       t.product = published::Product::kDem1A;
       t.mesh = "x";
     },
     "cells of 0.4\" x 0.4\", larger than a DEM1A tile's (at most 0.2\")"},
    {"ten_metre_of_coarser_cells", [](published::GmlTile& t) { t.high[0] = 449; },
     "cells of 1\" x 0.4\", larger than a DEM10B tile's"},
    {"other_order", [](published::GmlTile& t) { t.order = "+y+x"; }, "values in the order +y+x"},
    {"start_outside", [](published::GmlTile& t) { t.start[1] = 750; }, "start point outside the 1125 x 750 grid"},
    {"values_past_the_end",
     [](published::GmlTile& t) {
       // The last cell of the grid: inside it, but with room for one of the three values.
       t.start[0] = 1124;
       t.start[1] = 749;
     },
     "3 values do not fit after the start point 1124 749 (room for 1)"},
    {"unknown_system", [](published::GmlTile& t) { t.srsName = "fguuid:tokyo.bl"; }, "unknown coordinate system"},
    {"five_metre_is_no_grid", [](published::GmlTile& t) { t.product = published::Product::kDem5A; }, "a 5 m tile"},
};

class Grids : public testing::TestWithParam<GridCase> {};

TEST_P(Grids, TakenOrRefused) {
  published::GmlTile t = TenMetre();
  GetParam().edit(t);
  published::Grid g;
  const std::optional<std::string> why = published::GridOf(t, false, g, nullptr).Reason();
  const std::string want = GetParam().refusal;
  if (want.empty()) {
    EXPECT_EQ(why, std::nullopt);
    // The grid holds every cell, not just the three that have a value.
    EXPECT_EQ(g.values.size(), static_cast<size_t>(g.columns * g.rows));
  } else {
    // Stops the test here if the tile was taken, since the lines below dereference the reason.
    ASSERT_TRUE(why);
    EXPECT_EQ(why->substr(0, want.size()), want) << *why;
    EXPECT_TRUE(g.values.empty());
  }
}

// Test names come from the table, so each must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(PublishedTile, Grids, testing::ValuesIn(kGridCases),
                         [](const testing::TestParamInfo<GridCase>& i) { return std::string(i.param.name); });

TEST(PublishedTile, GridCellsFromTheStartPointOnTheSquaresEdges) {
  published::Grid g;
  // Starts at -1 so that the final 1 shows the count is set, not added to what the caller had.
  long sea = -1;
  ASSERT_EQ(published::GridOf(TenMetre(), true, g, &sea).Reason(), std::nullopt);
  EXPECT_EQ(g.columns, 1125);
  EXPECT_EQ(g.rows, 750);
  // The square's edges, not the envelope's nine decimals.
  const mesh::Square s = *mesh::SquareOf("533946");
  // Compared exactly: the envelope's 35.666666667 is not the double nearest to 35 2/3 and would
  // fail.
  EXPECT_EQ(g.south, s.south);
  EXPECT_EQ(g.north, s.north);
  EXPECT_EQ(g.west, s.west);
  EXPECT_EQ(g.east, s.east);
  // Row 1, column 3 of rows 1125 long. The cells on either side of the three values must hold no
  // data.
  const size_t first = 1125 + 3;
  EXPECT_EQ(g.values[first - 1], published::kGridNoData);
  EXPECT_EQ(g.values[first], 12.34f);
  EXPECT_EQ(g.values[first + 1], 0.0f);  // sea, as 0 m
  EXPECT_EQ(g.values[first + 2], -0.5f);
  EXPECT_EQ(g.values[first + 3], published::kGridNoData);
  EXPECT_EQ(sea, 1);
  // The same grid is filled again, so the sea cell's earlier 0 must give way to no data.
  ASSERT_EQ(published::GridOf(TenMetre(), false, g, nullptr).Reason(), std::nullopt);
  EXPECT_EQ(g.values[first + 1], published::kGridNoData);
}

// A refusal is looked up where it is made, in the user's language, its
// parts (a number, a name, a fragment marked elsewhere) where the
// translation puts them.
TEST(PublishedTile, RefusalsInJapanese) {
  // A named object, so that it lives to the end of the test; a temporary would be gone before the
  // first call.
  const InJapanese ja;
  const std::string good = Tile("a,1.00\r\n");
  EXPECT_EQ(published::Parse("", "x.xml").tile.why(), "ファイルが空です");
  EXPECT_EQ(published::Parse(good + "<junk/>", "x.xml").tile.why(),
            "XML の形式の誤り: ルート要素の後に要素 <junk> があります");
  const published::Parsed noSquare = published::Parse(Tile("a,1.00\r\n", "53398000"), "x.xml");
  // Parsing takes a code that names no square; the refusal comes from the check after it.
  ASSERT_TRUE(noSquare.tile.ok()) << noSquare.tile.why();
  EXPECT_EQ(published::CheckFiveMetre(*noSquare.tile).Reason(),
            "<mesh> 53398000 はどの区画も表しません（経度の桁は 00 から 79、二次の桁は 0 から 7）");
  published::GmlTile late = TenMetre();
  late.start[0] = 1124;
  late.start[1] = 749;
  published::Grid g;
  // The start point comes before the count here, the other way round from the English sentence.
  EXPECT_EQ(published::GridOf(late, false, g, nullptr).Reason(),
            "開始点 1124 749 の後に値 3 個は収まりません（入るのは 1 個）");
  published::GmlTile coarse = TenMetre();
  coarse.high[0] = 449;
  EXPECT_EQ(published::GridOf(coarse, false, g, nullptr).Reason(),
            "セルが 1\" × 0.4\" で、DEM10B のタイルのセル（0.4\" まで）より大きくなっています");
}

}  // namespace
