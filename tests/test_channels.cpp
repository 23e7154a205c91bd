// Channel open and close: the mode and sharing checks, the name analysis,
// devices, the creation rules against real files, the end-of-text byte, the
// close list, and the full-path rule of the file layer.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/os.h"
#include "tests/runtime_support.h"
#include "runtime/channelio.h"
#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/channel_support.h"

namespace {

// The name travels on the text stack, not as an argument: it is pushed first and RtOpen takes it
// off, on refusal as well, which is why the tests check for depth 0 after an error. With flag 0
// the open counts as having no record length, so the default length 0 is not held against the
// allowed range.
void Open(const std::string& name, uint16_t mode, uint16_t sharing, int32_t channel, int32_t flag = 0,
          int32_t length = 0) {
  PushText(name);
  RtOpen(mode, sharing, channel, flag, length);
}

// A print statement as the console hands it to a file channel.
void Print(int32_t channel, const std::string& item, int16_t separator) {
  // The channel is chosen before the item is pushed, and ChannelPrintItem then takes the item from
  // the text stack. Separator 0 ends the line with CR LF; separator 2 adds nothing, so the next
  // byte follows the item directly.
  ChannelPrintBegin(channel);
  PushText(item);
  ChannelPrintItem(separator);
}

// The table holds object numbers rather than pointers, with kFreeChannel marking an unbound
// channel. Channel 0 is held by the screen, so the tests ask this about 1 to 255.
bool Bound(int channel) { return Runtime.channels.table[channel] != kFreeChannel; }

// Meant for a channel bound to a disk file; tests that can't be sure of the open assert Bound
// first. The result belongs to the runtime and must not be used after Close.
FileObject* FileOn(int channel) { return DiskObject(Runtime.channels.table[channel]); }

class Channels : public ::testing::Test {
 protected:
  ErrorTrapScope trap_;
  ChannelFolder folder_;
  // A reference into folder_, so it has to be declared after it; members are built in the order of
  // their declaration.
  const fs::path& dir_ = folder_.dir;
};

// ---------------------------------------------------------------- arguments

struct ArgumentCase {
  uint16_t mode;
  uint16_t sharing;
  // Any nonzero value, -1 as well as 1, says that a record length was given.
  int32_t flag;
  int32_t length;
  uint16_t error;
  // Tells apart checks that share an error number: five different checks below raise 51.
  uint32_t location;
};

TEST_F(Channels, ModeSharingAndRecordChecksRefuseAndConsumeTheName) {
  // Each group hits one check. Codes above 11 fail first, even with a bad sharing code beside them
  // (65535 with 3). Then come sharing codes the mode does not take: 0x2004 for mode 0, 0x2005 for
  // mode 1, 0x2006 for 2, 3 and 11. A record length given to modes 1, 8 or 9 is 0x2009, and for
  // record modes a length outside 1 to 2048 is error 5, so 0, 2049 and -1 all fail.
  const ArgumentCase cases[] = {
      {12, 0, 0, 0, 51, 0x2007}, {65535, 3, 0, 0, 51, 0x2007}, {0, 1, 0, 0, 51, 0x2004},  {0, 3, 0, 0, 51, 0x2004},
      {1, 2, 0, 0, 51, 0x2005},  {2, 2, 0, 0, 51, 0x2006},     {2, 3, 0, 0, 51, 0x2006},  {3, 2, 0, 0, 51, 0x2006},
      {11, 3, 0, 0, 51, 0x2006}, {1, 3, 1, 10, 51, 0x2009},    {9, 3, 1, 10, 51, 0x2009}, {8, 0, -1, 10, 51, 0x2009},
      {4, 0, 1, 0, 5, 0x200A},   {6, 0, 1, 2049, 5, 0x200A},   {0, 0, 1, -1, 5, 0x200A},
  };
  // The file exists, so no refusal below can come from a missing file.
  WriteFile("in.txt", "x");
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " sharing " + std::to_string(c.sharing));
    EXPECT_RAISES(Open("in.txt", c.mode, c.sharing, 1, c.flag, c.length), c.error, c.location);
    EXPECT_FALSE(Bound(1));
    EXPECT_EQ(TextStackDepth(), 0);
  }
  // Mode 11 empties an existing file, so the refused {11, 3} case must fail before the file is
  // touched.
  EXPECT_EQ(ReadFile("in.txt"), "x");
}

