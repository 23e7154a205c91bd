// What velmora-batch decides from files alone: the record of a good
// conversion (and records it must refuse), the diagnosis lines of the
// converter's standard error, a body without elevations, the folders it
// refuses before a run, the coordinate system of a tile manifest, the
// outputs a failed run leaves, and the paths an output may take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_checks.h"
#include "tools/batch/batch_record.h"
#include "tools/common/output_paths.h"

namespace fs = std::filesystem;

namespace {

// Checks the batch tool's decisions against real files in throwaway folders. Most tests make a
// Scratch, write named files into it, call batch functions on the folder and check both the answer
// and what is left on disk. The record tests follow one path: Inputs and Digest fill a Record,
// WriteRecord stores it, UpToDate compares it with the folder, and SetAsideRecorded is followed by
// RestoreSetAside or DropSetAside. Order matters within a test, because later steps build on the
// files earlier ones left. Tests share no files, since each Scratch has its own folder and removes
// it when it goes.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "velmora-batch-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so it needs the writable string t rather than a
    // constant; dir copies the name before t goes out of scope.
    dir = ::mkdtemp(t.data());
  }
  // A Scratch must not be copied: the first copy destroyed would delete the folder under the
  // other.
  ~Scratch() { fs::remove_all(dir); }
  fs::path Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. A second Write to the same name replaces the contents, and
    // binary mode keeps line ends as given.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

// Fields are separated by tabs. An input carries its name, size and modification time in
// nanoseconds; an output carries its name, size and SHA-256 digest.
const char* kGoodRecord =
    "velmora-batch record 1\n"
    "encoding\t2\n"
    "epsg\t6668\n"
    "warned\t0\n"
    "input\tFG-GML-5339-45-23-DEM5A-20161001.xml\t21674\t1797636769537413241\n"
    "output\t533945_H.bil\t6750000\t2bc07c9fc9bf56418c6b2d212f837633b9dca6c54c60b6a9441354f99479827f\n";

TEST(BatchRecord, ReadsBackWhatItWrites) {
  const std::optional<batch::Record> r = batch::ParseRecord(kGoodRecord);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encoding, Encoding::kDecimetres);
  EXPECT_EQ(r->epsg, 6668);
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(r->inputs[0].mtimeNs, 1797636769537413241);
  ASSERT_EQ(r->outputs.size(), 1u);
  EXPECT_EQ(r->outputs[0].size, 6750000u);
  EXPECT_EQ(batch::RecordText(*r), kGoodRecord);
  EXPECT_TRUE(r->downloads.empty());  // a record of tiles, as older batches wrote

  const std::string ofDownloads = std::string(kGoodRecord) +
                                  "download\t/dl/FG-GML-5339-45-DEM5A.zip\t9493144\t1799043406609083877\t"
                                  "58464c50,4a59bf81\n"
                                  "download\t/dl/FG-GML-5339-45-23-DEM5A-20161001.xml\t21674\t5\t-\n";
  const std::optional<batch::Record> d = batch::ParseRecord(ofDownloads);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->downloads.size(), 2u);
  EXPECT_EQ(d->downloads[0].size, 9493144u);
  EXPECT_EQ(d->downloads[0].crcs, "58464c50,4a59bf81");
  EXPECT_EQ(d->downloads[1].mtimeNs, 5);
  EXPECT_EQ(batch::RecordText(*d), ofDownloads);
}

