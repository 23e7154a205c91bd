// The batch loop over the real converter, with its job slots side by side:
// which run the GIS writer is told of ahead, and what the other meshes are
// by then.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_loop.h"
#include "tools/batch/batch_record.h"
#include "tools/batch/batch_runs.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "velmora-batch-loop-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

fs::path Tiles(const fs::path& folder, const std::string& mesh, const std::string& squares, const std::string& count) {
  const std::string make = std::string(VELMORA_MAKETILES) + " --out " + folder.string() + " --mesh " + mesh +
                           " --squares " + squares + (count.empty() ? "" : " --count " + count) + " >/dev/null";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  return folder;
}

batch::Settings Settings(long jobs) {
  batch::Settings s;
  s.converter = VELMORA_BIN;
  const StatusOr<std::string> version = batch::Version(s.converter);
  EXPECT_TRUE(version.ok()) << version.why();
  s.converterVersion = version.value_or("");
  s.encoding = Encoding::kFloatMetres;
  s.jobs = jobs;
  return s;
}

// What the loop told ahead.
struct Told {
  int times = 0;
  fs::path folder;
  std::vector<batch::State> others;  // every other mesh's state then
  bool recordThen = true;            // the told mesh had a record then
};

// The last run to end is told of once, before its record, when every other
// mesh has come to its end, whichever slot checked it: also when that run
// ends while the slots are still checking the up-to-date meshes after it,
// each check digesting a whole body.
TEST(BatchLoop, TheLastRunIsToldOnceEveryOtherMeshHasEnded) {
  Scratch s;
  ::setenv("XDG_CONFIG_HOME", s.dir.c_str(), 1);  // the converter's error records, should it make any
  std::vector<fs::path> upToDate;
  for (int i = 0; i < 10; ++i)
    upToDate.push_back(Tiles(s.dir / ("up" + std::to_string(i)), "5339-46", "00", "300"));
  {
    std::vector<batch::Mesh> first = batch::MeshesOf(upToDate);
    ASSERT_EQ(batch::ConvertAll(Settings(4), first), 0);
    for (const batch::Mesh& m : first) ASSERT_EQ(m.state, batch::State::kConverted) << m.folder << ": " << m.reason;
  }
  const struct {
    const char* what;
    bool runFirst;
    long jobs;
  } cases[] = {
      {"the run first, 2 slots", true, 2},
      {"the run first, 4 slots", true, 4},
      {"the run last, 2 slots", false, 2},
      {"the run last, 12 slots", false, 12},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run = Tiles(s.dir / ("run" + std::to_string(k++)), "5339-45", "00", "30");
    std::vector<fs::path> folders = upToDate;
    folders.insert(c.runFirst ? folders.begin() : folders.end(), run);
    std::vector<batch::Mesh> meshes = batch::MeshesOf(folders);
    Told told;
    const auto tell = [&](const batch::Mesh& last, const fs::path&) {
      ++told.times;
      told.folder = last.folder;
      told.others.clear();
      for (const batch::Mesh& m : meshes)
        if (&m != &last) told.others.push_back(m.state);
      told.recordThen = fs::exists(last.folder / RecordName);
    };
    ASSERT_EQ(batch::ConvertAll(Settings(c.jobs), meshes, tell), 0);
    EXPECT_EQ(told.times, 1);
    EXPECT_EQ(told.folder, run);
    EXPECT_EQ(told.others, std::vector<batch::State>(upToDate.size(), batch::State::kUpToDate));
    EXPECT_FALSE(told.recordThen) << "told after its record";
    for (const batch::Mesh& m : meshes)
      EXPECT_EQ(m.state, m.folder == run ? batch::State::kConverted : batch::State::kUpToDate) << m.folder;
  }
}

}  // namespace
