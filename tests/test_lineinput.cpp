// Line input and the end test on text input channels, from small files whose
// bytes hold every line rule: CR, CR LF, a lone LF, NUL, the end-of-text byte
// at the end and elsewhere, the longest line, and line ends on the 256-byte
// and 32,768-byte boundaries.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/runtime_support.h"
#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/channel_support.h"

namespace {

void OpenTile(const std::string& name, int32_t channel) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  RtOpen(1, 3, channel, 0, 0);
}

std::string Text(const TextValue& t) { return std::string(reinterpret_cast<const char*>(t.bytes), t.length); }

// A text variable of the test: its block is given back before it goes, so the
// store never writes through a descriptor that is gone.
struct TextVar {
  TextValue v{};
  ~TextVar() { TextReleaseOwned(&v); }
};

ChannelState* StateOf(int channel) { return DiskObject(Runtime.channels.table[channel])->state.get(); }

class LineInput : public ::testing::Test {
 protected:
  ErrorTrapScope trap_;
  ChannelFolder folder_;
  const fs::path& dir_ = folder_.dir;
};

struct LineCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> lines;  // read while the end test is false
};

std::string Nul(const char* a, const char* b) { return std::string(a) + std::string(1, '\0') + b; }

TEST_F(LineInput, LinesUntilTheEndTest) {
  const std::string x255(255, 'x');
  const std::string x32764(32764, 'x');
  const std::string x32767(32767, 'x');
  const std::string y20000(20000, 'y');
  const LineCase cases[] = {
      {"CR LF", "ab\r\ncd\r\n", {"ab", "cd"}},
      {"LF alone stays in the line", "ab\ncd\n", {"ab\ncd\n"}},
      {"CR alone", "ab\rcd", {"ab", "cd"}},
      {"CR last", "ab\r", {"ab"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"CR LF LF", "a\r\n\nb", {"a", "\nb"}},
      {"LF CR", "a\n\rb", {"a\n", "b"}},
      {"end-of-text last", "ab\r\n\x1A", {"ab"}},
      {"end-of-text right after the line", "ab\x1A", {"ab"}},
      {"end-of-text alone", "\x1A", {}},
      {"end-of-text elsewhere",
       "a\x1A"
       "b\r\n\x1A"
       "\r\n",
       {"a\x1A"
        "b",
        "\x1A"}},
      {"two end-of-text bytes", "a\x1A\x1A", {"a\x1A"}},
      {"CR then end-of-text", "a\r\x1A", {"a"}},
      {"NUL inside", Nul("a", "b\r\n"), {"ab"}},
      {"NUL only", Nul("", "\r\n"), {""}},
      {"NUL before the end-of-text byte", Nul("a", "\x1A"), {"a"}},
      {"empty file", "", {}},
      {"last line without end", "ab\r\ncd", {"ab", "cd"}},
      {"empty lines", "\r\n\r\n", {"", ""}},
      {"32,767 bytes", x32767, {x32767}},
      {"32,767 bytes and NULs", Nul(x32767.c_str(), "") + std::string(5, '\0'), {x32767}},
      {"32,767 bytes, CR LF", x32767 + "\r\nz", {x32767, "z"}},
      {"32,767 bytes, end-of-text", x32767 + "\x1A", {x32767}},
      {"CR at 255, LF at 256", x255 + "\r\ny", {x255, "y"}},
      {"CR at 256", x255 + "x\r\ny", {x255 + "x", "y"}},
      {"CR at 32,767, LF at 32,768", "a\r\n" + x32764 + "\r\nb", {"a", x32764, "b"}},
      {"CR at 32,767, no LF", "a\r\n" + x32764 + "\rb", {"a", x32764, "b"}},
      {"end-of-text at 32,768", "a\r\n" + std::string(32765, 'x') + "\x1A", {"a", std::string(32765, 'x')}},
      {"CR at 32,767 is the last byte", "a\r\n" + x32764 + "\r", {"a", x32764}},
      {"NUL at 32,768", "a\r\n" + x32764 + Nul("x", "x\r\n"), {"a", x32764 + "xx"}},
      {"lines across the read-ahead", y20000 + "\r\n" + y20000 + "\r\n" + y20000, {y20000, y20000, y20000}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("tile.xml", c.bytes);
    OpenTile("tile.xml", 1);
    std::vector<std::string> lines;
    TextVar var;
    TextValue& line = var.v;
    while (!RtEof(1) && lines.size() <= c.lines.size()) {
      RtLineInput(1, &line);
      EXPECT_EQ(line.kind, TkVariable);
      lines.push_back(Text(line));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(RtEof(1), -1);
    ChannelState* cs = StateOf(1);
    // Only a final end-of-text byte may be left once the end test is true.
    EXPECT_TRUE(cs->position == cs->size || (cs->position + 1 == cs->size && c.bytes.back() == '\x1A'));
    EXPECT_EQ(TextStackDepth(), 0);
    Close(1);
  }
}

TEST_F(LineInput, ReadingPastTheEnd) {
  struct EndCase {
    std::string bytes;
    int reads;  // lines that come back before error 54
  };
  const EndCase cases[] = {{"", 0}, {"a", 1}, {"a\r\n", 1}, {"a\r\n\x1A", 2}, {"\x1A", 1}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    WriteFile("tile.xml", c.bytes);
    OpenTile("tile.xml", 1);
    TextVar var;
    TextValue& line = var.v;
    for (int i = 0; i < c.reads; ++i) RtLineInput(1, &line);
    std::string before = Text(line);
    uint32_t position = StateOf(1)->position;
    EXPECT_RAISES(RtLineInput(1, &line), 54, 0x5002);
    EXPECT_EQ(Text(line), before);
    EXPECT_EQ(StateOf(1)->position, position);
    Close(1);
  }
}

TEST_F(LineInput, LongLinesRaise15AndLeaveTheTarget) {
  const std::string cases[] = {
      std::string(32768, 'x'),
      std::string(32768, 'x') + "\r\n",
      std::string(32767, 'x') + "\x1A" + "y",
      "ab\r\n" + std::string(40000, 'x'),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    WriteFile("tile.xml", bytes);
    OpenTile("tile.xml", 1);
    TextVar var;
    TextValue& line = var.v;
    if (bytes.rfind("ab\r\n", 0) == 0) {
      RtLineInput(1, &line);
      EXPECT_EQ(Text(line), "ab");
    }
    std::string before = Text(line);
    uint32_t position = StateOf(1)->position;
    EXPECT_RAISES(RtLineInput(1, &line), 15, 0x5002);
    EXPECT_EQ(Text(line), before);
    EXPECT_EQ(StateOf(1)->position, position);
    EXPECT_EQ(RtEof(1), 0);
    Close(1);
  }
}

TEST_F(LineInput, PositionAdvancesByEveryByteConsumed) {
  WriteFile("tile.xml", Nul("ab", "c\r\nd\re\n"));
  OpenTile("tile.xml", 1);
  TextVar var;
  TextValue& line = var.v;
  RtLineInput(1, &line);
  EXPECT_EQ(Text(line), "abc");
  EXPECT_EQ(StateOf(1)->position, 6u);
  RtLineInput(1, &line);
  EXPECT_EQ(Text(line), "d");
  EXPECT_EQ(StateOf(1)->position, 8u);
  RtLineInput(1, &line);
  EXPECT_EQ(Text(line), "e\n");
  EXPECT_EQ(StateOf(1)->position, 10u);
}

TEST_F(LineInput, TheLineIsAssignedLikeRtStrAssign) {
  WriteFile("tile.xml", "first\r\nsecond\r\n");
  OpenTile("tile.xml", 1);
  TextVar var;
  TextValue& line = var.v;
  ASSERT_EQ(line.kind, TkUnset);
  RtLineInput(1, &line);
  EXPECT_EQ(line.kind, TkVariable);
  EXPECT_EQ(Text(line), "first");
  RtLineInput(1, &line);  // the old text is given back, the new one is owned
  EXPECT_EQ(Text(line), "second");
  ASSERT_NE(line.bytes, nullptr);
  TextValue* owner;
  memcpy(&owner, line.bytes - kBlockHeader, sizeof owner);
  EXPECT_EQ(owner, &line);
  // An unset target is a variable even when the read then fails.
  TextVar fresh;
  EXPECT_RAISES(RtLineInput(1, &fresh.v), 54, 0x5002);
  EXPECT_EQ(fresh.v.kind, TkVariable);
  EXPECT_EQ(fresh.v.length, 0u);
}

TEST_F(LineInput, ChannelAndKindChecks) {
  WriteFile("tile.xml", "a\r\n");
  TextVar var;
  TextValue& line = var.v;
  EXPECT_RAISES(RtLineInput(0, &line), 50, 0x4F01);
  EXPECT_RAISES(RtLineInput(256, &line), 50, 0x4F01);
  EXPECT_RAISES(RtLineInput(3, &line), 57, 0x4F02);
  EXPECT_RAISES(RtEof(0), 50, 0x2F01);
  EXPECT_RAISES(RtEof(256), 50, 0x2F01);
  EXPECT_RAISES(RtEof(3), 57, 0x2F02);
  // The low 16 bits name the channel.
  OpenTile("tile.xml", 3);
  RtLineInput(65536 + 3, &line);
  EXPECT_EQ(Text(line), "a");
  EXPECT_EQ(RtEof(65536 + 3), -1);
  Close(3);
  // Every kind but text input refuses a line read; the end test has its own.
  struct KindCase {
    uint16_t mode;
    int32_t eof;  // 1: refused with 51
  };
  const KindCase kinds[] = {{2, 1}, {3, 1}, {6, 1}, {8, 0}, {9, 1}, {10, 0}, {11, 1}};
  for (const KindCase& k : kinds) {
    SCOPED_TRACE(k.mode);
    fs::remove("out.bin");
    if (k.mode == 8) WriteFile("out.bin", "bytes");
    const char* name = "out.bin";
    TextPushTemp(reinterpret_cast<const uint8_t*>(name), 7);
    RtOpen(k.mode, 0, 4, 0, 0);
    EXPECT_RAISES(RtLineInput(4, &line), 51, 0x5002);
    if (k.eof) {
      EXPECT_RAISES(RtEof(4), 51, 0x2F05);
    } else {
      EXPECT_EQ(RtEof(4), k.mode == 8 ? 0 : -1);
    }
    Close(4);
  }
}

// ---------------------------------------------------------------- failing reads

int failingReads = 0;
ssize_t FailingPread(int, void*, size_t, off_t) {
  ++failingReads;
  errno = EIO;
  return -1;
}

TEST_F(LineInput, AFailingReadRaisesTheTranslatedError) {
  WriteFile("tile.xml", "a\r\nb");
  OpenTile("tile.xml", 1);
  TextVar var;
  TextValue& line = var.v;
  RtLineInput(1, &line);
  ASSERT_EQ(Text(line), "a");
  failingReads = 0;
  // Force a refill: the stretch read at open no longer counts.
  StateOf(1)->readAhead.end = StateOf(1)->readAhead.start;
  Os.pread = FailingPread;
  EXPECT_RAISES(RtLineInput(1, &line), 54, 0x5002);
  EXPECT_EQ(OsLastError(), 30u);
  EXPECT_EQ(Text(line), "a");
  EXPECT_EQ(StateOf(1)->position, 3u);
  // One byte left: the end test reads it, and the failure is its own.
  EXPECT_RAISES(RtEof(1), 54, 0x2F04);
  EXPECT_GE(failingReads, 2);
  Os = OsDefaults;
  EXPECT_EQ(RtEof(1), 0);
  RtLineInput(1, &line);
  EXPECT_EQ(Text(line), "b");
}

TEST_F(LineInput, AFileThatShrinksWhileReadRaises) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += "<gml:tupleList>12.34</gml:tupleList>\r\n";
  WriteFile("tile.xml", bytes);
  OpenTile("tile.xml", 1);
  TextVar var;
  TextValue& line = var.v;
  RtLineInput(1, &line);
  fs::resize_file("tile.xml", 100);
  // The rest of the first stretch is still at hand; past it the bytes are gone.
  bool raised = false;
  for (int i = 0; i < 5000 && !raised; ++i) {
    try {
      RtLineInput(1, &line);
    } catch (const RaisedError& e) {
      raised = true;
      EXPECT_EQ(e.number, 54);
      EXPECT_EQ(e.location, 0x5002u);
    }
  }
  EXPECT_TRUE(raised);
  // With one byte left by the size and none in the file, the end test is true.
  fs::resize_file("tile.xml", 0);
  StateOf(1)->position = StateOf(1)->size - 1;
  StateOf(1)->readAhead.end = StateOf(1)->readAhead.start;
  EXPECT_EQ(RtEof(1), -1);
}

}  // namespace