// A record is only ever taken whole: anything else means "convert again".
TEST(BatchRecord, RefusesWhatItDidNotWrite) {
  const std::string head = "velmora-batch record 1\nencoding\t1\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another head", "velmora-batch record 2\nencoding\t1\n"},
      {"no encoding", "velmora-batch record 1\n"},
      {"an unknown encoding", "velmora-batch record 1\nencoding\t4\n"},
      {"an output in another folder", head + "output\t../533945_H.bil\t1\tab\n"},
      {"an output by an absolute path", head + "output\t/etc/passwd\t1\tab\n"},
      {"an output named ..", head + "output\t..\t1\tab\n"},
      {"a negative size", head + "output\t533945_H.bil\t-1\tab\n"},
      {"a size that is not a number", head + "input\tx.xml\t1e3\t5\n"},
      {"a time past 64 bits", head + "input\tx.xml\t1\t99999999999999999999\n"},
      {"a missing field", head + "input\tx.xml\t1\n"},
      {"an unknown line", head + "note\tx\n"},
      {"a download's size that is not a number", head + "download\t/a.zip\tbig\t5\t-\n"},
      {"a download without its CRCs", head + "download\t/a.zip\t1\t5\n"},
      {"a torn last line", head + "outp"},
  };
  for (const auto& c : cases) EXPECT_FALSE(batch::ParseRecord(c.text)) << c.what;
}

