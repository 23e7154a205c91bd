// The tools' one reader of files: a regular file only, all of it or its
// first bytes, never blocking on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "velmora-regular-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// Bytes that differ from one 64 KiB buffer to the next, so that a lost or
// repeated refill shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return s;
}

TEST(RegularFile, ReadsAllOrTheFirstBytesAcrossRefills) {
  Scratch s;
  const std::string bytes = Pattern(3 * 65536 + 17);
  const fs::path file = s.dir / "f";
  std::ofstream(file, std::ios::binary) << bytes;
  struct Case {
    size_t most;
    size_t want;
  } cases[] = {
      {std::string::npos, bytes.size()},  // all of it
      {0, 0},
      {5, 5},
      {65536, 65536},  // one whole buffer
      {65537, 65537},  // one byte into the next
      {2 * 65536 + 3, 2 * 65536 + 3},
      {bytes.size(), bytes.size()},
      {bytes.size() + 1, bytes.size()},  // more asked than there is
  };
  for (const Case& c : cases) {
    const StatusOr<std::string> got = regular::Read(file, regular::Links::kRefuse, c.most);
    ASSERT_TRUE(got.ok()) << c.most;
    EXPECT_EQ(*got, bytes.substr(0, c.want)) << c.most;
  }
  // From a descriptor, from where it stands, and left open.
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 65530, SEEK_SET), 65530);
  EXPECT_EQ(regular::ReadFrom(fd, 10).value, bytes.substr(65530, 10));
  EXPECT_EQ(regular::ReadFrom(fd).value, bytes.substr(65540));
  EXPECT_EQ(::close(fd), 0);
}

// Pieces of the size asked for, the last one shorter, none for an empty
// rest: what a reader of a file too large to hold whole is handed.
TEST(RegularFile, ReadsInPiecesOfTheSizeAsked) {
  Scratch s;
  const std::string bytes = Pattern(3 * 65536 + 17);
  const fs::path file = s.dir / "f";
  std::ofstream(file, std::ios::binary) << bytes;
  struct Case {
    off_t from;
    size_t piece;
  } cases[] = {
      {0, 1 << 20},  // more than the file: one piece
      {0, 65536},    // the pieces of 64 KiB and 17 bytes
      {0, bytes.size()},
      {0, bytes.size() - 1},
      {0, 7},
      {65530, 4096},                                 // from where the descriptor stands
      {static_cast<off_t>(bytes.size()), 4096},      // nothing left: no piece
      {static_cast<off_t>(bytes.size()) - 1, 4096},  // one byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ", " + std::to_string(c.piece));
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.from, SEEK_SET), c.from);
    std::string joined;
    std::vector<size_t> sizes;
    const Status read = regular::ReadPieces(fd, c.piece, [&](std::string_view p) {
      joined.append(p);
      sizes.push_back(p.size());
    });
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(read.ok()) << read.why;
    EXPECT_EQ(joined, bytes.substr(static_cast<size_t>(c.from)));
    const size_t rest = bytes.size() - static_cast<size_t>(c.from);
    ASSERT_EQ(sizes.size(), (rest + c.piece - 1) / c.piece);
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(sizes[i], std::min(c.piece, rest - i * c.piece)) << "piece " << i;
  }
  // A read that fails says why.
  const int dir = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  size_t pieces = 0;
  const Status read = regular::ReadPieces(dir, 4096, [&](std::string_view) { ++pieces; });
  EXPECT_EQ(::close(dir), 0);
  EXPECT_EQ(read.err, EISDIR);
  EXPECT_EQ(pieces, 0u);
}

TEST(RegularFile, RefusesWhatIsNoRegularFile) {
  Scratch s;
  const fs::path file = s.dir / "f", link = s.dir / "link", fifo = s.dir / "fifo";
  std::ofstream(file) << "text\n";
  fs::create_symlink(file, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(regular::Read(link, regular::Links::kFollow).value, "text\n");
  struct Case {
    fs::path path;
    regular::Links links;
    int err;
  } cases[] = {
      {link, regular::Links::kRefuse, ELOOP},
      {fifo, regular::Links::kFollow, EINVAL},  // returns at once, no writer needed
      {s.dir, regular::Links::kFollow, EINVAL},
      {s.dir / "missing", regular::Links::kFollow, ENOENT},
  };
  for (const Case& c : cases) {
    const StatusOr<std::string> got = regular::Read(c.path, c.links);
    EXPECT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.status.err, c.err) << c.path;
    EXPECT_EQ(got.why(), regular::Why(c.err)) << c.path;
  }
}

}  // namespace
