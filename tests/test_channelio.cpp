// Printing to a file channel and raw puts: the bytes written, the column
// rules and separators, the kinds each operation takes, the put buffer's
// order and flushes, and failing writes through the Os table.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/runtime_support.h"
#include "runtime/channelio.h"
#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/channel_support.h"

namespace {

void Open(const std::string& name, uint16_t mode, int32_t channel) {
  PushText(name);
  RtOpen(mode, 0, channel, 0, 0);
}

// One print statement as the console hands it to a file channel.
void Print(int32_t channel, const std::vector<std::pair<std::string, int16_t>>& items) {
  ChannelPrintBegin(channel);
  for (const auto& [item, separator] : items) {
    PushText(item);
    ChannelPrintItem(separator);
  }
}

ChannelState* StateOf(int channel) { return DiskObject(Runtime.channels.table[channel])->state.get(); }

class ChannelIo : public ::testing::Test {
 protected:
  ErrorTrapScope trap_;
  ChannelFolder folder_;
  const fs::path& dir_ = folder_.dir;
};

// ---------------------------------------------------------------- raw puts

TEST_F(ChannelIo, PutWritesTheVariablesMemory) {
  Open("body.bil", 9, 2);
  int16_t code = -9999;
  float cell = -9999.0f;
  RtPut(2, 2, &code);
  RtPut(2, 4, &cell);
  int16_t one = 1;
  RtPut(65536 + 2, 2, &one);  // the low 16 bits name the channel
  Close(2);
  EXPECT_EQ(ReadFile("body.bil"), std::string("\xF1\xD8\x00\x3C\x1C\xC6\x01\x00", 8));
}

TEST_F(ChannelIo, PutsKeepTheirOrderAcrossBufferAndDirectWrites) {
  // Sizes below, at and above the buffer, and printed items between puts.
  Open("mixed.bin", 10, 2);
  std::string expected;
  std::vector<uint8_t> big(kPutBufferSize + 3);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  uint8_t textBytes[] = {'t', 'e', 'x', 't'};
  TextValue text{TkVariable, {0, 0, 0}, 4, textBytes};
  uint32_t counter = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20000; ++i, ++counter) {
      RtPut(2, 4, &counter);
      expected.append(reinterpret_cast<const char*>(&counter), 4);
    }
    Print(2, {{"row", 0}});
    expected += "row\r\n";
    RtPut(2, static_cast<int32_t>(big.size()), big.data());
    expected.append(reinterpret_cast<const char*>(big.data()), big.size());
    RtPut(2, 3, "abc");
    expected += "abc";
    RtPut(2, 0, &text);
    expected += "text";
  }
  // The end test on an update channel sees every byte put.
  EXPECT_EQ(RtEof(2), -1);
  EXPECT_EQ(StateOf(2)->size, expected.size());
  EXPECT_EQ(ReadFile("mixed.bin"), expected);
  Close(2);
  EXPECT_EQ(ReadFile("mixed.bin"), expected);
}

// Where the buffer's end falls among puts of 2 and 4 bytes (and a 3-byte
// put, which takes the checked way): the bytes come out in order whatever
// the edge, and the buffer reaches the file each time it has no room for
// the next put, so the writes are as large as they can be.
std::vector<size_t> putWrites;
ssize_t CountedWrite(int fd, const void* bytes, size_t n, off_t at) {
  putWrites.push_back(n);
  return OsDefaults.pwrite(fd, bytes, n, at);
}