TEST(BatchRecord, Sha256OfKnownTexts) {
  EXPECT_EQ(batch::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(batch::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Many blocks, and a length that is no whole number of them.
  EXPECT_EQ(batch::Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(batch::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// A file is digested in pieces, never held whole: the digest is the one
// of all its bytes whatever their number of pieces, and each piece is
// shown whole cells at a time (the body's check reads the same pieces).
TEST(BatchRecord, DigestsAFileInPieces) {
  Scratch s;
  struct Case {
    size_t bytes;
    const char* sha256;  // of that many 'a'
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},  // less than a piece
      {3 * batch::kDigestPiece + 5, "aff2c7498aae939dfb2fb1dc6c0c83fa3708b069428e51338801af7f5dc2bf0f"},
  };
  for (const Case& c : cases) {
    const fs::path file = s.Write("533945_H.bil", std::string(c.bytes, 'a'));
    std::vector<size_t> pieces;
    size_t seen = 0;
    const StatusOr<batch::OutputFile> got = batch::Digest(file, [&](std::string_view piece) {
      pieces.push_back(piece.size());
      seen += static_cast<size_t>(std::count(piece.begin(), piece.end(), 'a'));
    });
    ASSERT_TRUE(got.ok()) << c.bytes << ": " << got.why();
    EXPECT_EQ(got->name, "533945_H.bil");
    EXPECT_EQ(got->size, c.bytes);
    EXPECT_EQ(got->sha256, c.sha256) << c.bytes;
    EXPECT_EQ(seen, c.bytes) << "every byte shown once";
    EXPECT_EQ(pieces.size(), (c.bytes + batch::kDigestPiece - 1) / batch::kDigestPiece) << c.bytes;
    for (size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ(pieces[i], i + 1 < pieces.size() ? batch::kDigestPiece : c.bytes - i * batch::kDigestPiece)
          << c.bytes << ", piece " << i;
  }
  // Not through a link, and never a file that is not there.
  fs::create_symlink(s.dir / "533945_H.bil", s.dir / "link");
  EXPECT_EQ(batch::Digest(s.dir / "link").status.err, ELOOP);
  EXPECT_EQ(batch::Digest(s.dir / "missing").status.err, ENOENT);
}

TEST(BatchRecord, UpToDateOnlyWhileEveryPartMatches) {
  Scratch s;
  s.Write("FG-GML-5339-45-23-DEM5A-20161001.xml", "tile");
  const fs::path body = s.Write("533945_H.bil", std::string(8, 'b'));
  const fs::path header = s.Write("533945_H.hdr", "header");
  const fs::path vrt = s.Write("533945_H.vrt", "<VRTDataset/>");
  batch::Record r;
  r.encoding = Encoding::kMetres;
  r.epsg = 6668;
  r.inputs = batch::Inputs(s.dir);
  for (const fs::path& p : {body, header, vrt}) r.outputs.push_back(*batch::Digest(p));
  ASSERT_TRUE(batch::WriteRecord(s.dir, r).ok());
  batch::Outputs found;
  EXPECT_TRUE(batch::UpToDate(s.dir, Encoding::kMetres, false, found));
  EXPECT_EQ(found.vrt, vrt);
  EXPECT_FALSE(batch::UpToDate(s.dir, Encoding::kDecimetres, false, found)) << "another encoding";

  s.Write("533945_H.hdr", "headeR");  // same size, other bytes
  EXPECT_FALSE(batch::UpToDate(s.dir, Encoding::kMetres, false, found)) << "an output changed";
  s.Write("533945_H.hdr", "header");
  EXPECT_TRUE(batch::UpToDate(s.dir, Encoding::kMetres, false, found));
  s.Write("FG-GML-5339-45-24-DEM5A-20161001.XML", "tile");
  EXPECT_FALSE(batch::UpToDate(s.dir, Encoding::kMetres, false, found)) << "a tile added";

  // Set aside for a new run: the outputs still as made and the record make
  // way, a changed one stays for the converter to refuse.
  s.Write("533945_H.vrt", "<VRTDataset></VRTDataset>");
  const std::vector<std::string> aside = batch::SetAsideRecorded(s.dir);
  EXPECT_EQ(aside, (std::vector<std::string>{"533945_H.bil", "533945_H.hdr", RecordName}));
  EXPECT_FALSE(fs::exists(body));
  EXPECT_FALSE(fs::exists(header));
  EXPECT_TRUE(fs::exists(vrt));
  EXPECT_FALSE(fs::exists(s.dir / RecordName));

  // A run that fails gives them back, over what it left at their names.
  s.Write("533945_H.bil", "partial");
  batch::RestoreSetAside(s.dir, aside);
  EXPECT_EQ(fs::file_size(body), 8u);
  EXPECT_TRUE(fs::exists(header));
  EXPECT_TRUE(fs::exists(s.dir / RecordName));

  // A good one lets them go.
  const std::vector<std::string> again = batch::SetAsideRecorded(s.dir);
  batch::DropSetAside(s.dir, again);
  for (const std::string& name : again) EXPECT_FALSE(fs::exists(s.dir / (name + batch::kPreviousSuffix))) << name;
}

TEST(BatchRecord, WhatAKilledBatchSetAsideComesBackUnlessTaken) {
  Scratch s;
  s.Write(std::string("533945_H.bil") + batch::kPreviousSuffix, "old body");
  s.Write(std::string("533945_H.hdr") + batch::kPreviousSuffix, "old header");
  s.Write("533945_H.hdr", "new header");
  batch::Reconcile(s.dir);
  EXPECT_EQ(fs::file_size(s.dir / "533945_H.bil"), 8u);
  EXPECT_FALSE(fs::exists(s.dir / (std::string("533945_H.bil") + batch::kPreviousSuffix)));
  EXPECT_EQ(fs::file_size(s.dir / "533945_H.hdr"), 10u) << "a name taken since keeps what took it";
}

// A batch killed during a run leaves the last good conversion set aside
// under its record; the next batch settles it by the records.
TEST(BatchRecord, AKilledRunIsSettledByTheRecords) {
  const std::string bil = "533945_H.bil", hdr = "533945_H.hdr", vrt = "533945_H.vrt";
  const auto recordOf = [](const Scratch& s, const std::vector<std::string>& names) {
    batch::Record r;
    r.encoding = Encoding::kMetres;
    for (const std::string& n : names) r.outputs.push_back(*batch::Digest(s.dir / n));
    return r;
  };
  const auto names = [](const Scratch& s) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(s.dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto read = [](const fs::path& p) { return batch::ReadFile(p).value_or("<none>"); };
  {
    // Killed before the run wrote its record: the last good pair and its
    // record come back, what the run had made is kept as unfinished.
    Scratch s;
    s.Write(bil, "old body");
    s.Write(hdr, "old header");
    s.Write(vrt, "old vrt");
    ASSERT_TRUE(batch::WriteRecord(s.dir, recordOf(s, {bil, hdr, vrt})).ok());
    ASSERT_EQ(batch::SetAsideRecorded(s.dir), (std::vector<std::string>{bil, hdr, vrt, RecordName}));
    s.Write(bil, "cut bo");
    batch::Reconcile(s.dir);
    EXPECT_EQ(names(s), (std::vector<std::string>{bil, bil + ".partial", hdr, vrt, RecordName}));
    EXPECT_EQ(read(s.dir / bil), "old body");
    EXPECT_EQ(read(s.dir / (bil + ".partial")), "cut bo");
    batch::Outputs found;
    EXPECT_TRUE(batch::UpToDate(s.dir, Encoding::kMetres, false, found)) << "the folder is as before the run";
  }
  {
    // Killed after the record: the run was good, and what it replaced goes.
    Scratch s;
    s.Write(bil, "old body");
    s.Write(hdr, "old header");
    s.Write(vrt, "old vrt");
    ASSERT_TRUE(batch::WriteRecord(s.dir, recordOf(s, {bil, hdr, vrt})).ok());
    ASSERT_EQ(batch::SetAsideRecorded(s.dir).size(), 4u);
    s.Write(bil, "new body");
    s.Write(hdr, "new header");
    s.Write(vrt, "new vrt");
    ASSERT_TRUE(batch::WriteRecord(s.dir, recordOf(s, {bil, hdr, vrt})).ok());
    ASSERT_TRUE(batch::MarkRun(s.dir, {}).ok());
    batch::Reconcile(s.dir);
    EXPECT_EQ(names(s), (std::vector<std::string>{bil, hdr, vrt, RecordName}))
        << "a run that wrote its record keeps what it made";
    EXPECT_EQ(read(s.dir / bil), "new body");
    batch::Outputs found;
    EXPECT_TRUE(batch::UpToDate(s.dir, Encoding::kMetres, false, found));
  }
  {
    // Killed in a first conversion: what the run made makes way for the
    // next, and an output that was there before stays.
    Scratch s;
    s.Write("533946_H.bil", "another mesh's");
    ASSERT_TRUE(batch::MarkRun(s.dir, batch::OutputNames(s.dir)).ok());
    s.Write(bil, "cut bo");
    s.Write(hdr, "cut he");
    batch::Reconcile(s.dir);
    EXPECT_EQ(names(s), (std::vector<std::string>{bil + ".partial", hdr + ".partial", "533946_H.bil"}));
  }
}

// Anything at velmora.done or velmora.tiles that is not a regular file is
// no record and no manifest, and reading it never waits: a FIFO would
// block open(2) until a writer came.
TEST(BatchRecord, AFifoIsNoRecordAndNoManifest) {
  Scratch s;
  ASSERT_EQ(::mkfifo((s.dir / RecordName).c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((s.dir / "velmora.tiles").c_str(), 0644), 0);
  EXPECT_FALSE(batch::ReadRecord(s.dir));
  batch::Outputs found;
  EXPECT_FALSE(batch::UpToDate(s.dir, Encoding::kMetres, false, found));
  EXPECT_TRUE(batch::SetAsideRecorded(s.dir).empty()) << "a FIFO is not set aside as a record";
  EXPECT_EQ(batch::FolderCrs(s.dir).why(),
            "cannot read " + (s.dir / "velmora.tiles").string() + ": not a regular file");
}

TEST(BatchRecord, NamesTheConverter) {
  std::optional<batch::Record> r = batch::ParseRecord(kGoodRecord);
  ASSERT_TRUE(r);
  r->converter = "/opt/v\n1/velmora";
  r->converterVersion = "velmora 1.0.0";
  const std::string text = batch::RecordText(*r);
  EXPECT_NE(text.find("\nconverter\t/opt/v\\n1/velmora\tvelmora 1.0.0\n"), std::string::npos) << text;
  r->converter = "/opt/v\t1\n/velmora";
  const std::optional<batch::Record> back = batch::ParseRecord(batch::RecordText(*r));
  ASSERT_TRUE(back) << "a tab or newline in the path is shown, never a field or a line";
  EXPECT_EQ(back->converter, "/opt/v\\t1\\n/velmora");
  EXPECT_EQ(back->converterVersion, "velmora 1.0.0");
}

TEST(BatchRecord, WarnedRecordsNeedWarningsAllowed) {
  Scratch s;
  const fs::path body = s.Write("533945_H.bil", "b");
  const fs::path header = s.Write("533945_H.hdr", "h");
  const fs::path vrt = s.Write("533945_H.vrt", "v");
  batch::Record r;
  r.encoding = Encoding::kFloatMetres;
  r.warned = true;
  for (const fs::path& p : {body, header, vrt}) r.outputs.push_back(*batch::Digest(p));
  ASSERT_TRUE(batch::WriteRecord(s.dir, r).ok());
  batch::Outputs found;
  EXPECT_FALSE(batch::UpToDate(s.dir, Encoding::kFloatMetres, false, found));
  EXPECT_TRUE(batch::UpToDate(s.dir, Encoding::kFloatMetres, true, found));
}

// A line counts only if it starts with the converter's prefix; "not velmora: x" merely contains
// it. The carriage return is stripped, and a last line without a line end still counts.
TEST(BatchChecks, DiagnosisIsTheLinesOfTheConverter) {
  const std::string err =
      "==123==ERROR: something of a sanitizer\n"
      "velmora: error 64: the output file 533945_H.bil exists already\r\n"
      "not velmora: x\n"
      "velmora: remove or move it, then run again";
  EXPECT_EQ(batch::DiagnosisLines(err), (std::vector<std::string>{"velmora: error 64: the output file 533945_H.bil "
                                                                  "exists already",
                                                                  "velmora: remove or move it, then run again"}));
  EXPECT_TRUE(batch::DiagnosisLines("").empty());
}

// The cells are passed as raw bytes, two per cell for metres and decimetres and four for float
// metres. Zero is a real elevation, and so is -9998.99, close as it is to the no-data value -9999.
// An empty body has none.
TEST(BatchChecks, ElevationIsAnyCellButNoData) {
  const auto cells16 = [](std::vector<int16_t> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
  };
  const auto cells32 = [](std::vector<float> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  };
  EXPECT_FALSE(batch::HasElevation(cells16({-9999, -9999}), Encoding::kMetres));
  EXPECT_TRUE(batch::HasElevation(cells16({-9999, 0}), Encoding::kDecimetres));
  EXPECT_FALSE(batch::HasElevation(cells32({-9999.0f, -9999.0f}), Encoding::kFloatMetres));
  EXPECT_TRUE(batch::HasElevation(cells32({-9999.0f, -9998.99f}), Encoding::kFloatMetres));
  EXPECT_FALSE(batch::HasElevation("", Encoding::kFloatMetres));
}

TEST(BatchChecks, FoldersTheConverterCannotRead) {
  Scratch s;
  EXPECT_TRUE(batch::ConverterTiles(s.dir).ok()) << "an empty folder is the converter's to report";
  s.Write("FG-GML-5339-45-DEM5A.zip", "PK");
  const Status zips = batch::ConverterTiles(s.dir);
  ASSERT_FALSE(zips.ok());
  EXPECT_NE(zips.why.find("velmora-prepare -o OUTDIR " + s.dir.string()), std::string::npos) << zips.why;
  s.Write("FG-GML-5339-45-23-DEM5A-20161001.xml", "<Dataset>\r\n<alti>1.00</alti>\r\n");
  EXPECT_FALSE(batch::ConverterTiles(s.dir).ok()) << "a zip beside tiles: still a download";
  fs::remove(s.dir / "FG-GML-5339-45-DEM5A.zip");
  EXPECT_TRUE(batch::ConverterTiles(s.dir).ok()) << "the converter's tiles alone";
  s.Write("FG-GML-5339-45-24-DEM5A-20161001.xml",
          "<Dataset>\n<gml:tupleList>\n地表面,1.00\n</gml:tupleList>\n</Dataset>\n");
  const Status pub = batch::ConverterTiles(s.dir);
  ASSERT_FALSE(pub.ok());
  EXPECT_NE(pub.why.find("published layout (FG-GML-5339-45-24-DEM5A-20161001.xml)"), std::string::npos) << pub.why;
}

// The converter opens every *.xml of its folder and would wait forever on
// a FIFO: such a folder is refused before it runs.
TEST(BatchChecks, AFifoNamedAsATileRefusesTheFolder) {
  Scratch s;
  s.Write("FG-GML-5339-45-23-DEM5A-20161001.xml", "<Dataset>\r\n<alti>1.00</alti>\r\n");
  EXPECT_TRUE(batch::TilesAreFiles(s.dir).ok()) << "tiles alone";
  ASSERT_EQ(::mkfifo((s.dir / "FG-GML-5339-45-24-DEM5A-20161001.xml").c_str(), 0644), 0);
  const Status files = batch::TilesAreFiles(s.dir);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.why,
            "FG-GML-5339-45-24-DEM5A-20161001.xml is not a regular file, and velmora reads every *.xml of its "
            "folder");
}

TEST(BatchChecks, CoordinateSystemOfTheManifest) {
  const struct {
    const char* text;
    int epsg;  // 0: refused
    const char* reason;
  } cases[] = {
      {nullptr, 6668, ""},
      {"", 6668, ""},
      {"a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2011.bl\n", 6668, ""},
      {"a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2024.bl\r\nb.xml\t24\tDEM5A\t20161001\tfguuid:jgd2011.bl\n", 6668, ""},
      {"a.xml\t23\tDEM5B\t20161001\tfguuid:jgd2000.bl\n", 4612, ""},
      {"a.xml\t23\tDEM5A\t20161001\tEPSG:4326\n", 0, "tile a.xml names the coordinate system EPSG:4326"},
      {"a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2011.bl\nb.xml\t24\tDEM5A\t20161001\tfguuid:jgd2000.bl\n", 0,
       "two coordinate systems: fguuid:jgd2011.bl (a.xml) and fguuid:jgd2000.bl (b.xml)"},
      {"a.xml\t23\tDEM5A\n", 0, "line 1 is not FILE, SQUARE, PRODUCT, DATE, SRSNAME"},
      // An empty fifth field is one, a tab with nothing after it none.
      {"a.xml\t23\tDEM5A\t20161001\t\t\n", 0, "tile a.xml names the coordinate system , which"},
      {"a.xml\t23\tDEM5A\t20161001\t\n", 0, "line 1 is not"},
      // Empty lines count; the first line at fault is the one told.
      {"\n\r\na.xml\t23\n", 0, "line 3 is not"},
      {"a.xml\t23\tDEM5A\t20161001\tEPSG:4326\nb.xml\n", 0, "tile a.xml names the coordinate system EPSG:4326"},
      {"a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2011.bl\nb.xml\nc.xml\t23\tDEM5A\t20161001\tEPSG:4326\n", 0,
       "line 2 is not"},
  };
  for (const auto& c : cases) {
    Scratch s;
    if (c.text) s.Write("velmora.tiles", c.text);
    const StatusOr<int> got = batch::FolderCrs(s.dir);
    const std::string what = c.text ? c.text : "(no manifest)";
    EXPECT_EQ(got.value_or(0), c.epsg) << what;
    if (c.epsg == 0) {
      EXPECT_NE(got.why().find(c.reason), std::string::npos) << what << " gave " << got.why();
    } else {
      EXPECT_EQ(got.why(), "") << what;
    }
  }
}

TEST(BatchChecks, ManifestBehindALinkIsNotRead) {
  Scratch s;
  const fs::path elsewhere = s.Write("elsewhere", "a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2000.bl\n");
  fs::create_directory(s.dir / "mesh");
  fs::create_symlink(elsewhere, s.dir / "mesh" / "velmora.tiles");
  const StatusOr<int> got = batch::FolderCrs(s.dir / "mesh");
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.why().find("cannot read"), std::string::npos) << got.why();
}

TEST(BatchChecks, UnfinishedOutputsMoveAsideOthersStay) {
  Scratch s;
  s.Write("533945_H.bil", "old");
  // Must be taken before the run's files appear: NewPair and MoveUnfinished treat outputs missing
  // from this list as the run's own.
  const std::vector<std::string> before = batch::OutputNames(s.dir);
  s.Write("533946_H.bil", "part");
  s.Write("533946_H.hdr", "part");
  s.Write("533946_H.bil.partial", "older part");
  ASSERT_TRUE(batch::NewPair(s.dir, before));
  EXPECT_EQ(batch::NewPair(s.dir, before)->body, s.dir / "533946_H.bil");
  EXPECT_EQ(batch::MoveUnfinished(s.dir, before), (std::vector<std::string>{"533946_H.bil", "533946_H.hdr"}));
  // The moved files no longer count as outputs under their .partial names, so the folder looks as
  // it did before the run.
  EXPECT_EQ(batch::OutputNames(s.dir), before);
  std::ifstream in(s.dir / "533946_H.bil.partial");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The newer leftover replaces the older .partial file, which held "older part".
  EXPECT_EQ(text, "part");
  EXPECT_FALSE(batch::NewPair(s.dir, before));
}

// Where an output may go: a name that only begins like an input folder is
// not inside it, a path through a link to an input folder is, and an
// existing file is replaced only when it is of the output's kind.
TEST(OutputPaths, PlacesAndKinds) {
  Scratch s;
  fs::create_directories(s.dir / "mesh");
  fs::create_directory_symlink("mesh", s.dir / "alias");
  s.Write("map.tif", std::string("II*\0rest", 8));
  s.Write("big.tif", std::string("MM\0+rest", 8));
  s.Write("all.vrt", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a mosaic -->\n<VRTDataset rasterXSize=\"1\"/>\n");
  s.Write("cut.vrt", "<VRTDataset rasterXSize=\"1\">");
  s.Write("a.zip", "PK\3\4");
  fs::create_symlink("a.zip", s.dir / "link.tif");
  ASSERT_EQ(::mkfifo((s.dir / "pipe.tif").c_str(), 0600), 0);
  const std::vector<std::string> inputs = {(s.dir / "mesh").string(), (s.dir / "a.zip").string()};
  using outputs::Kind;
  const struct {
    fs::path path;
    Kind kind;
    const char* refusal;  // a part of it; nullptr: taken
  } cases[] = {
      {s.dir / "meshy" / "x.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "mesh.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "mesh" / "x.tif", Kind::kGeoTiff, "lies in the input folder"},
      {s.dir / "alias" / "x.tif", Kind::kGeoTiff, "lies in the input folder"},
      {s.dir / "mesh" / ".." / "a.zip", Kind::kGeoTiff, "one of the inputs"},
      {s.dir / "new.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "map.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "big.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "link.tif", Kind::kGeoTiff, nullptr},
      {s.dir / "pipe.tif", Kind::kGeoTiff, "a special file, not a GeoTIFF"},
      {s.dir / "all.vrt", Kind::kVrt, nullptr},
      {s.dir / "cut.vrt", Kind::kVrt, "an XML document, not a VRT"},
      {s.dir / "map.tif", Kind::kVrt, "a TIFF, not a VRT"},
      {s.dir / "all.vrt", Kind::kGeoTiff, "an XML document of <VRTDataset>, not a GeoTIFF"},
      {s.dir / "alias", Kind::kFolder, "one of the inputs"},
      {s.dir / "alias" / "out", Kind::kFolder, "lies in the input folder"},
      {s.dir / "out", Kind::kFolder, nullptr},
      {s.dir / "map.tif", Kind::kFolder, "a file, not a folder"},
  };
  for (const auto& c : cases) {
    const Status checked = outputs::Check({{"--x", c.path, c.kind}}, inputs);
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok()) << c.path << ": " << checked.why;
    } else {
      ASSERT_FALSE(checked.ok()) << c.path;
      EXPECT_NE(checked.why.find(c.refusal), std::string::npos) << checked.why;
    }
  }
}

}  // namespace
