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

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "velmora-output-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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

}  // namespace
