// The runtime's quick paths against plain readings of the same rules: line
// input straight from the read-ahead, the sixteen-at-a-time search, short
// copies into the store. Random inputs, fixed seeds.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/channels.h"
#include "tests/test_text_support.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- line input

// The line rules read byte by byte: NUL dropped, CR (and an LF after it)
// ends the line, the end-of-text byte ends it only as the file's last byte.
struct PlainReader {
  const std::string& b;
  size_t at = 0;
  bool End() const { return at >= b.size() || (b.size() - at == 1 && b[at] == '\x1A'); }
  std::string Line() {
    std::string line;
    while (at < b.size()) {
      char c = b[at++];
      if (c == '\0') continue;
      if (c == '\r') {
        if (at < b.size() && b[at] == '\n') ++at;
        break;
      }
      if (c == '\x1A' && at == b.size()) break;
      line += c;
    }
    return line;
  }
};

struct FileFixture : TextFixture {
  static fs::path Config() { return fs::temp_directory_path() / ("velmora-fast-config-" + std::to_string(getpid())); }
  static void SetUpTestSuite() {
    fs::create_directories(Config());
    setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(Config()); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-fast-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    try {
      ChannelsCloseAll();
    } catch (const RaisedError&) {
    }
    TextReleaseOwned(&line_);
    line_ = TextValue{};
    fs::current_path(old_);
    fs::remove_all(dir_);
    TextFixture::TearDown();
  }
  // Reads the whole file through channel 1 and checks every line, the end
  // test before each read and the position after each.
  void ReadAndCompare(const std::string& bytes) {
    try {
      ReadAndCompareLines(bytes);
    } catch (const RaisedError& e) {
      ADD_FAILURE() << "error " << e.number << " at " << std::hex << e.location;
      ChannelsCloseAll();
    }
  }
  void ReadAndCompareLines(const std::string& bytes) {
    {
      std::ofstream out("tile.xml", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    PushText("tile.xml");
    RtOpen(1, 3, 1, 0, 0);
    ChannelState* cs = DiskObject(Runtime.channels.table[1])->state.get();
    PlainReader plain{bytes};
    size_t lines = 0;
    for (;;) {
      bool end = plain.End();
      ASSERT_EQ(RtEof(1), end ? -1 : 0) << "before line " << lines;
      if (end) break;
      std::string expected = plain.Line();
      RtLineInput(1, &line_);
      ASSERT_EQ(TextOf(line_), expected) << "line " << lines;
      ASSERT_EQ(cs->position, plain.at) << "line " << lines;
      ++lines;
    }
    EXPECT_EQ(TextStackDepth(), 0);
    EXPECT_TRUE(TakeCensus().consistent);
    int32_t list[2] = {1, 1};
    RtClose(list);
  }
  TextValue line_{};
  fs::path dir_;
  fs::path old_;
};

using FastLines = FileFixture;

TEST_F(FastLines, RandomLinesAgreeWithThePlainReading) {
  std::mt19937 rng(11);
  const char alphabet[] = {'a', 'b', '<', '>', ' ', '\n', '\0', '\x1A', '\r'};
  const char* const ends[] = {"\r\n", "\r", "\r\n", "\n", "", "\r\r\n", "\0\r\n"};
  for (int file = 0; file < 40; ++file) {
    SCOPED_TRACE(file);
    std::string bytes;
    const size_t size = 1 + rng() % 140000;  // up to four read-ahead stretches
    while (bytes.size() < size) {
      size_t n = rng() % 8 == 0 ? rng() % 3000 : rng() % 40;
      for (size_t i = 0; i < n; ++i) {
        // Mostly letters; now and then any byte of the rules.
        bytes += rng() % 16 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<char>('a' + rng() % 26);
      }
      const char* end = ends[rng() % 7];
      bytes.append(end, end[0] == '\0' ? 3 : std::char_traits<char>::length(end));
      // No line beyond the longest one: that is error 15, tested elsewhere.
      if (bytes.size() - bytes.rfind('\r') > 20000) bytes += "\r\n";
    }
    if (rng() % 3 == 0) bytes += '\x1A';
    ReadAndCompare(bytes);
  }
}

TEST_F(FastLines, LineEndsAtEveryPlaceAroundTheReadAheadEdge) {
  // A CR, a CR LF or a NUL at each offset from 32,752 to 32,784.
  for (size_t at = kReadAheadSize - 16; at <= kReadAheadSize + 16; ++at) {
    for (const std::string& end : {std::string("\r\n"), std::string("\r"), std::string("\0x\r\n", 4)}) {
      SCOPED_TRACE(at);
      std::string bytes;
      while (bytes.size() + 1000 < at) bytes += std::string(998, 'x') + "\r\n";
      bytes += std::string(at - bytes.size(), 'y') + end + "tail\r\n";
      ReadAndCompare(bytes);
      ReadAndCompare(bytes.substr(0, at + end.size()));  // the file ends with the line
    }
  }
}

TEST_F(FastLines, TheLongestLineInAndAcrossTheReadAhead) {
  for (size_t lead : {size_t{0}, size_t{3}, size_t{100}, size_t{40000}}) {
    SCOPED_TRACE(lead);
    std::string head;
    while (head.size() + 1000 < lead) head += std::string(998, 'v') + "\r\n";
    if (lead) head += std::string(lead - head.size() - 2, 'y') + "\r\n";
    ReadAndCompare(head + std::string(32767, 'x') + "\r\nz\r\n");
    ReadAndCompare(head + std::string(32766, 'x') + "\r" + std::string(32767, 'w'));
  }
}

// ---------------------------------------------------------------- search

using FastSearch = TextFixture;

TEST_F(FastSearch, LongerTextsAndPatternsAgreeWithPlainFind) {
  std::mt19937 rng(23);
  for (int round = 0; round < 30000; ++round) {
    // Two letters make near misses common; lengths cross the 16-byte steps.
    std::string text(rng() % 300, 'a'), pattern(1 + rng() % 24, 'a');
    for (auto& ch : text) ch = rng() % 4 == 0 ? 'b' : 'a';
    for (auto& ch : pattern) ch = rng() % 4 == 0 ? 'b' : 'a';
    if (rng() % 4 == 0 && text.size() > pattern.size()) text.replace(rng() % (text.size() - pattern.size()), pattern.size(), pattern);
    int32_t start = 1 + static_cast<int32_t>(rng() % (text.size() + 3));
    int32_t expected = 0;
    if (!text.empty() && static_cast<size_t>(start) <= text.size() && text.size() >= pattern.size()) {
      size_t at = text.find(pattern, start - 1);
      expected = at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
    }
    PushText(pattern);
    PushText(text);
    ASSERT_EQ(RtInstr(start), expected) << "\"" << pattern << "\" in \"" << text << "\" from " << start;
  }
  EXPECT_EQ(TakeCensus().owned, 0u);
}

// ---------------------------------------------------------------- short copies

using FastCopies = TextFixture;

TEST_F(FastCopies, EveryShortLengthIsCopiedWhole) {
  std::mt19937 rng(5);
  for (uint32_t n = 0; n <= 80; ++n) {
    std::string bytes(n, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    // Guards on both sides: nothing outside the text is touched.
    uint8_t to[100];
    memset(to, 0xEE, sizeof to);
    TextCopyBytes(to + 10, reinterpret_cast<const uint8_t*>(bytes.data()), n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(to + 10), n), bytes) << n;
    for (size_t i = 0; i < sizeof to; ++i) {
      if (i < 10 || i >= 10 + n) {
        ASSERT_EQ(to[i], 0xEE) << n << " at " << i;
      }
    }
    PushText(bytes);
    EXPECT_EQ(PopText(), bytes) << n;
  }
  EXPECT_TRUE(TakeCensus().consistent);
}

}  // namespace