TEST_F(Channels, SharingCodesEachModeTakes) {
  // Every accepted pair opens; 7 takes any sharing code.
  const uint16_t accepted[][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 3}, {1, 4},  {3, 0},  {3, 1}, {3, 9},
                                  {4, 2}, {6, 0}, {7, 2}, {8, 2}, {10, 1}, {11, 0}, {11, 1}};
  WriteFile("f", "data");
  for (const auto& a : accepted) {
    SCOPED_TRACE("mode " + std::to_string(a[0]) + " sharing " + std::to_string(a[1]));
    Open("f", a[0], a[1], 7);
    ASSERT_TRUE(Bound(7));
    // Mode 0 is stored as 6, so later code that looks at openMode never meets 0 from such an open.
    EXPECT_EQ(FileOn(7)->state->openMode, a[0] == 0 ? 6 : a[0]);
    Close(7);
    // Mode 11 empties the file and closing adds a byte, so each pair starts again from the same
    // contents.
    WriteFile("f", "data");
  }
}

TEST_F(Channels, ChannelRangeAndBoundChannel) {
  WriteFile("in.txt", "x");
  EXPECT_RAISES(Open("in.txt", 1, 3, 0, 0, 0), 50, 0x2002);
  EXPECT_RAISES(Open("in.txt", 1, 3, 256, 0, 0), 50, 0x2002);
  // 65536 is zero in its low 16 bits and is refused just as channel 0 is, although the full number
  // is not 0.
  EXPECT_RAISES(Open("in.txt", 1, 3, 65536, 0, 0), 50, 0x2002);
  EXPECT_EQ(TextStackDepth(), 0);
  // Only the low 16 bits name the channel.
  Open("in.txt", 1, 3, 65536 + 255);
  EXPECT_TRUE(Bound(255));
  // The refused second open must leave the first file bound; error 52 does not close it.
  EXPECT_RAISES(Open("in.txt", 1, 3, 255, 0, 0), 52, 0x2003);
  EXPECT_TRUE(Bound(255));
  EXPECT_EQ(TextStackDepth(), 0);
}

TEST_F(Channels, NameLengthWildcardsAndEmptyName) {
  // The length check comes before the name is analysed and has its own location, 0x2001; empty
  // names and wildcards are found later, at 0x2008.
  EXPECT_RAISES(Open(std::string(261, 'a'), 2, 1, 1), 55, 0x2001);
  EXPECT_RAISES(Open("", 2, 1, 1), 55, 0x2008);
  EXPECT_RAISES(Open("a?b", 2, 1, 1), 55, 0x2008);
  EXPECT_RAISES(Open("a*", 9, 3, 1), 55, 0x2008);
  EXPECT_EQ(TextStackDepth(), 0);
  // Modes 2 and 9 create files, so an empty folder shows that the names were refused before
  // anything was created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Channels, FullPathLongerThan259IsRefused) {
  // The cwd and the name together: the limit holds for the joined path.
  size_t base = fs::current_path().string().size() + 1;
  // The sizes below are unsigned: a base above 259 would wrap to an enormous string length. With a
  // base of 40, fits has 219 bytes and over 220, which gives full paths of 259 and 260.
  ASSERT_LT(base, 250u);
  std::string fits(259 - base, 'f');
  std::string over(260 - base, 'g');
  Open(fits, 9, 3, 1);
  EXPECT_TRUE(Bound(1));
  EXPECT_EQ(std::string(FileOn(1)->name), (fs::current_path() / fits).string());
  EXPECT_RAISES(Open(over, 9, 3, 2), 61, 0x2008);
  EXPECT_FALSE(Bound(2));
  EXPECT_FALSE(fs::exists(over));
  // 260 bytes pass the first check and fail on the full path.
  EXPECT_RAISES(Open(std::string(260, 'h'), 9, 3, 2), 61, 0x2008);
}

// ---------------------------------------------------------------- name analysis

struct NameCase {
  const char* name;
  uint16_t mode;
  int32_t flag;
  int32_t length;
  const char* file;  // what was opened, or null when it raises
  // The length in effect after the open: the argument, else the number in the name, else 256. It
  // is 256 for mode 1 too, which has no records.
  uint16_t recordLength;
  uint16_t error;
};

