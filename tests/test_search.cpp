// Directory search slots over real folders: the slot states and their errors,
// the five fields, the wildcard rule and the entry order, local time with the
// offset in force at the call.
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/findfile.h"
#include "platform/os.h"
#include "tests/runtime_support.h"
#include "runtime/channels.h"
#include "runtime/rt_inline.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace fs = std::filesystem;

namespace {

// Binary mode and truncation make the size on disk exactly bytes.size(), which the size checks
// rely on. A relative path lands in the test's own folder, because SetUp makes that the current
// one. The parent folder must exist already.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void SetTime(const fs::path& p, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(p.c_str(), times), 0);
}

// The bytes are copied by length, so a NUL would survive, and the copy is made before TextRelease
// gives up the text. Taking one text per call keeps TextStackDepth at 0.
std::string PopText() {
  TextValue t;
  TextPop(&t);
  std::string s(reinterpret_cast<const char*>(t.bytes), t.length);
  TextRelease(&t);
  return s;
}

// RtFindInfo leaves its result on the text stack, where PopText takes it. If it raises, PopText is
// not reached.
std::string Info(int32_t slot, int32_t field) {
  RtFindInfo(slot, field);
  return PopText();
}

// The pattern as the conversion hands it over: through an argument record.
void FindOpen(const std::string& pattern, int32_t slot) {
  TextValue c = TextConst(pattern.data(), static_cast<uint32_t>(pattern.size()));
  RtStrPushConst(&c);
  TextValue* arg = RtStrArg();
  try {
    RtFindOpen(arg, slot);
  } catch (const RaisedError&) {
    // The argument has to come off on the error path too, or the later checks for a stack depth of
    // 0 would fail. The error then goes on to EXPECT_RAISES.
    RtArgRelease(1);
    throw;
  }
  RtArgRelease(1);
}

// Uses slot 1, which must be free, and closes it so that calls can follow one another. The end is
// asked for after each step because stepping on past it raises error 54. Without a match the first
// step already ends the walk and the list is empty.
std::vector<std::string> Walk(const std::string& pattern) {
  FindOpen(pattern, 1);
  std::vector<std::string> names;
  for (;;) {
    RtFindNext(1);
    if (RtFindEnd(1) != 0) break;
    names.push_back(Info(1, 0));
  }
  RtFindClose(1);
  return names;
}

