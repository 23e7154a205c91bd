// The tools' way of writing files: through a temporary, never through a
// symbolic link, nothing left behind.
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// A directory of its own for one test, deleted with everything in it when the test ends, so that
// no file carries over into another test's count of temporaries.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes over the six X's in place and returns that same buffer, so the template has
    // to be a writable string that lives until dir has copied the path.
    std::string t = (fs::temp_directory_path() / "velmora-output-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// rfind from position 0 can match only at the very start of the name, so a prefix further in does
// not count.
int CountTemps(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(std::string(output::kTempPrefix), 0) == 0) ++n;
  return n;
}

TEST(OutputFile, WriteFileReplacesOrKeepsAsAsked) {
  Scratch s;
  const fs::path target = s.dir / "a.txt";
  EXPECT_TRUE(output::WriteFile(target, "one", output::Replace::kNever).ok());
  EXPECT_EQ(Read(target), "one");
  const Status kept = output::WriteFile(target, "two", output::Replace::kNever);
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(kept.why.find("exists"), std::string::npos);
  EXPECT_EQ(Read(target), "one");
  EXPECT_TRUE(output::WriteFile(target, "three", output::Replace::kAlways).ok());
  EXPECT_EQ(Read(target), "three");
  EXPECT_EQ(CountTemps(s.dir), 0);
}

TEST(OutputFile, ASymlinkAtTheTargetIsReplacedNotFollowed) {
  Scratch s;
  const fs::path elsewhere = s.dir / "elsewhere.txt";
  std::ofstream(elsewhere) << "precious";
  const fs::path link = s.dir / "out.txt";
  fs::create_symlink(elsewhere, link);
  EXPECT_TRUE(output::WriteFile(link, "new", output::Replace::kAlways).ok());
  EXPECT_EQ(Read(elsewhere), "precious");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Read(link), "new");
}

TEST(OutputFile, OpenNoFollowRefusesALinkedLog) {
  Scratch s;
  const fs::path elsewhere = s.dir / "elsewhere.txt";
  std::ofstream(elsewhere) << "precious";
  fs::create_symlink(elsewhere, s.dir / "velmora.log");
  // Cleared first, so that ELOOP below can come only from this call. O_TRUNC makes a followed link
  // visible: the file behind it would be empty.
  errno = 0;
  EXPECT_EQ(output::OpenNoFollow(s.dir / "velmora.log", O_WRONLY | O_CREAT | O_TRUNC), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Read(elsewhere), "precious");
}

TEST(OutputFile, AnUncommittedTemporaryIsRemoved) {
  Scratch s;
  std::string name;
  {
    auto t = output::MakeTemp(s.dir);
    ASSERT_TRUE(t.ok()) << t.why();
    name = t->name();
    ASSERT_TRUE(output::WriteAll(t->fd, "partial"));
    EXPECT_TRUE(fs::exists(name));
  }
  EXPECT_FALSE(fs::exists(name));
}

TEST(OutputFile, LiveTemporariesAndLeftoversAreSwept) {
  Scratch s;
  auto t = output::MakeTemp(s.dir);
  ASSERT_TRUE(t.ok()) << t.why();
  output::RemoveLiveTemps();
  EXPECT_FALSE(fs::exists(t->name()));

  // What a killed run leaves: a temporary nobody owns, beside a real tile.
  std::ofstream(s.dir / (std::string(output::kTempPrefix) + "abc123")) << "x";
  std::ofstream(s.dir / "tile.xml") << "kept";
  output::RemoveLeftovers(s.dir);
  EXPECT_EQ(CountTemps(s.dir), 0);
  EXPECT_TRUE(fs::exists(s.dir / "tile.xml"));
}

TEST(OutputFile, ASweepKeepsTheTemporariesOfALiveRun) {
  Scratch s;
  auto own = output::MakeTemp(s.dir);
  ASSERT_TRUE(own.ok()) << own.why();
  ASSERT_TRUE(output::WriteAll(own->fd, "being written"));
  output::RemoveLeftovers(s.dir);
  EXPECT_TRUE(fs::exists(own->name()));
  // Its run's lock file goes with its last temporary.
  own.value.reset();
  for (const auto& e : fs::directory_iterator(s.dir)) ADD_FAILURE() << "left: " << e.path();
}

// A temporary folder with what a run puts in it: files, a folder of files,
// a link to a file outside, which must survive every removal.
void Fill(const fs::path& folder, const fs::path& outside) {
  fs::create_directories(folder / "533945" / "replaced");
  for (int i = 0; i < 300; ++i) std::ofstream(folder / "533945" / ("tile" + std::to_string(i) + ".xml")) << "t";
  std::ofstream(folder / "533945" / "replaced" / "old.xml") << "o";
  fs::create_symlink(outside, folder / "533945" / "link.xml");
}

TEST(OutputFile, ATemporaryFolderGoesWithAllItHolds) {
  Scratch s;
  const fs::path outside = s.dir / "outside.txt";
  std::ofstream(outside) << "precious";
  fs::path kept;
  {
    auto folder = output::MakeTempFolder(s.dir);
    ASSERT_TRUE(folder.ok()) << folder.why();
    kept = folder->Path();
    EXPECT_EQ(kept.filename().string().rfind(std::string(output::kTempPrefix), 0), 0u);
    Fill(kept, outside);
    // A sweep keeps this live run's.
    output::RemoveLeftovers(s.dir);
    EXPECT_TRUE(fs::exists(kept / "533945" / "tile7.xml"));
  }
  EXPECT_FALSE(fs::exists(kept));
  // As a signal handler removes it: by calls it may make.
  auto folder = output::MakeTempFolder(s.dir);
  ASSERT_TRUE(folder.ok()) << folder.why();
  Fill(folder->Path(), outside);
  output::RemoveLiveTemps();
  EXPECT_FALSE(fs::exists(folder->Path()));
  folder.value.reset();
  EXPECT_EQ(Read(outside), "precious");
  for (const auto& e : fs::directory_iterator(s.dir))
    if (e.path() != outside) ADD_FAILURE() << "left: " << e.path();
}

TEST(OutputFile, AGoneRunsTemporaryFolderIsSwept) {
  Scratch s;
  const fs::path outside = s.dir / "outside.txt";
  std::ofstream(outside) << "precious";
  // A run that has ended: a pid no process has, its lock file unlocked.
  const std::string tag = output::ThisHost() + "_999999999_12345";
  const fs::path gone = s.dir / (std::string(output::kTempPrefix) + tag + "_scratch");
  Fill(gone, outside);
  std::ofstream(s.dir / (std::string(output::kRunPrefix) + tag)) << "";
  // A folder named as a temporary but of no run is no folder of ours.
  const fs::path stranger = s.dir / (std::string(output::kTempPrefix) + "abc");
  fs::create_directories(stranger);
  output::RemoveLeftovers(s.dir);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(s.dir / (std::string(output::kRunPrefix) + tag)));
  EXPECT_TRUE(fs::is_directory(stranger));
  EXPECT_EQ(Read(outside), "precious");
}

}  // namespace