TEST_F(Channels, OptionTextAndDrivePrefixes) {
  // Where the mode takes options and no length is given, the parentheses are cut out and the rest
  // is joined: "re(2048)c" opens "rec" with 2048. A prefix of one or two digits is a drive number
  // counted from A, so 12 gives 'A' + 12 = 'M' and 25 gives Z, while 26 is refused. A single
  // letter stays as typed, in either case, and "1a:" is kept as part of the name. Other prefixes
  // of two or more characters are error 5.
  const NameCase cases[] = {
      {"rec(128)", 6, 0, 0, "rec", 128, 0},
      {"rec(0128)", 4, 0, 0, "rec", 128, 0},
      {"re(2048)c", 5, 0, 0, "rec", 2048, 0},
      {"rec", 6, 0, 0, "rec", 256, 0},
      {"rec", 6, 1, 64, "rec", 64, 0},
      {"rec(x)", 6, 1, 64, "rec(x)", 64, 0},    // a given length: parentheses are bytes
      {"rec(12)", 1, 0, 0, "rec(12)", 256, 0},  // no options for this code
      {"rec(0)", 6, 0, 0, nullptr, 0, 5},
      {"rec(2049)", 6, 0, 0, nullptr, 0, 5},
      {"rec(1x)", 6, 0, 0, nullptr, 0, 5},
      {"rec()", 6, 0, 0, nullptr, 0, 5},
      {"rec(12", 6, 0, 0, nullptr, 0, 5},
      {"C:drive", 1, 0, 0, "C:drive", 256, 0},
      {"z:drive", 1, 0, 0, "z:drive", 256, 0},
      {"12:drive", 1, 0, 0, "M:drive", 256, 0},
      {"0:drive", 1, 0, 0, "A:drive", 256, 0},
      {"25:drive", 1, 0, 0, "Z:drive", 256, 0},
      {"1a:drive", 1, 0, 0, "1a:drive", 256, 0},
      {"26:drive", 1, 0, 0, nullptr, 0, 5},
      {"123:drive", 1, 0, 0, nullptr, 0, 5},
      {"ab:drive", 1, 0, 0, nullptr, 0, 5},
      {":drive", 1, 0, 0, nullptr, 0, 5},
      {"COM1:x", 1, 0, 0, nullptr, 0, 5},
  };
  // Mode 1 needs an existing file, so every name the table expects is created first, colons and
  // parentheses included. All have the same content; the stored path tells which one was opened.
  for (const char* f :
       {"rec", "rec(x)", "rec(12)", "C:drive", "z:drive", "M:drive", "A:drive", "Z:drive", "1a:drive"}) {
    WriteFile(f, "r");
  }
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      Open(c.name, c.mode, 0, 3, c.flag, c.length);
      ASSERT_TRUE(Bound(3));
      EXPECT_EQ(std::string(FileOn(3)->name), (fs::current_path() / c.file).string());
      EXPECT_EQ(FileOn(3)->state->recordLength, c.recordLength);
      Close(3);
    } else {
      EXPECT_RAISES(Open(c.name, c.mode, 0, 3, c.flag, c.length), c.error, 0x2008);
      EXPECT_FALSE(Bound(3));
    }
  }
  // Sixty-four ones exceed every built-in integer type, so the number must end in error 5 and not
  // wrap round to a length within range.
  std::string longOption = "rec(" + std::string(64, '1') + ")";
  EXPECT_RAISES(Open(longOption, 6, 0, 3), 5, 0x2008);
}

TEST_F(Channels, DevicesBindWithoutFilesAndRefuseOtherCodes) {
  struct DeviceCase {
    const char* name;
    uint16_t mode;
    int16_t object;  // -1: refused with 51
  };
  // Names match in either case, and the digit is added to a base: LPTn is object 2 + n, COMn is 10
  // + n, so "com4:" is 14. Text in parentheses after the name does not change the object. The
  // keyboard refuses mode 2, the screen mode 1 and the printer mode 9, while COM takes modes 0, 1,
  // 6 and 9 here.
  const DeviceCase cases[] = {
      {"KYBD:", 1, 0},  {"kybd:", 2, -1}, {"SCRN:", 2, 1},       {"scrn:", 1, -1},      {"LPT0:", 2, 2},
      {"lpt1:", 2, 3},  {"LPT3:", 2, 5},  {"LPT2:", 9, -1},      {"lpt1:(9600)", 2, 3}, {"COM0:", 1, 10},
      {"com4:", 9, 14}, {"COM2:", 0, 12}, {"COM1:(n,8)", 6, 11},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.object < 0) {
      EXPECT_RAISES(Open(c.name, c.mode, 0, 4), 51, 0x2008);
      EXPECT_FALSE(Bound(4));
      continue;
    }
    Open(c.name, c.mode, 0, 4);
    EXPECT_EQ(Runtime.channels.table[4], c.object);
    // A device can be bound and closed, but these four operations want a disk file and refuse it
    // with 51, each at its own location.
    EXPECT_RAISES(RtPut(4, 2, "ab"), 51, 0x1904);
    EXPECT_RAISES(RtEof(4), 51, 0x2F03);
    TextValue line{};
    EXPECT_RAISES(RtLineInput(4, &line), 51, 0x4F03);
    EXPECT_RAISES(Print(4, "x", 0), 51, 0x5703);
    Close(4);
    EXPECT_FALSE(Bound(4));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // Binding a device uses one of the fixed object numbers, so no disk slot may have been filled.
  for (int i = kFirstDiskObject; i < kFileObjectCount; ++i) EXPECT_FALSE(Runtime.channels.files[i]);
  // Closing a channel that was bound to SCRN: must not take the screen away from channel 0.
  EXPECT_EQ(Runtime.channels.table[0], kScreenObject);
}

