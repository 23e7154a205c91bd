// The progress bar fitted to a terminal's width: every line fits in one
// column less than the terminal has, the pieces go in their order, the bar
// shrinks before any of them, and what must stay stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/progress_bar.h"

namespace {

// The columns of a line as the terminal shows it, after the "\r" and the
// erase; each UTF-8 sequence is one column, the CJK ones two.
int Shown(const std::string& line) {
  const std::string prefix = "\r\x1b[K";
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  int n = 0;
  for (size_t i = prefix.size(); i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) != 0x80) n += c >= 0xE3 && c <= 0xED ? 2 : 1;
  }
  return n;
}

const std::vector<bar::Piece> kMeshes = {
    {"12/40 meshes", 0}, {", 1 failed", 1}, {", 0:42 elapsed", 2}, {", about 1:38 left", 3}};

TEST(ProgressBar, FitsEveryWidthDroppingPiecesInTheirOrder) {
  struct Case {
    int columns;
    std::string want;  // after "\r\x1b[K"
  };
  // The words take 53 columns, the bar its cells and 3 more.
  const Case cases[] = {
      {200, "[#########---------------------] 12/40 meshes, 1 failed, 0:42 elapsed, about 1:38 left"},
      // The bar shrinks first, down to 10 cells.
      {80, "[######-----------------] 12/40 meshes, 1 failed, 0:42 elapsed, about 1:38 left"},
      {67, "[###-------] 12/40 meshes, 1 failed, 0:42 elapsed, about 1:38 left"},
      // Then the time left goes, and the bar takes its room again.
      {66, "[#######-------------------] 12/40 meshes, 1 failed, 0:42 elapsed"},
      {40, "[####----------] 12/40 meshes, 1 failed"},
      {26, "[###-------] 12/40 meshes"},
      // No room for a bar beside what must stay: that alone, then cut.
      {20, "12/40 meshes"},
      {8, "12/40 m"},
  };
  for (const Case& c : cases) {
    const std::string line = bar::Fitted(12.0 / 40, kMeshes, c.columns);
    EXPECT_LT(Shown(line), c.columns) << c.columns << ": " << line;
    EXPECT_EQ(line, "\r\x1b[K" + c.want) << c.columns;
  }
  // Every width from 2 to 120: the line fits, the count is whole until
  // even it has no room, and no piece stays after a piece of more drop went.
  for (int columns = 2; columns <= 120; ++columns) {
    const std::string line = bar::Fitted(0.3, kMeshes, columns);
    EXPECT_LT(Shown(line), columns) << columns;
    if (columns > 13) {
      EXPECT_NE(line.find("12/40 meshes"), std::string::npos) << columns;
    }
    const bool left = line.find("left") != std::string::npos, elapsed = line.find("elapsed") != std::string::npos,
               failed = line.find("failed") != std::string::npos;
    EXPECT_TRUE((!left || elapsed) && (!elapsed || failed)) << columns << ": " << line;
  }
}

TEST(ProgressBar, KeepsTheLastPieceWhenAMiddleOneGoesAndCountsWideCharacters) {
  // The GIS bar: the outputs' names go before the percentage, which stays.
  const std::vector<bar::Piece> writing = {{"writing", 0}, {" /tmp/地図/map.tif", 1}, {", 42%", 0}};
  EXPECT_EQ(bar::Fitted(0.42, writing, 80), "\r\x1b[K[############------------------] writing /tmp/地図/map.tif, 42%");
  const std::string narrow = bar::Fitted(0.42, writing, 40);
  EXPECT_EQ(narrow, "\r\x1b[K[##########--------------] writing, 42%");
  // Two columns a CJK character: 57 bytes but 51 columns fit 52.
  EXPECT_LT(Shown(bar::Fitted(0.42, writing, 52)), 52);
  EXPECT_NE(bar::Fitted(0.42, writing, 52).find("地図"), std::string::npos);
  // A fraction past the ends is drawn as full or empty.
  EXPECT_EQ(bar::Fitted(1.5, {{"x", 0}}, 15), "\r\x1b[K[##########] x");
  EXPECT_EQ(bar::Fitted(-1, {{"x", 0}}, 15), "\r\x1b[K[----------] x");
}

}  // namespace
