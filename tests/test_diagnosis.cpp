// The diagnosis as a function of the run's notes and its ending, for the
// edges that a whole run cannot reach on purpose: where between statements
// an interruption falls, which tile names the output, a tile whose place
// wrapped around to where it began.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/diagnosis.h"

namespace {

constexpr uint64_t kBodyBytes2 = 1500ull * 2250 * 2;

TileNote Tile(const std::string& name, const std::string& first, const std::string& second, bool values = true) {
  TileNote t;
  t.name = name;
  t.firstLevel = first;
  t.secondLevel = second;
  t.thirdLevel = name.size() >= 17 ? name.substr(15, 2) : "";
  t.read = true;
  t.gaveValues = values;
  return t;
}

// Every file the diagnosis asks about is 1234 bytes long.
bool SomeSize(const std::string&, uint64_t* size) {
  *size = 1234;
  return true;
}

std::vector<std::string> Lines(const RunState& run, RunEnding ending, bool japanese = false) {
  DiagnosisWorld world{"/tiles", SomeSize, nullptr, true, true, "/lib/Q7R2RE63.DLL"};
  return Diagnose(run, ending, world, japanese);
}

RunState TwoTiles() {
  RunState run;
  run.OutputMode = 2;
  run.Notes.tiles = {Tile("FG-GML-5339-45-23-DEM5A-20161001.xml", "5339", "45"),
                     Tile("FG-GML-6441-00-24-DEM5A-20161001.xml", "6441", "00")};
  return run;
}

struct InterruptionCase {
  uint16_t line;  // the statement the interruption cites
  std::vector<std::string> want;
};

TEST(Diagnosis, AnInterruptionNamesOnlyAFileItLeftIncomplete) {
  const std::string partial = "velmora: 644100_H.bil was left incomplete: 1234 of " + std::to_string(kBodyBytes2) +
                              " bytes; remove it before the next run\n";
  const InterruptionCase cases[] = {
      {117, {}},                                                              // the body not yet opened
      {118, {"velmora: interrupted while writing 644100_H.bil\n", partial}},  // opened, nothing put
      {130, {"velmora: interrupted while writing 644100_H.bil\n", partial}},
      {141, {"velmora: interrupted while writing 644100_H.bil\n", partial}},
      {142, {}},  // closed whole; the header not yet opened
      {143,
       {"velmora: interrupted while writing 644100_H.hdr\n",
        "velmora: 644100_H.hdr was left incomplete: 1234 bytes; remove it before the next run\n"}},
      {159, {}},  // both written
      {77, {}},   // in a tile
  };
  const RunState run = TwoTiles();
  for (const InterruptionCase& c : cases) EXPECT_EQ(Lines(run, {0, c.line, 130}), c.want) << "statement " << c.line;
}

std::string NamedSignal(int sig) { return sig == 15 ? "SIGTERM" : sig == 1 ? "SIGHUP" : "?"; }

// A signal that closed the window while a file was written: the signal and
// the file cut short, in either language; without a name for the signal,
// its number.
TEST(Diagnosis, AWindowClosedByASignalNamesTheFileCutShort) {
  const RunState run = TwoTiles();
  DiagnosisWorld world{"/tiles", SomeSize, nullptr, true, true, "/lib/Q7R2RE63.DLL", NamedSignal};
  const std::string bytes = std::to_string(kBodyBytes2);
  EXPECT_EQ(Diagnose(run, {0, 130, 128 + 15, 15}, world, false),
            (std::vector<std::string>{"velmora: ended by SIGTERM while writing 644100_H.bil\n",
                                      "velmora: 644100_H.bil was left incomplete: 1234 of " + bytes +
                                          " bytes; remove it before the next run\n"}));
  EXPECT_EQ(Diagnose(run, {0, 150, 128 + 1, 1}, world, true),
            (std::vector<std::string>{
                "velmora: 644100_H.hdr を書いている途中で SIGHUP により終了しました\n",
                "velmora: 644100_H.hdr は途中までです（1234 バイト）。次の実行の前に消してください\n"}));
  world.signalName = nullptr;
  EXPECT_EQ(Diagnose(run, {0, 118, 128 + 15, 15}, world, false)[0],
            "velmora: ended by 15 while writing 644100_H.bil\n");
}

TEST(Diagnosis, AnErrorAtTheOpenMadeNoFileToName) {
  const RunState run = TwoTiles();
  EXPECT_EQ(Lines(run, {64, 118, 1}),
            (std::vector<std::string>{
                "velmora: error 64: the output file 644100_H.bil exists already; velmora never overwrites a file\n",
                "velmora: remove or move it, then run again\n"}));
  // A put that fails after the open leaves the body begun.
  const std::vector<std::string> full = Lines(run, {67, 130, 1});
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[2], "velmora: 644100_H.bil was left incomplete: 1234 of " + std::to_string(kBodyBytes2) +
                         " bytes; remove it before the next run\n");
}

