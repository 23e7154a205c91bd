// The zip reader against libzip itself: the inflate and CRC done here must
// give what libzip's own reading gives, and refuse what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/prepare/zip_reader.h"

namespace fs = std::filesystem;

namespace {

// Each test that uses this declares it first, so it is destroyed last, after the archives opened
// from files inside it.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "velmora-zip-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in t's own buffer, so t has to be a writable
    // local. The returned pointer points into t and is copied into dir before t goes away.
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

struct Content {
  std::string name;
  std::string data;
  bool deflate;
};

// A zip written by libzip.
fs::path MakeZip(const fs::path& path, const std::vector<Content>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const Content& c : entries) {
    // The final 0 leaves the buffer with the caller: libzip borrows the bytes and reads them only
    // in zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, c.data.data(), c.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, c.name.c_str(), src, ZIP_FL_ENC_GUESS);
    EXPECT_GE(i, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), c.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written out here, not by the adds above, so the path is of use to a caller only
  // after this close.
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A draw of 12345 becomes 123.45, then "123.450000", cut to "123.45"; a draw of 12 becomes
// "0.1200". The repeated label makes the text compress well, and a fixed seed gives the same text
// on every run.
std::string TileLike(size_t lines, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "地表面," + std::to_string(rnd() % 100000 / 100.0).substr(0, 6) + "\r\n";
  return s;
}

// Each byte is the low eight bits of one draw, which leaves deflate almost nothing to shorten.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

TEST(ZipReader, InflatesAsLibzipDoes) {
  Scratch s;
  // The sizes and contents pull in different directions: no bytes at all, a single byte, long
  // repetitive text, an entry that is not deflated, 1 MiB that hardly shrinks and 3 MiB of one
  // letter that shrinks to very little.
  const std::vector<Content> entries = {
      {"empty.xml", "", true},
      {"one.xml", "x", true},
      {"tile.xml", TileLike(33750, 1), true},
      {"stored.xml", TileLike(2000, 2), false},
      {"noise.bin", Noise(1 << 20, 3), true},
      {"big-line.xml", std::string(3 << 20, 'a'), true},
  };
  StatusOr<zipread::Archive> a = zipread::Open(MakeZip(s.dir / "a.zip", entries));
  ASSERT_TRUE(a.ok()) << a.why();
  const std::vector<zipread::Entry> listed = zipread::Entries(*a);
  // This must stop the test on a mismatch, because the loop indexes both lists with the same i and
  // so also checks that entries are listed in the order they were added.
  ASSERT_EQ(listed.size(), entries.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].name);
    EXPECT_EQ(listed[i].name, entries[i].name);
    StatusOr<zipread::Packed> packed = zipread::ReadPacked(*a, listed[i]);
    ASSERT_TRUE(packed.ok()) << packed.why();
    StatusOr<std::string> ours = zipread::Unpack(std::move(*packed));
    ASSERT_TRUE(ours.ok()) << ours.why();
    StatusOr<std::string> theirs = zipread::ReadByLibzip(*a, listed[i]);
    ASSERT_TRUE(theirs.ok()) << theirs.why();
    // Agreement with libzip alone would miss a mistake common to both readers, so the result is
    // also held against the data that went in.
    EXPECT_EQ(*ours, *theirs);
    EXPECT_EQ(*ours, entries[i].data);
  }
}

// Every byte of a deflated entry's data changed in turn: whatever libzip
// makes of it, ours never gives other content than the entry's.
TEST(ZipReader, DamageIsRefusedNeverMisread) {
  Scratch s;
  const std::string data = TileLike(500, 4);
  const std::string zip = Bytes(MakeZip(s.dir / "a.zip", {{"t.xml", data, true}}));
  StatusOr<zipread::Archive> clean = zipread::Open(s.dir / "a.zip");
  ASSERT_TRUE(clean.ok());
  const zipread::Entry e = zipread::Entries(*clean)[0];
  // The listed name's length equals its stored length here because "t.xml" is plain ASCII, which
  // puts the first data byte at 35.
  const size_t start = 30 + e.name.size();  // one entry, no extra field: its data follows the local header
  std::mt19937 rnd(9);
  int refused = 0;
  // The stride of 7 samples bytes 0, 7, 14 and so on, each in a fresh copy of the archive, so
  // damage never adds up.
  for (uint64_t k = 0; k < e.compressedSize; k += 7) {
    std::string bent = zip;
    // XOR with a single set bit always changes the byte, whatever it held before.
    bent[start + k] = static_cast<char>(bent[start + k] ^ (1 << (rnd() % 8)));
    auto bytes = std::make_shared<const std::string>(bent);
    StatusOr<zipread::Archive> a = zipread::OpenInMemory(bytes);
    ASSERT_TRUE(a.ok()) << a.why();
    StatusOr<zipread::Packed> packed = zipread::ReadPacked(*a, zipread::Entries(*a)[0]);
    ASSERT_TRUE(packed.ok()) << packed.why();
    StatusOr<std::string> ours = zipread::Unpack(std::move(*packed));
    // A refusal is not required for each flip: some bits, such as the padding after the last
    // deflate block, carry no content. What is required is that an accepted result equals the data
    // exactly.
    if (!ours.ok()) {
      EXPECT_EQ(ours.why().rfind("damaged in the archive: ", 0), 0u) << ours.why();
      ++refused;
      continue;
    }
    EXPECT_EQ(*ours, data) << "byte " << k;
  }
  // Without this the test would also pass if no flip were ever refused and the branch above never
  // ran.
  EXPECT_GT(refused, 0);
}