TEST_F(ChannelIo, PutsAcrossTheBufferEdge) {
  constexpr size_t kBuffer = kPutBufferSize;
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> runs;  // (bytes per put, puts)
    std::vector<size_t> writes;             // sizes handed to the platform, the close's last
  } cases[] = {
      {"fours fill it exactly", {{4, kBuffer / 4}}, {kBuffer}},
      {"fours, one past", {{4, kBuffer / 4 + 1}}, {kBuffer, 4}},
      {"twos fill it exactly", {{2, kBuffer / 2}}, {kBuffer}},
      {"twos, one past", {{2, kBuffer / 2 + 1}}, {kBuffer, 2}},
      {"a two, then fours: two bytes left", {{2, 1}, {4, kBuffer / 4}}, {kBuffer - 2, 4}},
      {"fours, then a two fits the last two", {{4, kBuffer / 4 - 1}, {2, 2}}, {kBuffer}},
      {"fours, then a two and a four", {{4, kBuffer / 4 - 1}, {2, 1}, {4, 1}}, {kBuffer - 2, 4}},
      {"a three into the last three", {{4, kBuffer / 4 - 1}, {1, 1}, {3, 1}}, {kBuffer}},
      {"a three one byte short", {{4, kBuffer / 4 - 1}, {2, 1}, {3, 1}}, {kBuffer - 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    putWrites.clear();
    Os.pwrite = CountedWrite;
    Open("edge.bil", 9, 2);
    std::string expected;
    uint32_t counter = 0;
    for (const auto& [bytes, puts] : c.runs) {
      for (int i = 0; i < puts; ++i, ++counter) {
        const uint8_t v[4] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                              static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(bytes)};
        RtPut(2, bytes, v);
        expected.append(reinterpret_cast<const char*>(v), static_cast<size_t>(bytes));
      }
    }
    Close(2);
    Os = OsDefaults;
    EXPECT_EQ(putWrites, c.writes);
    EXPECT_EQ(ReadFile("edge.bil"), expected);
    fs::remove("edge.bil");
  }
}

TEST_F(ChannelIo, ChannelsFlushEmptiesEveryPutBuffer) {
  Open("a.bin", 9, 2);
  Open("b.bin", 9, 7);
  int32_t v = 0x11223344;
  RtPut(2, 4, &v);
  RtPut(7, 4, &v);
  RtPut(7, 4, &v);
  ChannelsFlush();
  EXPECT_EQ(ReadFile("a.bin"), std::string("\x44\x33\x22\x11", 4));
  EXPECT_EQ(ReadFile("b.bin"), std::string("\x44\x33\x22\x11\x44\x33\x22\x11", 8));
  EXPECT_EQ(StateOf(7)->position, 8u);
  EXPECT_EQ(StateOf(7)->size, 8u);
  // An open of any channel lets the new channel see them too.
  RtPut(2, 4, &v);
  Open("a.bin", 8, 3);
  EXPECT_EQ(StateOf(3)->size, 8u);
}

TEST_F(ChannelIo, PutTextVariableForm) {
  Open("text.bin", 9, 2);
  uint8_t bytes[] = {'h', 'd', 'r'};
  TextValue variable{TkVariable, {0, 0, 0}, 3, bytes};
  RtPut(2, 0, &variable);
  TextValue empty{TkVariable, {0, 0, 0}, 0, nullptr};
  RtPut(2, 0, &empty);
  for (uint8_t kind : {TkUnset, TkTemporary, TkFixed1}) {
    TextValue other{kind, {0, 0, 0}, 3, bytes};
    EXPECT_RAISES(RtPut(2, 0, &other), 13, 0x1906);
  }
  Close(2);
  EXPECT_EQ(ReadFile("text.bin"), "hdr");
}

TEST_F(ChannelIo, PutChecks) {
  int16_t v = 0;
  EXPECT_RAISES(RtPut(0, 2, &v), 50, 0x1901);
  EXPECT_RAISES(RtPut(256, 2, &v), 50, 0x1901);
  EXPECT_RAISES(RtPut(2, 2, &v), 57, 0x1902);
  Open("SCRN:", 2, 2);
  EXPECT_RAISES(RtPut(2, 2, &v), 51, 0x1904);
  Close(2);
  // Only binary output and update take puts.
  WriteFile("in.bin", "x");
  const uint16_t refused[] = {1, 2, 3, 6, 8, 11};
  for (uint16_t mode : refused) {
    SCOPED_TRACE(mode);
    Open(mode == 1 || mode == 8 ? "in.bin" : "out.txt", mode, 2);
    EXPECT_RAISES(RtPut(2, 2, &v), 51, 0x1903);
    Close(2);
    fs::remove("out.txt");
  }
  Open("out.bin", 9, 2);
  EXPECT_RAISES(RtPut(2, -1, &v), 5, 0x1908);
  Close(2);
  EXPECT_EQ(ReadFile("out.bin"), "");
}

// ---------------------------------------------------------------- printing

struct PrintCase {
  const char* what;
  std::vector<std::vector<std::pair<std::string, int16_t>>> statements;
  std::string bytes;
};