// ---------------------------------------------------------------- disk files

TEST_F(Channels, OutputsNeverOverwriteAnExistingFile) {
  WriteFile("body.bil", "old body");
  WriteFile("head.hdr", "old head");
  EXPECT_RAISES(Open("body.bil", 9, 3, 2), 64, 0x2008);
  EXPECT_RAISES(Open("head.hdr", 2, 1, 2), 64, 0x2008);
  EXPECT_FALSE(Bound(2));
  EXPECT_EQ(ReadFile("body.bil"), "old body");
  EXPECT_EQ(ReadFile("head.hdr"), "old head");
  // Code 11 empties it instead.
  Open("head.hdr", 11, 1, 2);
  Close(2);
  EXPECT_EQ(ReadFile("head.hdr"), "\x1A");
}

TEST_F(Channels, MissingFilesAndDirectories) {
  fs::create_directory("tile.xml");
  fs::create_directory("out.hdr");
  EXPECT_RAISES(Open("tile.xml", 1, 3, 1), 75, 0x2008);
  EXPECT_RAISES(Open("out.hdr", 11, 1, 1), 75, 0x2008);
  EXPECT_RAISES(Open("out.hdr", 10, 0, 1), 75, 0x2008);
  // Error 75 means a directory is in the way, 63 that the path leads to no file, including a
  // missing parent folder as in "nodir/x.bil".
  EXPECT_RAISES(Open("missing.xml", 1, 3, 1), 63, 0x2008);
  EXPECT_RAISES(Open("nodir/x.bil", 9, 3, 1), 63, 0x2008);
  // The full path keeps a final slash, so such a name still asks for a folder and can't match a
  // file.
  EXPECT_RAISES(Open("file/", 1, 3, 1), 63, 0x2008);
  WriteFile("plain", "p");
  EXPECT_RAISES(Open("plain/", 1, 3, 1), 63, 0x2008);  // not a folder: never opened as "plain"
  EXPECT_FALSE(Bound(1));
  EXPECT_TRUE(fs::is_directory("out.hdr"));
  EXPECT_EQ(ReadFile("plain"), "p");
}

TEST_F(Channels, FilesOf4GiBOrMoreAreRefused) {
  // A channel counts bytes in 32 bits; a sparse file costs no disk.
  std::error_code error;
  WriteFile("big.bin", "");
  fs::resize_file("big.bin", (uint64_t{1} << 32), error);
  if (error) GTEST_SKIP() << "no sparse file here: " << error.message();
  // 2^32 is one more than a 32-bit count can hold and would wrap to size 0. The largest accepted
  // size, 4294967295, is opened at the end of the test.
  EXPECT_RAISES(Open("big.bin", 1, 3, 1), 67, 0x2008);
  EXPECT_RAISES(Open("big.bin", 3, 0, 1), 67, 0x2008);
  EXPECT_FALSE(Bound(1));
  EXPECT_EQ(OsLastError(), 112u);
  fs::resize_file("big.bin", UINT32_MAX, error);
  Open("big.bin", 8, 0, 1);
  EXPECT_EQ(FileOn(1)->state->size, UINT32_MAX);
}