// Gives each test an empty folder as the current one, then puts back the process-wide state a test
// may change: the Os table, search slots, channels, text stack, TZ and current folder.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The folder is removed first
    // in case an earlier process with the same id left one.
    dir_ = fs::temp_directory_path() / ("velmora-search-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    const char* tz = getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag is kept beside the text.
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
  }
  void TearDown() override {
    Os = OsDefaults;
    // Closing a free slot raises nothing, so all 16 can be closed without asking which are in use.
    for (int slot = 1; slot <= 16; ++slot) RtFindClose(slot);
    // An error on closing a channel must not keep the remaining steps from restoring the zone and
    // removing the folder.
    try {
      ChannelsCloseAll();
    } catch (const RaisedError&) {
    }
    TextStackDiscard();
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    fs::current_path(old_);
    // Rights on dir_ itself are enough: removing an entry needs write permission on its parent,
    // and the write-protected shut.xml is empty.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ErrorTrapScope trap_;
  fs::path dir_;
  fs::path old_;
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(Search, NoMatchIsNoError) {
  WriteFile("readme.txt", "x");
  FindOpen("*.xml", 1);
  EXPECT_RAISES(RtFindEnd(1), 5, 0xC0000703);  // not started yet
  RtFindNext(1);
  EXPECT_EQ(RtFindEnd(1), -1);
  // The failed step leaves the slot ended, as the next line confirms.
  EXPECT_RAISES(RtFindNext(1), 54, 0xC0000903);
  EXPECT_EQ(RtFindEnd(1), -1);
  // An ended slot is still in use until it is closed.
  EXPECT_RAISES(FindOpen("*.txt", 1), 52, 0xC0000503);
  RtFindClose(1);
  RtFindClose(1);  // closing a free slot is no error
  FindOpen("*.txt", 1);
  RtFindNext(1);
  EXPECT_EQ(RtFindEnd(1), 0);
  EXPECT_EQ(Info(1, 0), "readme.txt");
  EXPECT_EQ(TextStackDepth(), 0);
}

TEST_F(Search, SlotChecksOfEveryOperation) {
  // 0 and 17 lie just outside the valid slots 1 to 16; 65535 and -1 have the same low 16 bits.
  for (int32_t bad : {0, 17, 65535, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_RAISES(FindOpen("*.xml", bad), 50, 0xC0000502);
    EXPECT_RAISES(RtFindNext(bad), 50, 0xC0000901);
    EXPECT_RAISES(RtFindEnd(bad), 50, 0xC0000701);
    EXPECT_RAISES(RtFindInfo(bad, 0), 50, 0xC0000802);
    EXPECT_RAISES(RtFindClose(bad), 50, 0xC0000401);
  }
  // The first and last valid slot, both free here. RtFindClose is absent because it accepts a free
  // slot.
  for (int32_t free : {1, 16}) {
    SCOPED_TRACE(free);
    EXPECT_RAISES(RtFindNext(free), 57, 0xC0000902);
    EXPECT_RAISES(RtFindEnd(free), 57, 0xC0000702);
    EXPECT_RAISES(RtFindInfo(free, 0), 57, 0xC0000803);
  }
  // The field is checked first, then the slot.
  for (int32_t field : {5, -1, 65535}) {
    SCOPED_TRACE(field);
    EXPECT_RAISES(RtFindInfo(0, field), 5, 0xC0000801);
    EXPECT_RAISES(RtFindInfo(1, field), 5, 0xC0000801);
  }
  // Only the low 16 bits count: 65536 + 16 is slot 16, field 65536 is 0.
  WriteFile("a.xml", "");
  FindOpen("*.xml", 65536 + 16);
  RtFindNext(16);
  EXPECT_EQ(Info(16, 65536), "a.xml");
  EXPECT_EQ(TextStackDepth(), 0);
}

// The limit is 260 bytes: the star and 259 letters fit, while one more letter makes 261 and raises
// error 5.
TEST_F(Search, PatternLength) {
  std::string fits = "*" + std::string(259, 'x');
  std::string over = "*" + std::string(260, 'x');
  EXPECT_RAISES(FindOpen(over, 2), 5, 0xC0000501);
  EXPECT_RAISES(RtFindNext(2), 57, 0xC0000902);  // the slot stayed free
  FindOpen(fits, 2);
  RtFindNext(2);
  EXPECT_EQ(RtFindEnd(2), -1);
  // Slots count from 1 and the array from 0, so slot 2 is slots[1]. The assertion stops the test
  // before a null pointer could reach std::string.
  ASSERT_TRUE(Runtime.search.slots[1].pattern);
  EXPECT_EQ(std::string(Runtime.search.slots[1].pattern.get()), fits);
}

TEST_F(Search, FieldsOfFilesAndFolders) {
  // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC.
  UseZone("JST-9");
  WriteFile("empty.xml", "");
  WriteFile("data.xml", std::string(1234, 'd'));
  WriteFile("locked.xml", "r");
  fs::create_directory("sub.xml");
  fs::create_directory("shut.xml");
  // The time is set after the write, which would otherwise replace it with the current time.
  SetTime("data.xml", 1337213103);  // 2012-05-17 00:05:03 UTC, 09:05:03 in Japan
  SetTime("sub.xml", 946684799);    // 1999-12-31 23:59:59 UTC
  fs::permissions("locked.xml", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::permissions("shut.xml", fs::perms::owner_write, fs::perm_options::remove);
  struct Expected {
    const char* name;
    const char* size;
    const char* attributes;
  };
  // Rows stand in the order the walk must deliver them. The three attribute places are D for a
  // folder, R for read-only and A for a file, with a dash where one does not apply. Folders report
  // size 0.
  const Expected expected[] = {
      {"data.xml", "1234", "--A"}, {"empty.xml", "0", "--A"}, {"locked.xml", "1", "-RA"},
      {"shut.xml", "0", "DR-"},    {"sub.xml", "0", "D--"},
  };
  FindOpen("*.xml", 3);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    RtFindNext(3);
    ASSERT_EQ(RtFindEnd(3), 0);
    EXPECT_EQ(Info(3, 0), e.name);
    EXPECT_EQ(Info(3, 1), e.size);
    EXPECT_EQ(Info(3, 4), e.attributes);
    if (std::string(e.name) == "data.xml") {
      EXPECT_EQ(Info(3, 2), "2012/05/17");
      EXPECT_EQ(Info(3, 3), "09:05:03");
    }
    if (std::string(e.name) == "sub.xml") {
      // 23:59:59 UTC plus nine hours is 08:59:59 the next day, so day, month and year must all
      // carry over.
      EXPECT_EQ(Info(3, 2), "2000/01/01");
      EXPECT_EQ(Info(3, 3), "08:59:59");
    }
  }
  RtFindNext(3);
  EXPECT_EQ(RtFindEnd(3), -1);
  // Without a current entry every field is the empty text.
  EXPECT_EQ(Info(3, 0), "");
  EXPECT_EQ(Info(3, 1), "");
  EXPECT_EQ(TextStackDepth(), 0);
}

// The clock that FixedTime reports once a test puts it into Os.time; TearDown restores the real
// one.
time_t fixedNow = 0;
time_t FixedTime(time_t* t) {
  if (t) *t = fixedNow;
  return fixedNow;
}

TEST_F(Search, SizesOf4GiBAndMore) {
  WriteFile("big.xml", "");
  std::error_code error;
  // 5 * 4294967296 + 7 is 21474836487. A size cut to its low 32 bits would read 7. Extending the
  // file without writing needs hardly any disk space where sparse files are supported.
  fs::resize_file("big.xml", (uint64_t{5} << 32) + 7, error);
  if (error) GTEST_SKIP() << "no sparse file here: " << error.message();
  FindOpen("big.xml", 1);
  RtFindNext(1);
  EXPECT_EQ(Info(1, 1), "21474836487");
}

TEST_F(Search, LocalTimeUsesTheOffsetInForceAtTheCall) {
  // Central Europe: +1 in winter, +2 in summer. A winter date read in summer
  // is shifted by the summer offset.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  WriteFile("w.xml", "");
  SetTime("w.xml", 1326196800);  // 2012-01-10 12:00:00 UTC
  Os.time = FixedTime;
  FindOpen("w.xml", 1);
  RtFindNext(1);
  // Only the clock moves between the two reads, with no new step in the search, so the offset must
  // be worked out inside RtFindInfo: 12:00 UTC gives 14:00 in July and 13:00 in January.
  fixedNow = 1341144000;  // 2012-07-01 12:00:00 UTC
  EXPECT_EQ(Info(1, 3), "14:00:00");
  fixedNow = 1326196800;
  EXPECT_EQ(Info(1, 3), "13:00:00");
  // Late on the last day of a year: the date follows the shifted time.
  SetTime("w.xml", 946684799);
  RtFindClose(1);
  FindOpen("w.xml", 1);
  RtFindNext(1);
  // The clock still stands in January, so one hour is added to 23:59:59 UTC and the date moves
  // into 2000.
  EXPECT_EQ(Info(1, 2), "2000/01/01");
  EXPECT_EQ(Info(1, 3), "00:59:59");
}

// Folding to upper case puts the underscore (0x5F) after every letter, so _x.xml comes last. The
// dot (0x2E) sorts before digits and letters, hence b.xml before B2.xml.
TEST_F(Search, OrderAndMatching) {
  for (const char* name : {"b.xml", "A.xml", "c.XML", "_x.xml", "B2.xml", "a.xml.bak", "ab.xmlx", ".xml"}) {
    WriteFile(name, "");
  }
  // ASCII letters folded to upper case, then the bytes.
  EXPECT_EQ(Walk("*.xml"), (std::vector<std::string>{".xml", "A.xml", "b.xml", "B2.xml", "c.XML", "_x.xml"}));
  // The question mark takes exactly one byte, which leaves out .xml and B2.xml.
  EXPECT_EQ(Walk("?.XML"), (std::vector<std::string>{"A.xml", "b.xml", "c.XML"}));
  EXPECT_EQ(Walk("*"), (std::vector<std::string>{".", "..", ".xml", "A.xml", "a.xml.bak", "ab.xmlx", "b.xml", "B2.xml",
                                                 "c.XML", "_x.xml"}));
  EXPECT_EQ(Walk(".*"), (std::vector<std::string>{".", "..", ".xml"}));
  EXPECT_EQ(Walk("b*.x?l"), (std::vector<std::string>{"b.xml", "B2.xml"}));
  EXPECT_EQ(Walk("none*"), std::vector<std::string>{});
}

// Names equal after folding are ordered by their raw bytes, upper case first: AB, aB, ab. The
// result then does not depend on the order the folder lists them in. The test needs a file system
// that tells names apart by case.
TEST_F(Search, NamesThatDifferOnlyInCaseKeepOneOrder) {
  for (const char* name : {"a.xml", "A.xml", "ab.xml", "AB.xml", "aB.xml"}) WriteFile(name, "");
  EXPECT_EQ(Walk("*.xml"), (std::vector<std::string>{"A.xml", "a.xml", "AB.xml", "aB.xml", "ab.xml"}));
}

TEST_F(Search, PatternsWithAFolder) {
  fs::create_directory("tiles");
  WriteFile("tiles/t1.xml", "");
  WriteFile("tiles/t2.xml", "22");
  WriteFile("top.xml", "");
  // Names come back without the folder part of the pattern.
  EXPECT_EQ(Walk("tiles/*.xml"), (std::vector<std::string>{"t1.xml", "t2.xml"}));
  EXPECT_EQ(Walk((dir_ / "tiles" / "t2*").string()), std::vector<std::string>{"t2.xml"});
  // A missing folder, or a file in a folder's place, counts as a search without matches and raises
  // nothing.
  EXPECT_EQ(Walk("missing/*.xml"), std::vector<std::string>{});
  EXPECT_EQ(Walk("top.xml/*"), std::vector<std::string>{});
  FindOpen("tiles/t2.xml", 5);
  RtFindNext(5);
  // t2.xml exists only in tiles and holds two bytes, so the size must have been looked up in the
  // pattern's folder.
  EXPECT_EQ(Info(5, 1), "2");
}

TEST_F(Search, AnEntryGoneBeforeItsTurnIsPassedOver) {
  for (const char* name : {"1.xml", "2.xml", "3.xml"}) WriteFile(name, "");
  FindOpen("*.xml", 1);
  RtFindNext(1);
  EXPECT_EQ(Info(1, 0), "1.xml");
  // Removed after the search has started but before its turn: the next step must go straight to
  // 3.xml, neither raising nor showing a stale entry.
  fs::remove("2.xml");
  RtFindNext(1);
  EXPECT_EQ(Info(1, 0), "3.xml");
  RtFindNext(1);
  EXPECT_EQ(RtFindEnd(1), -1);
}

TEST_F(Search, SizesIncludeBytesStillInAPutBuffer) {
  const char name[] = "out.bil";
  TextPushTemp(reinterpret_cast<const uint8_t*>(name), 7);
  RtOpen(9, 3, 2, 0, 0);
  int32_t v = 0;
  // Three values of 4 bytes make 12. Channel 2 is still open during the search, and TearDown
  // closes it.
  for (int i = 0; i < 3; ++i) RtPut(2, 4, &v);
  FindOpen("out.bil", 1);
  RtFindNext(1);
  EXPECT_EQ(Info(1, 1), "12");
}

TEST_F(Search, CloseReleasesThePatternAndTheSearch) {
  WriteFile("a.xml", "");
  FindOpen("*.xml", 4);
  SearchSlot& s = Runtime.search.slots[3];
  EXPECT_EQ(s.search, nullptr);  // nothing asked of the platform yet
  RtFindNext(4);
  EXPECT_NE(s.search, nullptr);
  RtFindClose(4);
  EXPECT_FALSE(s.inUse);
  EXPECT_FALSE(s.pattern);
  EXPECT_EQ(s.search, nullptr);
  // Opening the slot again must start fresh, with no flags left from the search before.
  FindOpen("*.none", 4);
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.hasEntry);
  RtFindNext(4);
  // kInvalidFind records that the platform was asked and found nothing, while nullptr means it has
  // not been asked. Closing returns either state to nullptr.
  EXPECT_EQ(s.search, kInvalidFind);
  RtFindClose(4);
  EXPECT_EQ(s.search, nullptr);
}

TEST(FindMatch, WildcardRule) {
  struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Less obvious rows: *.* needs a real dot; *a*b must try a later b when the first is not at the
  // end; brackets are plain characters; and 0xFA and 0xDA differ by 0x20 as ASCII letter pairs do,
  // yet must not be folded.
  const MatchCase cases[] = {
      {"*.xml", "a.xml", true},
      {"*.xml", "A.XML", true},
      {"*.xml", "a.xml.bak", false},
      {"*.xml", ".xml", true},
      {"*.xml", "xml", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*", ".", true},
      {"*", "..", true},
      {"*.*", "noext", false},
      {"**a", "ba", true},
      {"*a*b", "xaybzb", true},
      {"*a*b", "xaybz", false},
      {"?", "\x93", true},
      {"\x93\xfa", "\x93\xfa", true},
      {"\x93\xfa", "\x93\xda", false},
      {"", "", true},
      {"", "a", false},
      {"[ab]", "a", false},
      {"[ab]", "[AB]", true},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(FindMatch(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(FindTime, CalendarSplit) {
  SystemTime t;
  // Zero is the start of the count, 1601-01-01; the unit is 100 nanoseconds.
  FileTimeToSystemTime(0, &t);
  EXPECT_EQ(t.wYear, 1601);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 1);
  // 2000-02-29 12:34:56.789 UTC, a leap day.
  uint64_t ft = (951827696ull + 11644473600ull) * 10000000ull + 7890000ull;
  // 11644473600 is the number of seconds from 1601 to 1970, and 7890000 units are 789 ms. The year
  // 2000 is a leap year because 400 divides it, unlike 1700, 1800 and 1900, which the count also
  // passes.
  FileTimeToSystemTime(ft, &t);
  EXPECT_EQ(t.wYear, 2000);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wHour, 12);
  EXPECT_EQ(t.wMinute, 34);
  EXPECT_EQ(t.wSecond, 56);
  EXPECT_EQ(t.wMilliseconds, 789);
}

}  // namespace
