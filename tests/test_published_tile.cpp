// The GML reader where a script shows its faults less well: the parsed
// form's fields, XML's own rules, and the squares of mesh codes.
#include <gtest/gtest.h>

#include <string>

#include "tools/published_tile.h"

namespace {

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

TEST(PublishedTile, ParsedFormHoldsEveryField) {
  const published::Parsed p = published::Parse(Tile("地表面,12.50\r\n海水面,-9999.\r\n", "53394500", "3 4"), "x.xml");
  ASSERT_TRUE(p.tile) << p.refusal;
  const published::GmlTile& t = *p.tile;
  EXPECT_EQ(t.product, published::Product::kDem5A);
  EXPECT_EQ(t.mesh, "53394500");
  EXPECT_EQ(t.srsName, "fguuid:jgd2011.bl");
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
  EXPECT_EQ(published::CheckFiveMetre(t), std::nullopt);
  EXPECT_EQ(published::Lines(t, false, nullptr),
            "<jps:startSequence>\r\n<gml:startPoint>3 4</gml:startPoint>\r\n<alti>12.50</alti>\r\n"
            "<alti>-9999.</alti>\r\n");
  long sea = 0;
  EXPECT_EQ(published::Lines(t, true, &sea).substr(59), "<alti>12.50</alti>\r\n<alti>0.00</alti>\r\n");
  EXPECT_EQ(sea, 1);
}

// Comments and CDATA split the tuple list's text; the pieces join as XML
// says, and a tuple cut by a comment is one tuple.
TEST(PublishedTile, TextInPiecesJoins) {
  const published::Parsed p =
      published::Parse(Tile("a,1.00\r\nb,2<!-- no -->.50\r\n<![CDATA[c,3.00]]>\r\nd,&#52;.00\r\n"), "x.xml");
  ASSERT_TRUE(p.tile) << p.refusal;
  ASSERT_EQ(p.tile->tuples.size(), 4u);
  EXPECT_EQ(p.tile->tuples[1].value, "2.50");
  EXPECT_EQ(p.tile->tuples[2].value, "3.00");
  EXPECT_EQ(p.tile->tuples[3].value, "4.00");
}

TEST(PublishedTile, ValueTextsTheConverterReadsExactly) {
  for (const char* ok : {"0", "-1", "12.", "123456789.50", "-9999.", ".5"}) {
    const published::Parsed p = published::Parse(Tile(std::string("a,") + ok + "\r\n"), "x.xml");
    EXPECT_TRUE(p.tile) << ok << ": " << p.refusal;
  }
  for (const char* bad : {"+1.0", "1e3", "1,5", "1.2.3", "-", ".", " 1", "1234567890.00", "0x10", "１"}) {
    const published::Parsed p = published::Parse(Tile(std::string("a,") + bad + "\r\n"), "x.xml");
    EXPECT_FALSE(p.tile) << bad;
  }
}

TEST(PublishedTile, SquaresOfMeshCodes) {
  const auto s = published::SquareOf("53394599");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->lower[0], 35 + 2 / 3.0 + 9 * 30 / 3600.0);
  EXPECT_DOUBLE_EQ(s->upper[1], 139.75);
  for (const char* bad : {"52388800", "53398000", "5339450", "533945000", "5339450a"})
    EXPECT_FALSE(published::SquareOf(bad)) << bad;
}

TEST(PublishedTile, MergedCellsKeepTheirPlaces) {
  std::vector<std::string_view> cells(static_cast<size_t>(published::kTileCells));
  cells[226] = "1.00";
  cells[229] = "2.00";
  EXPECT_EQ(published::LinesOfCells(cells),
            "<jps:startSequence>\r\n<gml:startPoint>1 1</gml:startPoint>\r\n<alti>1.00</alti>\r\n"
            "<alti>-9999.</alti>\r\n<alti>-9999.</alti>\r\n<alti>2.00</alti>\r\n");
}

}  // namespace