TEST_F(Channels, OpenStateByKind) {
  WriteFile("in.txt", "12345");
  Open("in.txt", 1, 3, 1);
  ChannelState* in = FileOn(1)->state.get();
  EXPECT_EQ(FileOn(1)->kind, FkTextInput);
  EXPECT_EQ(in->size, 5u);
  EXPECT_EQ(in->position, 0u);
  EXPECT_EQ(in->column, 0);
  EXPECT_EQ(in->lineWidth, 0);
  EXPECT_EQ(in->recordLength, 256);
  EXPECT_FALSE(in->recordBuffer);
  ASSERT_TRUE(in->readAhead.bytes);
  // Equal start and end mean an empty buffer: opening reads no text ahead.
  EXPECT_EQ(in->readAhead.start, in->readAhead.end);

  Open("in.txt", 0, 0, 2);
  EXPECT_EQ(FileOn(2)->kind, FkRecord);
  EXPECT_EQ(FileOn(2)->state->openMode, 6);
  EXPECT_TRUE(FileOn(2)->state->recordBuffer);

  // Mode 10 creates the file when it is missing, where mode 1 would raise 63.
  Open("new.bin", 10, 0, 3);
  EXPECT_EQ(FileOn(3)->kind, FkBinaryUpdate);
  EXPECT_TRUE(fs::exists("new.bin"));
  EXPECT_EQ(FileOn(3)->state->size, 0u);

  // The lowest free FileObject slot is taken.
  EXPECT_EQ(Runtime.channels.table[1], 15);
  EXPECT_EQ(Runtime.channels.table[2], 16);
  EXPECT_EQ(Runtime.channels.table[3], 17);
  Close(1);
  // Slot 15 was freed by the close while 16 and 17 are still held, so channel 9 gets 15: the slot
  // depends on what is free, not on the channel number.
  Open("in.txt", 8, 0, 9);
  EXPECT_EQ(Runtime.channels.table[9], 15);
  EXPECT_EQ(FileOn(9)->kind, FkBinaryInput);
}

TEST_F(Channels, TextOutputsGetTheEndOfTextByteAtClose) {
  Open("head.hdr", 2, 1, 2);
  Print(2, "ncols 2250", 0);
  Print(2, "nrows 1500", 0);
  Close(2);
  EXPECT_EQ(ReadFile("head.hdr"), "ncols 2250\r\nnrows 1500\r\n\x1A");
  // The raw body receives exactly what was put.
  Open("body.bil", 9, 3, 2);
  // -9999 is 0xD8F1 in 16 bits and is written low byte first, F1 then D8. Mode 9 adds no line end
  // and no closing byte.
  int16_t cell = -9999;
  RtPut(2, 2, &cell);
  Close(2);
  EXPECT_EQ(ReadFile("body.bil"), "\xF1\xD8");
  // An empty text output is the one byte.
  Open("empty.txt", 2, 0, 2);
  Close(2);
  EXPECT_EQ(ReadFile("empty.txt"), "\x1A");
}