TEST(ZipReader, StoredEntryWithAChangedByteFailsItsCrc) {
  Scratch s;
  std::string zip = Bytes(MakeZip(s.dir / "a.zip", {{"t.xml", TileLike(100, 5), false}}));
  // Offset 38 is the fourth byte of the data, after the 30-byte local header and the five letters
  // of the name. As the entry is stored, the flip changes one content byte and no length, which
  // leaves the CRC as the only thing that disagrees.
  zip[30 + 5 + 3] = static_cast<char>(zip[30 + 5 + 3] ^ 1);
  StatusOr<zipread::Archive> a = zipread::OpenInMemory(std::make_shared<const std::string>(zip));
  ASSERT_TRUE(a.ok());
  const zipread::Entry e = zipread::Entries(*a)[0];
  StatusOr<zipread::Packed> packed = zipread::ReadPacked(*a, e);
  std::string why = packed.why();
  // The mismatch may be reported by either step, reading or unpacking; the reason must be the same
  // in both cases.
  if (packed.ok()) {
    StatusOr<std::string> ours = zipread::Unpack(std::move(*packed));
    EXPECT_FALSE(ours.ok());
    why = ours.why();
  }
  EXPECT_EQ(why, "damaged in the archive: CRC");
  const StatusOr<std::string> theirs = zipread::ReadByLibzip(*a, e);
  EXPECT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.why(), "damaged in the archive: CRC");
}

TEST(ZipReader, ClaimsAboveTheCapAreRefusedBeforeReading) {
  zipread::Entry e;
  e.name = "huge.xml";
  // One byte over 64 MiB: 67108864 + 1 gives the 67108865 in the expected message. The compressed
  // size stays small, so the claimed unpacked size has to be what refuses.
  e.size = zipread::kLargestEntry + 1;
  e.compressedSize = 100;
  e.method = zipread::kMethodDeflated;
  zipread::Archive none;  // never touched: the claim alone refuses
  const StatusOr<zipread::Packed> packed = zipread::ReadPacked(none, e);
  EXPECT_FALSE(packed.ok());
  EXPECT_EQ(packed.why(), "claims 67108865 bytes, more than the 64 MiB an entry may have");
  EXPECT_FALSE(zipread::ReadByLibzip(none, e).ok());
}

TEST(ZipReader, NamesWithoutTheUtf8FlagAreCodePage932) {
  Scratch s;
  // 標高 in code page 932, not valid UTF-8, so libzip stores it unflagged.
  const std::string cp932 = "\x95\x57\x8d\x82/a.xml";
  // The second name is valid UTF-8 and must come back as it is, not be decoded as code page 932,
  // so both names end up under the same folder.
  StatusOr<zipread::Archive> a =
      zipread::Open(MakeZip(s.dir / "a.zip", {{cp932, "x", false}, {"標高/b.xml", "y", false}}));
  ASSERT_TRUE(a.ok());
  const std::vector<zipread::Entry> listed = zipread::Entries(*a);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "標高/a.xml");
  EXPECT_EQ(listed[1].name, "標高/b.xml");
}