TEST_F(ChannelIo, PrintedBytesAndColumns) {
  const PrintCase cases[] = {
      {"header line", {{{"ncols 2250", 0}}}, "ncols 2250\r\n"},
      {"empty item, separator 0", {{{"", 0}}}, "\r\n"},
      {"empty item, separator 2", {{{"", 2}}}, ""},
      {"zone after 3", {{{"abc", 1}, {"d", 2}}}, "abc" + std::string(11, ' ') + "d"},
      {"zone at 14", {{{"abcdefghijklmn", 1}}}, "abcdefghijklmn" + std::string(14, ' ')},
      {"zone at 0", {{{"", 1}}}, std::string(14, ' ')},
      {"column carried to the next statement", {{{"abcde", 2}}, {{"", 1}}}, "abcde" + std::string(9, ' ')},
      {"separator 0 resets the column", {{{"abcde", 0}}, {{"", 1}}}, "abcde\r\n" + std::string(14, ' ')},
      {"TAB to the next multiple of 8", {{{"a\tb", 1}}}, "a\tb" + std::string(5, ' ')},
      {"TAB at 8", {{{"abcdefgh\t", 1}}}, "abcdefgh\t" + std::string(12, ' ')},
      {"CR sets 0", {{{"abc\rde", 1}}}, "abc\rde" + std::string(12, ' ')},
      {"LF keeps the column", {{{"abc\nde", 1}}}, "abc\nde" + std::string(9, ' ')},
      {"form feed alone sets 0", {{{"abc", 2}, {"\x0C", 1}}}, "abc\x0C" + std::string(14, ' ')},
      {"form feed in a longer item counts",
       {{{"\x0C"
          "a",
          1}}},
       "\x0C"
       "a" +
           std::string(12, ' ')},
      {"other separator codes add nothing", {{{"x", 3}, {"y", -1}}}, "xy"},
      {"shift-JIS bytes count one each", {{{"\x93\xfa\x96\x7b", 1}}}, "\x93\xfa\x96\x7b" + std::string(10, ' ')},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("out.txt");
    Open("out.txt", 11, 2);
    for (const auto& statement : c.statements) Print(2, statement);
    EXPECT_EQ(ReadFile("out.txt"), c.bytes);
    EXPECT_EQ(StateOf(2)->position, c.bytes.size());
    EXPECT_EQ(StateOf(2)->size, c.bytes.size());
    EXPECT_EQ(TextStackDepth(), 0);
    Close(2);
    EXPECT_EQ(ReadFile("out.txt"), c.bytes + "\x1A");
  }
}

TEST_F(ChannelIo, PrintKinds) {
  EXPECT_RAISES(ChannelPrintBegin(0), 50, 0x5301);
  EXPECT_RAISES(ChannelPrintBegin(256), 50, 0x5301);
  EXPECT_RAISES(ChannelPrintBegin(5), 57, 0x5302);
  WriteFile("in.txt", "line\r\n");
  struct KindCase {
    uint16_t mode;
    bool prints;
  };
  const KindCase kinds[] = {{1, false}, {2, true}, {3, true},  {6, false},
                            {8, false}, {9, true}, {10, true}, {11, true}};
  for (const KindCase& k : kinds) {
    SCOPED_TRACE(k.mode);
    const char* name = k.mode == 1 || k.mode == 8 ? "in.txt" : "out.txt";
    Open(name, k.mode, 5);
    if (k.prints) {
      Print(5, {{"p", 0}});
      EXPECT_EQ(StateOf(5)->position, 3u);
    } else {
      // Refused also when the item is empty; the item is consumed.
      EXPECT_RAISES(Print(5, {{"", 2}}), 51, 0x5703);
      EXPECT_RAISES(Print(5, {{"p", 0}}), 51, 0x5703);
      EXPECT_EQ(TextStackDepth(), 0);
      EXPECT_EQ(StateOf(5)->position, 0u);
    }
    Close(5);
    fs::remove("out.txt");
  }
  EXPECT_EQ(ReadFile("in.txt"), "line\r\n");
}

TEST_F(ChannelIo, EndTestByKind) {
  EXPECT_RAISES(RtEof(7), 57, 0x2F02);
  WriteFile("two.bin", "ab");
  Open("two.bin", 8, 7);
  EXPECT_EQ(RtEof(7), 0);
  Close(7);
  WriteFile("none.bin", "");
  Open("none.bin", 8, 7);
  EXPECT_EQ(RtEof(7), -1);
  Close(7);
  Open("upd.bin", 10, 7);
  EXPECT_EQ(RtEof(7), -1);
  Close(7);
  for (uint16_t mode : {2, 3, 9, 11}) {
    SCOPED_TRACE(mode);
    Open("out.txt", mode, 7);
    EXPECT_RAISES(RtEof(7), 51, 0x2F05);
    Close(7);
    fs::remove("out.txt");
  }
}