TEST(Diagnosis, TheOutputIsNamedAfterTheLastTileRead) {
  RunState run = TwoTiles();
  run.Notes.tiles.push_back(TileNote{"FG-GML-1111-11-11-X.xml", "", "", "", false, false});  // listed, not read
  const std::vector<std::string> lines = Lines(run, {64, 143, 1});
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("644100_H.hdr"), std::string::npos) << lines[0];
}

TEST(Diagnosis, AWarningNeedsARunThatEnded) {
  RunState run = TwoTiles();
  run.Notes.tiles[0].gaveValues = false;
  EXPECT_TRUE(Lines(run, {0, 93, 0}).empty()) << "a run that ended before the header";
  run.Notes.finished = true;
  const std::vector<std::string> lines = Lines(run, {0, 164, 0});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "velmora: warning: tile FG-GML-5339-45-23-DEM5A-20161001.xml gave no elevation value; its cells stay "
            "-9999\n");
  EXPECT_EQ(lines[2].rfind("velmora: warning: the folder holds tiles of 2 meshes (5339-45, 6441-00)", 0), 0u)
      << lines[2];
}

TEST(Diagnosis, EveryLineStartsWithTheProgramNameInBothLanguages) {
  RunState run = TwoTiles();
  run.Notes.ignoredArguments = {"-x"};
  run.I = 1;
  for (bool japanese : {false, true}) {
    for (RunEnding ending : {RunEnding{15, 41, 1}, RunEnding{9, 88, 1}, RunEnding{6, 128, 1}, RunEnding{27, 200, 1},
                             RunEnding{0, 130, 130}}) {
      DiagnosisWorld world{"/tiles", SomeSize, nullptr, false, false, ""};
      const std::vector<std::string> lines = Diagnose(run, ending, world, japanese);
      ASSERT_GE(lines.size(), 2u);
      for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("velmora: ", 0), 0u) << line;
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
      }
    }
  }
}

}  // namespace

// The place a tile pass begins at and ends at: the run's own rule for "no
// value", through NoteTileEnd on the run's state.
TEST(DiagnosisNotes, APassGaveValuesUnlessItsPlaceNeverMoved) {
  struct Case {
    int16_t startRow, startColumn, tileRow, tileColumn;
    bool gave;
  };
  const Case cases[] = {
      {0, 0, 1, 0, false},      // as the pass began
      {0, 0, 1, 1, true},       // one value
      {0, 0, 1, 225, true},     // a row of values
      {0, 0, 2, 1, true},       // 226: the next row
      {34, 12, 35, 12, false},  // a start point of its own, no value
      {34, 300, 36, 1, true},   // a start column past the row wraps at once
  };
  for (const Case& c : cases) {
    Conversion.Notes.tiles.assign(1, TileNote{});
    Conversion.I = 1;
    Conversion.StartRow = c.startRow;
    Conversion.StartColumn = c.startColumn;
    Conversion.TileRow = c.tileRow;
    Conversion.TileColumn = c.tileColumn;
    NoteTileEnd();
    EXPECT_TRUE(Conversion.Notes.tiles[0].read);
    EXPECT_EQ(Conversion.Notes.tiles[0].gaveValues, c.gave) << c.startRow << " " << c.startColumn;
  }
  Conversion.Notes = RunNotes{};
}