// Reads four little-endian bytes from the highest down: 01 02 00 00 gives 513. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits. The caller
// must make sure at + 3 is inside the string.
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The inverse of U32 for a field of any width: 513 in two bytes is written as 01 02. Bits above
// the width are dropped.
void Put(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The archive with `copies` more directory entries for its first one, each
// over the same local header and data under a name of its own: a bomb's
// way of making one deflated stream many entries.
std::string WithCopiesOfTheFirst(std::string zip, int copies) {
  const size_t end = zip.rfind("PK\x05\x06");
  // The end record holds the directory's offset at byte 16. Searching from there keeps a chance
  // match inside the entries' data from being taken for a directory header.
  const size_t dir = U32(zip, end + 16), first = zip.find("PK\x01\x02", dir);
  // 46 fixed bytes plus the name's length, so 51 for "t.xml".
  const size_t length = 46 + (static_cast<unsigned char>(zip[first + 28]) | zip[first + 29] << 8);
  std::string added;
  for (int k = 0; k < copies; ++k) {
    std::string copy = zip.substr(first, length);
    copy[length - 5] = static_cast<char>('A' + k % 26);  // "t.xml" becomes "A.xml", ...
    added += copy;
  }
  // The copies go between the directory and its end record, so the directory stays in one piece
  // and its start offset remains right. The end record moves by added.size(), which is why the
  // offsets below include it.
  zip.insert(end, added);
  // The entry counts at 8 and 10 are two bytes each, while U32 reads four, so the mask drops the
  // neighbouring field. One copy in a two-entry archive makes both counts 3 and the directory size
  // 51 larger.
  Put(zip, end + added.size() + 8, (U32(zip, end + added.size() + 8) & 0xFFFF) + copies, 2);
  Put(zip, end + added.size() + 10, (U32(zip, end + added.size() + 10) & 0xFFFF) + copies, 2);
  Put(zip, end + added.size() + 12, U32(zip, end + added.size() + 12) + added.size(), 4);
  return zip;
}

// The archive with its first entry claiming `more` bytes beyond its own,
// over the next entry's header.
std::string FirstReachingFurther(std::string zip, uint32_t more) {
  const size_t at = zip.find("PK\x01\x02", U32(zip, zip.rfind("PK\x05\x06") + 16));
  // Byte 20 of a directory header is the compressed size. Only the directory's claim grows; the
  // local header and the data keep their bytes.
  Put(zip, at + 20, U32(zip, at + 20) + more, 4);
  return zip;
}

TEST(ZipReader, EntriesSharingTheirDataAreABomb) {
  Scratch s;
  const std::string two = Bytes(MakeZip(s.dir / "two.zip", {{"t.xml", TileLike(300, 7), true},
                                                            {"u.xml", TileLike(300, 8), false}}));
  const struct {
    const char* what;
    std::string zip;
    bool bomb;
  } cases[] = {
      {"entries of their own", two, false},
      {"a name over another's data", WithCopiesOfTheFirst(two, 1), true},
      {"200 names over one entry", WithCopiesOfTheFirst(two, 200), true},
      {"an entry reaching into the next", FirstReachingFurther(two, 1), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const StatusOr<zipread::Archive> inMemory = zipread::OpenInMemory(std::make_shared<const std::string>(k.zip));
    EXPECT_EQ(inMemory.ok(), !k.bomb) << inMemory.why();
    EXPECT_EQ(inMemory.why(), k.bomb ? "a zip bomb: entries share their data" : "");
    // The stream is a temporary, closed and flushed at the end of this statement, so Open below
    // sees the whole file. Opening it also truncates what the previous case left.
    std::ofstream(s.dir / "k.zip", std::ios::binary) << k.zip;
    const StatusOr<zipread::Archive> fromFile = zipread::Open(s.dir / "k.zip");
    EXPECT_EQ(fromFile.ok(), !k.bomb) << fromFile.why();
    EXPECT_EQ(fromFile.why(), k.bomb ? "a zip bomb: entries share their data" : "");
  }
}

TEST(ZipReader, CutShortIsNotAComplete) {
  Scratch s;
  const std::string zip = Bytes(MakeZip(s.dir / "a.zip", {{"t.xml", TileLike(100, 6), true}}));
  // Lengths 0 and 10 are too short for the 22-byte end record, half the file loses it, and one
  // byte less keeps its signature but cuts its last field.
  for (size_t keep : {size_t{0}, size_t{10}, zip.size() / 2, zip.size() - 1}) {
    const StatusOr<zipread::Archive> a =
        zipread::OpenInMemory(std::make_shared<const std::string>(zip.substr(0, keep)));
    EXPECT_FALSE(a.ok()) << keep;
    EXPECT_EQ(a.why(), "not a complete zip archive (was the download cut short?)") << keep;
  }
}

}  // namespace