// ---------------------------------------------------------------- failing writes

int writeCalls = 0;
ssize_t FullDisk(int, const void*, size_t, off_t) {
  ++writeCalls;
  errno = ENOSPC;
  return -1;
}
ssize_t HalfThenFull(int fd, const void* bytes, size_t n, off_t at) {
  if (writeCalls++ == 0 && n > 1) return OsDefaults.pwrite(fd, bytes, n / 2, at);
  errno = ENOSPC;
  return -1;
}

TEST_F(ChannelIo, AFullDiskRaises67) {
  Open("out.txt", 2, 2);
  Print(2, {{"kept", 0}});
  writeCalls = 0;
  Os.pwrite = FullDisk;
  EXPECT_RAISES(Print(2, {{"lost", 1}}), 67, 0x5703);
  EXPECT_EQ(OsLastError(), 112u);
  // A failed write moves neither the position nor the column.
  EXPECT_EQ(StateOf(2)->position, 6u);
  EXPECT_EQ(StateOf(2)->column, 0);
  Os = OsDefaults;
  Print(2, {{"", 1}});
  Close(2);
  EXPECT_EQ(ReadFile("out.txt"), "kept\r\n" + std::string(14, ' ') + "\x1A");
}

TEST_F(ChannelIo, ABufferedPutThatFailsRaisesWhenItIsWritten) {
  Open("body.bil", 9, 2);
  int32_t v = 7;
  RtPut(2, 4, &v);
  writeCalls = 0;
  Os.pwrite = FullDisk;
  EXPECT_RAISES(Close(2), 67, 0x1905);
  EXPECT_GE(writeCalls, 1);
  // The failed bytes are dropped, so the end of the run closes quietly.
  EXPECT_TRUE(Runtime.channels.table[2] != kFreeChannel);
  EXPECT_EQ(StateOf(2)->put.fill, 0u);
  Close(2);
  EXPECT_EQ(Runtime.channels.table[2], kFreeChannel);
  Os = OsDefaults;
  EXPECT_EQ(ReadFile("body.bil"), "");

  // A buffer filled past its room is written by the next put; part of it
  // reaches the file and the position counts only that part.
  Open("half.bil", 9, 3);
  for (uint32_t i = 0; i < kPutBufferSize / 4; ++i) RtPut(3, 4, &i);
  writeCalls = 0;
  Os.pwrite = HalfThenFull;
  EXPECT_RAISES(RtPut(3, 4, &v), 67, 0x1905);
  EXPECT_EQ(StateOf(3)->position, kPutBufferSize / 2);
  Os = OsDefaults;
  RtPut(3, 4, &v);
  Close(3);
  EXPECT_EQ(ReadFile("half.bil").size(), kPutBufferSize / 2 + 4);

  // From ChannelsFlush (the error report), the same error.
  Open("flush.bil", 9, 4);
  RtPut(4, 4, &v);
  Os.pwrite = FullDisk;
  EXPECT_RAISES(ChannelsFlush(), 67, 0x1905);
  Os = OsDefaults;
}

TEST_F(ChannelIo, AnIgnoredErrorDoesNotStopTheClose) {
  // During the end of the run errors are ignored and every channel still
  // closes, text outputs with their closing byte.
  Open("body.bil", 9, 2);
  Open("head.hdr", 2, 3);
  int32_t v = 7;
  RtPut(2, 4, &v);
  Print(3, {{"line", 0}});
  Os.pwrite = FullDisk;
  Runtime.frame.ending = true;
  ChannelsCloseAll();
  Runtime.frame.ending = false;
  Os = OsDefaults;
  EXPECT_EQ(Runtime.channels.table[2], kFreeChannel);
  EXPECT_EQ(Runtime.channels.table[3], kFreeChannel);
  EXPECT_EQ(ReadFile("head.hdr"), "line\r\n");
}

TEST_F(ChannelIo, WritesStopAt4GiB) {
  Open("out.txt", 2, 2);
  StateOf(2)->position = UINT32_MAX - 1;
  EXPECT_RAISES(Print(2, {{"ab", 2}}), 67, 0x5703);
  EXPECT_EQ(StateOf(2)->position, UINT32_MAX - 1);
  StateOf(2)->position = 0;
  Close(2);
  EXPECT_EQ(ReadFile("out.txt"), "\x1A");
}

}  // namespace