TEST_F(Channels, AppendReplacesAFinalEndOfTextByte) {
  struct AppendCase {
    const char* before;  // null: no file
    const char* after;
  };
  // At most one final \x1A is dropped: "x\x1A\x1A" keeps its first one, then gets "z" and a new
  // closing byte. A missing file starts out like an empty one.
  const AppendCase cases[] = {
      {"xy\x1A", "xyz\x1A"}, {"xy", "xyz\x1A"}, {"", "z\x1A"},
      {nullptr, "z\x1A"},    {"\x1A", "z\x1A"}, {"x\x1A\x1A", "x\x1Az\x1A"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    // The file of the previous turn is still there, and the case with no file needs it gone.
    fs::remove("log.txt");
    if (c.before) WriteFile("log.txt", c.before);
    Open("log.txt", 3, 0, 5);
    EXPECT_EQ(FileOn(5)->kind, FkTextAppend);
    // Equal values show that writing goes on at the end, whether or not a final \x1A was dropped.
    EXPECT_EQ(FileOn(5)->state->position, FileOn(5)->state->size);
    Print(5, "z", 2);
    Close(5);
    EXPECT_EQ(ReadFile("log.txt"), c.after);
  }
  // Reopened without writing, the file keeps its one final byte.
  Open("log.txt", 3, 0, 5);
  // The open drops the final byte and the close writes it back, so repeated opens do not pile up
  // bytes.
  Close(5);
  EXPECT_EQ(ReadFile("log.txt"), "x\x1Az\x1A");
}

TEST_F(Channels, CloseLists) {
  WriteFile("in.txt", "x");
  for (int ch : {1, 2, 3, 200}) Open("in.txt", 1, 3, ch);
  // A negative count does nothing.
  int32_t negative[] = {-1, 1};
  // The first element is the count and the channels follow it, so -1 here is a count and channel 1
  // stays open.
  RtClose(negative);
  EXPECT_TRUE(Bound(1));
  // A free channel is no error; channels before a bad one stay closed.
  int32_t list[] = {4, 1, 9, 300, 2};
  // Four channels are listed: 1 is closed, 9 is free and skipped, 300 raises, and 2 is never
  // reached. The list is not checked as a whole beforehand.
  EXPECT_RAISES(RtClose(list), 50, 0x1E01);
  EXPECT_FALSE(Bound(1));
  EXPECT_TRUE(Bound(2));
  // Channel 0 is refused like any number out of range, so a close list can't release the screen.
  for (int32_t bad : {0, 256, -1}) {
    int32_t one[] = {1, bad};
    EXPECT_RAISES(RtClose(one), 50, 0x1E01);
  }
  EXPECT_EQ(Runtime.channels.table[0], kScreenObject);
  // Count 0: every bound channel, text outputs with their closing byte.
  Open("a.txt", 2, 0, 255);
  int32_t all[] = {0};
  RtClose(all);
  // Channels 2, 3 and 200 are still open from the start of the test, so the close of everything
  // has both inputs and a text output to handle.
  for (int ch = 1; ch <= 255; ++ch) EXPECT_FALSE(Bound(ch)) << ch;
  for (int i = kFirstDiskObject; i < kFileObjectCount; ++i) EXPECT_FALSE(Runtime.channels.files[i]);
  EXPECT_EQ(ReadFile("a.txt"), "\x1A");
  EXPECT_EQ(Runtime.channels.table[0], kScreenObject);
}

TEST_F(Channels, CloseAllAtTheEndOfTheRun) {
  Open("a.txt", 2, 0, 1);
  Open("b.bin", 9, 0, 17);
  Print(1, "line", 0);
  int32_t v = 0x01020304;
  RtPut(17, 4, &v);
  // Ends each file as its own close would: the text output gets its closing byte, the raw file
  // does not.
  ChannelsCloseAll();
  EXPECT_FALSE(Bound(1));
  EXPECT_FALSE(Bound(17));
  EXPECT_EQ(ReadFile("a.txt"), "line\r\n\x1A");
  // The value is stored low byte first. The explicit length 4 compares exactly the four bytes put.
  EXPECT_EQ(ReadFile("b.bin"), std::string("\x04\x03\x02\x01", 4));
}

TEST_F(Channels, EveryChannelCanHoldAFile) {
  // 255 channels never exhaust the 256 disk slots.
  WriteFile("in.txt", "x");
  for (int ch = 1; ch <= 255; ++ch) Open("in.txt", 1, 3, ch);
  // Slots are handed out from 15 upward, lowest first, so channel 1 has 15 and channel 255 has
  // 269.
  for (int ch = 1; ch <= 255; ++ch) ASSERT_EQ(Runtime.channels.table[ch], 14 + ch);
  ChannelsCloseAll();
}

// ---------------------------------------------------------------- file layer

TEST_F(Channels, FullPathFoldsDotsByTheText) {
  // Folding works on the text alone: none of these folders has to exist, and ".." above the root
  // stays at "/". A final slash is kept ("sub/"), but a final "." goes together with its slash.
  std::string cwd = fs::current_path().string();
  const std::pair<const char*, std::string> cases[] = {
      {"a", cwd + "/a"},       {"./a/./b", cwd + "/a/b"}, {"a/../b", cwd + "/b"}, {"a//b", cwd + "/a/b"},
      {"sub/", cwd + "/sub/"}, {"/x/y/../z", "/x/z"},     {"/../..", "/"},        {"/", "/"},
      {"/a/.", "/a"},
  };
  for (const auto& [name, expected] : cases) {
    char out[kMaxFullPath + 1];
    ASSERT_TRUE(FileFullPath(name, out)) << name;
    EXPECT_EQ(std::string(out), expected) << name;
  }
  char out[kMaxFullPath + 1];
  // The input has 304 bytes, yet the call succeeds: the limit applies to the folded result, not to
  // the name handed in.
  std::string deep = "/" + std::string(300, 'd') + "/..";  // folds back to "/"
  EXPECT_TRUE(FileFullPath(deep.c_str(), out));
  EXPECT_EQ(std::string(out), "/");
  std::string over = "/" + std::string(259, 'e');
  // Cleared first, so the 111 below can only come from this call. The path has 260 bytes, one too
  // many.
  OsSetLastError(0);
  EXPECT_FALSE(FileFullPath(over.c_str(), out));
  EXPECT_EQ(OsLastError(), 111u);
}

}  // namespace
