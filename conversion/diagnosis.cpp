/*
 * Explains in plain words how a run ended, on descriptor 2 and in English or Japanese. While the
 * conversion runs, the Note functions record in Conversion.Notes which tiles were begun and read
 * and whether the run finished. Afterwards DiagnoseRun collects the ending and the surroundings
 * (folder, message library, zip archives) and hands them to Diagnose, which chooses between an
 * error report, a note on an interrupted output, warnings and the reason for no conversion. Lines
 * does the wording, working back from the statement cited to the stage, the tile and the file
 * concerned.
 */
#include "conversion/diagnosis.h"

#include <charconv>
#include <initializer_list>

#include "conversion/encoding.h"
#include "conversion/statements.h"
#include "platform/codepage.h"
#include "platform/notice.h"
#include "runtime/rt.h"

namespace {

// The statements of the routine, by stage: the tile list, the two passes
// over the tile at index I, the body's open, puts and close, the header's.
constexpr Line kListFirst = LnListOpen, kListLast = LnListClose;
// The stages are tested as ranges, so the statements of one stage must stay together and in rising
// order in Line. A statement put outside its range would be reported by its bare number.
constexpr Line kTileFirst = LnStartOpen, kTileLast = LnValuesClose;
constexpr Line kTileStartLine = LnStartLine, kTileStartSplit = LnStartSplit, kTileStartBlank = LnStartColumn;
constexpr Line kTileValue = LnValue, kTileStore = LnValueStore;
constexpr Line kListAdd = LnListAdd;
constexpr Line kBodyOpen = LnBodyOpen, kBodyClose = LnBodyClose;
constexpr Line kTenthsLine = LnTenthsCode, kMetresLine = LnMetresCode;
constexpr Line kHeaderOpen = LnHeaderOpen, kHeaderClose = LnHeaderClose;

// 128 + 2, the shell's convention for a program ended by SIGINT.
constexpr int kInterrupted = 130;
// Enough of a tile to hold several of its lines.
constexpr size_t kHeadBytes = 65536;
// Bounds the notes NoteTileBegin keeps; the texts of kTooMany and kTooManyDo state the same number
// and have to follow it.
constexpr size_t kMaxTiles = 100;

// How long the mesh codes of a tile name are, first to third level.
constexpr size_t kMeshLengths[] = {4, 2, 2};

// One message in both languages. %1 to %9 stand for arguments by number, not by order, so each
// language may place them where its grammar wants them.
struct Words {
  const char* en;
  const char* ja;
};

const Words kNoTile = {"error 55: the folder %1 holds no tile (no file matches *.xml)",
                       "エラー 55: フォルダー %1 にタイルがありません（*.xml に合うファイルがない）"};
const Words kNoTileDo = {"run velmora in the folder of the tiles",
                         "タイルのあるフォルダーで velmora を実行してください"};
const Words kZipDo = {
    "it holds a zip archive: prepare it with velmora-prepare -o OUTDIR *.zip, then run velmora in OUTDIR/<mesh>",
    "zip が 1 個あります。velmora-prepare -o 出力先 *.zip で準備してから、出力先/<メッシュ> で velmora "
    "を実行してください"};
const Words kZipsDo = {
    "it holds %1 zip archives: prepare them with velmora-prepare -o OUTDIR *.zip, then run velmora in OUTDIR/<mesh>",
    "zip が %1 個あります。velmora-prepare -o 出力先 *.zip で準備してから、出力先/<メッシュ> で velmora "
    "を実行してください"};
const Words kTooMany = {"error 9: the folder holds more than 100 tiles (*.xml); velmora reads at most 100",
                        "エラー 9: フォルダーのタイル（*.xml）が 100 枚を超えています。読めるのは 100 枚までです"};
const Words kTooManyDo = {"keep the tiles of one second-level mesh (at most 100) in the folder",
                          "フォルダーには二次メッシュ 1 区画分（100 枚まで）のタイルだけを置いてください"};
const Words kBeyondGrid = {"error 9: tile %1 puts a value beyond the grid, at row %2, column %3",
                           "エラー 9: タイル %1 の値がグリッドの外（%2 行、%3 列）に出ます"};
const Words kBeyondGridDo = {"check the tile's start point and its number of values (150 rows of 225)",
                             "タイルの開始点と値の数（225 個 × 150 行）を確かめてください"};
const Words kLfOnly = {"error 15: the lines of tile %1 end in LF only; velmora reads lines ended by CR LF",
                       "エラー 15: タイル %1 の改行が LF だけです。velmora は CR LF で終わる行を読みます"};
const Words kLfOnlyDo = {"convert its line ends to CR LF, or prepare the tiles with velmora-prepare",
                         "改行を CR LF に変えるか、velmora-prepare でタイルを準備してください"};
const Words kLongLine = {"error 15: a line of tile %1 is longer than 32767 bytes, the longest line velmora reads",
                         "エラー 15: タイル %1 に 32767 バイト（velmora が読める最も長い行）を超える行があります"};
const Words kLongLineDo = {"repair the tile, or prepare the tiles with velmora-prepare",
                           "タイルを直すか、velmora-prepare でタイルを準備してください"};
const Words kMarkerLast = {
    "error 54: in tile %1 the line <jps:startSequence> is the last line: its start point is missing",
    "エラー 54: タイル %1 の <jps:startSequence> の行が最後の行で、開始点がありません"};
const Words kMarkerLastDo = {"repair or remove the tile, or prepare the tiles with velmora-prepare",
                             "タイルを直すか取り除くか、velmora-prepare でタイルを準備してください"};
const Words kStartNoTags = {
    "error 5: in tile %1 the line after <jps:startSequence> is not a start point between tags",
    "エラー 5: タイル %1 の <jps:startSequence> の次の行が、タグに挟まれた開始点ではありません"};
const Words kStartNoBlank = {
    "error 5: in tile %1 the start point after <jps:startSequence> has no blank between column and row",
    "エラー 5: タイル %1 の <jps:startSequence> の後の開始点に、列と行を分ける空白がありません"};
const Words kStartDo = {"the start line must read like <gml:startPoint>0 0</gml:startPoint>; repair the tile",
                        "開始点の行は <gml:startPoint>0 0</gml:startPoint> の形にしてください"};
const Words kUnclosed = {"error 5: tile %1 has an <alti> line without a closing tag",
                         "エラー 5: タイル %1 に閉じタグのない <alti> の行があります"};
const Words kUnclosedDo = {"repair the tile, or prepare the tiles with velmora-prepare",
                           "タイルを直すか、velmora-prepare でタイルを準備してください"};
const Words kTileOverflow = {"error 6: tile %1 holds a value beyond the range of a single-precision number",
                             "エラー 6: タイル %1 に単精度の範囲を超える値があります"};
const Words kTileOverflowDo = {"repair the value in the tile", "タイルの値を直してください"};
// The limits are those of floor(value * 10 + 0.5) in 16 bits: -3276.85 gives -32768, which fits,
// and 3276.75 gives 32768, one too many. %4 is the phrase from InTile, which brings its own
// leading space or is empty, hence no blank before it.
const Words kEncoding2 = {
    "error 6: the value %1 m at row %2, column %3%4 does not fit encoding 2 (16 bits in 10 cm: -3276.85 m up to below "
    "3276.75 m)",
    "エラー 6: %2 行 %3 列%4の値 %1 m は符号化 2（16 ビット、10 cm 単位: -3276.85 m 以上 3276.75 m "
    "未満）に収まりません"};
// The same rounding without the factor: 32767.5 + 0.5 gives 32768, just beyond 16 bits, while
// -32768.5 + 0.5 gives -32768 and fits.
const Words kEncoding3 = {
    "error 6: the value %1 m at row %2, column %3%4 does not fit encoding 3 (16 bits in metres: -32768.5 m up to below "
    "32767.5 m)",
    "エラー 6: %2 行 %3 列%4の値 %1 m は符号化 3（16 ビット、1 m 単位: -32768.5 m 以上 32767.5 m 未満）に収まりません"};
// Where in its tile a cell of the grid lies, beside the grid's row and column.
const Words kInTile = {" (tile %1, its row %2, column %3)", "（タイル %1 の %2 行 %3 列）"};
const Words kEncodingDo = {"use encoding 1 (floats in metres), which holds every value",
                           "すべての値が収まる符号化 1（単位 m の浮動小数）を使ってください"};
const Words kExists = {"error 64: the output file %1 exists already; velmora never overwrites a file",
                       "エラー 64: 出力ファイル %1 がすでにあります。velmora はファイルを上書きしません"};
const Words kExistsDo = {"remove or move it, then run again",
                         "そのファイルを消すか移してから、もう一度実行してください"};
const Words kDiskFull = {"error 67: the disk is full (or the quota used up) while writing %1",
                         "エラー 67: %1 を書いている途中でディスクがいっぱいになりました（または容量制限）"};
const Words kDiskFullDo = {"make room on the disk and run again",
                           "ディスクに空きを作ってから、もう一度実行してください"};
const Words kDenied = {"error 75: access to %1 was denied", "エラー 75: %1 へのアクセスが拒否されました"};
const Words kDeniedTileDo = {
    "make the tile readable; a folder named like a tile (*.xml) counts as one",
    "タイルを読めるようにしてください（*.xml に合う名前のフォルダーもタイルとして数えられます）"};
const Words kDeniedOutputDo = {"run velmora in a folder you may write in",
                               "書き込みのできるフォルダーで実行してください"};
const Words kOtherInTile = {"error %1 at statement %2, while reading tile %3",
                            "エラー %1（%2 行）: タイル %3 を読んでいる途中です"};
const Words kOtherInOutput = {"error %1 at statement %2, while writing %3",
                              "エラー %1（%2 行）: %3 を書いている途中です"};
const Words kOther = {"error %1 at statement %2", "エラー %1（%2 行）"};
// The Japanese text names the full size before the size reached, so %3 stands ahead of %2 there;
// the arguments keep one order for both.
const Words kPartial = {"%1 was left incomplete: %2 of %3 bytes; remove it before the next run",
                        "%1 は途中までです（%3 バイトのうち %2 バイト）。次の実行の前に消してください"};
const Words kPartialHeader = {"%1 was left incomplete: %2 bytes; remove it before the next run",
                              "%1 は途中までです（%2 バイト）。次の実行の前に消してください"};
const Words kInterruptedIn = {"interrupted while writing %1", "%1 を書いている途中で中断しました"};
const Words kClosedIn = {"ended by %1 while writing %2", "%2 を書いている途中で %1 により終了しました"};
const Words kNoLibrary = {"the message library %1 could not be loaded, so the report has no message text",
                          "メッセージライブラリー %1 を読み込めなかったので、報告にメッセージがありません"};
const Words kNoLibraryFolder = {
    "no hive names the message library's folder (the value TESSEL of the ENV key), so the report has no message text",
    "メッセージライブラリーのフォルダー（ENV キーの値 TESSEL）がハイブにないので、報告にメッセージがありません"};
const Words kLibraryDo = {"set it up with %1 --messages %2 (scripts/run.sh and the package do this)",
                          "%1 --messages %2 で設定してください（scripts/run.sh とパッケージはこれを行います）"};
// The folder to give, when none was found beside the program.
const Words kSomeFolder = {"FOLDER", "フォルダー"};
const Words kNoValues = {"warning: tile %1 gave no elevation value; its cells stay -9999",
                         "警告: タイル %1 から標高の値が一つも読めませんでした。そのセルは -9999 のままです"};
const Words kNoValuesDo = {"tiles in today's published layout need velmora-prepare before velmora reads them",
                           "現在の公開形式のタイルは、velmora-prepare で準備してから読ませてください"};
const Words kMeshes = {
    "warning: the folder holds tiles of %1 meshes (%2); the output is named and placed after the last: %3",
    "警告: フォルダーに %1 区画のメッシュのタイルがあります（%2）。出力は最後のものの名前と位置になります: %3"};
const Words kNotDigits = {
    "warning: tile %1: the mesh places of its name (characters 8-11, 13-14, 16-17) are not all digits, so it is placed "
    "and named by whatever they read as",
    "警告: タイル %1 の名前のメッシュコードの位置（8〜11、13〜14、16〜17 "
    "文字目）が数字だけではありません。配置と出力名が正しくない場合があります"};
const Words kNoAnswer = {"no conversion: the answer was not 1, 2 or 3 (a full-width digit is not read)",
                         "変換していません: 答えが 1、2、3 のどれでもありませんでした（全角の数字は読めません）"};
const Words kIgnored = {"arguments ignored (velmora takes none; see velmora --help): %1",
                        "引数は使いません（velmora は引数を取りません。velmora --help を参照）: %1"};

// The words with %1, %2, ... filled in, without the line's start and end.
std::string Filled(const Words& words, bool japanese, std::initializer_list<std::string> args) {
  const std::string_view text = japanese ? words.ja : words.en;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A place's digit becomes an index from 0: %2 gives 1. A character below '1' gives a negative
    // difference, which turns into a huge size_t and fails the test below, as does a number beyond
    // the arguments; the percent sign is then copied as it stands. Only one digit is read, so %10
    // would be %1 and a 0.
    size_t k = (text[i] == '%' && i + 1 < text.size()) ? static_cast<size_t>(text[i + 1] - '1') : args.size();
    if (k < args.size()) {
      out += args.begin()[k];
      // Steps over the digit. The inserted text is not scanned again, so a file name holding "%2"
      // comes out unchanged.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Fill(const Words& words, bool japanese, std::initializer_list<std::string> args) {
  return "velmora: " + Filled(words, japanese, args) + "\n";
}

std::string Number(uint64_t n) { return std::to_string(n); }

// The shortest decimal that reads back as the same single.
std::string Decimal(float value) {
  // The shortest form of a single needs at most about 15 characters, as in -1.1754944e-38, so 32
  // bytes are enough and r.ec is not looked at. 3276.8f shows as 3276.8, not as its longer exact
  // value.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// For display only. Names stay in their CP932 bytes in the notes, and files are looked up by those
// bytes, so the result must not be passed to fileSize or fileHead.
std::string Shown(const std::string& cp932) { return Cp932ToUtf8(cp932); }

// The bytes of a text of the run (an empty one may have no bytes at all).
std::string Bytes(const TextValue& v) {
  return v.length ? std::string(reinterpret_cast<const char*>(v.bytes), v.length) : std::string();
}

// Both ends belong to the range.
bool Within(uint16_t line, uint16_t first, uint16_t last) { return line >= first && line <= last; }

// Gathers the lines of one diagnosis in the order they are said. It holds references to Diagnose's
// arguments and so must not outlive that call; Diagnose fills the members by position, so their
// order matters.
struct Lines {
  const RunState& run;
  const RunEnding& ending;
  const DiagnosisWorld& world;
  bool japanese;
  std::vector<std::string> out;

  void Say(const Words& words, std::initializer_list<std::string> args = {}) {
    out.push_back(Fill(words, japanese, args));
  }

  // The tile at index I, as the run listed it.
  const TileNote* CurrentTile() const {
    const size_t index = static_cast<size_t>(run.I);
    return index >= 1 && index <= run.Notes.tiles.size() ? &run.Notes.tiles[index - 1] : nullptr;
  }
  // "?" stands in when no note exists for the index, so the message can still be given.
  std::string TileShown() const {
    const TileNote* t = CurrentTile();
    return t ? Shown(t->name) : std::string("?");
  }
  // The outputs are named after the last tile read; these are the names'
  // bytes, as the files bear them.
  std::string Output(const char* suffix) const {
    // Goes back to the last tile whose reading ended, since the mesh parts are noted only then.
    // First level 5339 and second level 45 give 533945 before the suffix.
    for (auto t = run.Notes.tiles.rbegin(); t != run.Notes.tiles.rend(); ++t)
      if (t->read) return t->firstLevel + t->secondLevel + suffix;
    // With no tile read the name is just the suffix.
    return suffix;
  }
  std::string Body() const { return Output(BodyFileSuffix); }
  std::string Header() const { return Output(HeaderFileSuffix); }

  // Error 15 in a tile is nearly always its LF line ends: the whole tile
  // is then one line. A tile whose head holds CR has lines; one of them is
  // too long.
  bool HasCr() const {
    const TileNote* t = CurrentTile();
    std::string head;
    // Without a note, a reader or a readable file the answer is false, so TileError then blames LF
    // line ends.
    if (!t || !world.fileHead || !world.fileHead(t->name, kHeadBytes, &head)) return false;
    return head.find('\r') != std::string::npos;
  }

  // Tells errors with the same number apart by the statement they came from. The particular cases
  // stand before the general ones, and a combination not listed falls to the last branch, which
  // gives number and statement without advice.
  void TileError() {
    const std::string tile = TileShown();
    const uint16_t n = ending.error, line = ending.line;
    // With tiles listed, error 55 has another cause and goes on to the general branch.
    if (n == ErBadFileName && run.TileCount == 0) {
      Say(kNoTile, {world.folder});
      if (world.zipArchives > 0)
        Say(world.zipArchives == 1 ? kZipDo : kZipsDo, {Number(world.zipArchives)});
      else
        Say(kNoTileDo);
    } else if (n == ErSubscriptOutOfRange && line == kTileStore) {
      // Offset plus place in the tile gives the grid's row and column. In the southernmost band
      // the offset is 9 * 150 = 1350, so a tile's row 151 is row 1501 of a grid of 1500.
      Say(kBeyondGrid, {tile, Number(static_cast<uint32_t>(run.RowOffset + run.TileRow)),
                        Number(static_cast<uint32_t>(run.ColumnOffset + run.TileColumn))});
      Say(kBeyondGridDo);
    } else if (n == ErTextTooLong && !HasCr()) {
      Say(kLfOnly, {tile});
      Say(kLfOnlyDo);
    } else if (n == ErTextTooLong) {
      // Reached only when the test above found a CR, so the tile does have lines and one of them
      // is too long.
      Say(kLongLine, {tile});
      Say(kLongLineDo);
    } else if (n == ErReadPastEnd && line == kTileStartLine) {
      Say(kMarkerLast, {tile});
      Say(kMarkerLastDo);
    } else if (n == ErInvalidArgument && line == kTileStartSplit) {
      Say(kStartNoTags, {tile});
      Say(kStartDo);
    } else if (n == ErInvalidArgument && line == kTileStartBlank) {
      Say(kStartNoBlank, {tile});
      Say(kStartDo);
    } else if (n == ErInvalidArgument && line == kTileValue) {
      Say(kUnclosed, {tile});
      Say(kUnclosedDo);
    } else if (n == ErOverflow && line == kTileValue) {
      Say(kTileOverflow, {tile});
      Say(kTileOverflowDo);
    } else if (n == ErAccessDenied) {
      Say(kDenied, {tile});
      Say(kDeniedTileDo);
    } else {
      Say(kOtherInTile, {Number(n), Number(line), tile});
    }
  }

  // The tile whose square holds grid cell (row, column), the last one read
  // there, and the cell's row and column in it; "" when no tile was read
  // there. Third-level rows count up from the south, the grid's from the
  // north.
  std::string InTile(int32_t row, int32_t column) const {
    // Checked before the division, so that the two digits made below stay within 0 to 9.
    if (row < 1 || row > GridRows || column < 1 || column > GridColumns) return "";
    const int32_t tileRow = (row - 1) / TileRows, tileColumn = (column - 1) / TileColumns;
    // Row 301, column 500: 300 / 150 = 2 and 499 / 225 = 2, so the square is "72".
    const std::string square{static_cast<char>('9' - tileRow), static_cast<char>('0' + tileColumn)};
    for (auto t = run.Notes.tiles.rbegin(); t != run.Notes.tiles.rend(); ++t) {
      if (!t->read || t->thirdLevel != square) continue;
      // Takes the square's start off again: row 301 - 300 = 1, column 500 - 450 = 50 in tile 72.
      return Filled(kInTile, japanese,
                    {Shown(t->name), Number(static_cast<uint32_t>(row - tileRow * TileRows)),
                     Number(static_cast<uint32_t>(column - tileColumn * TileColumns))});
    }
    return "";
  }

  // Serves body and header alike; name is already in UTF-8 and is used for display alone.
  void OutputError(const std::string& name) {
    const uint16_t n = ending.error, line = ending.line;
    if (n == ErOverflow && (line == kTenthsLine || line == kMetresLine)) {
      Say(line == kTenthsLine ? kEncoding2 : kEncoding3,
          {Decimal(run.Notes.rasterValue), Number(static_cast<uint16_t>(run.I)), Number(static_cast<uint16_t>(run.J)),
           InTile(run.I, run.J)});
      Say(kEncodingDo);
    } else if (n == ErFileExists) {
      Say(kExists, {name});
      Say(kExistsDo);
    } else if (n == ErDiskFull) {
      Say(kDiskFull, {name});
      Say(kDiskFullDo);
    } else if (n == ErAccessDenied) {
      Say(kDenied, {name});
      Say(kDeniedOutputDo);
    } else {
      Say(kOtherInOutput, {Number(n), Number(line), name});
    }
  }

  // A body or header the run began and did not finish. An interruption, or
  // a signal that closed the window, comes between statements.
  void PartialFile(bool interrupted) {
    const uint16_t line = ending.line;
    // An interruption comes between statements: the open of the statement
    // cited is done. An error at the open itself made no file.
    const uint16_t bodyFrom = interrupted ? kBodyOpen : kBodyOpen + 1;
    // An interruption that cites the close finds it done and the file complete, so the range stops
    // one short. An error that cites the close means the close itself failed, so that statement
    // counts.
    const uint16_t bodyTo = interrupted ? kBodyClose - 1 : kBodyClose;
    const uint16_t headerFrom = interrupted ? kHeaderOpen : kHeaderOpen + 1;
    const uint16_t headerTo = interrupted ? kHeaderClose - 1 : kHeaderClose;
    const bool body = Within(line, bodyFrom, bodyTo);
    // Outside the two ranges no output is half written, and nothing is said.
    if (!body && !Within(line, headerFrom, headerTo)) return;
    // Two forms of one name: the bytes to find the file by, and the text to show.
    const std::string file = body ? Body() : Header();
    const std::string name = Shown(file);
    // A closing signal is named ahead of a plain interruption. After an error neither line is
    // said, because the cause has been reported already.
    if (ending.closedBy != 0)
      Say(kClosedIn, {world.signalName ? world.signalName(ending.closedBy) : Number(ending.closedBy), name});
    else if (interrupted)
      Say(kInterruptedIn, {name});
    uint64_t size = 0;
    // No size means no such file to warn of, or no way to ask, so the advice to remove it is left
    // out.
    if (!world.fileSize || !world.fileSize(file, &size)) return;
    if (body) {
      // 1500 * 2250 = 3,375,000 cells: 13,500,000 bytes at 4 bytes a cell in encoding 1, 6,750,000
      // at 2 bytes in the others. The cell count fits 32 bits and is widened before the last
      // product.
      const uint64_t full =
          uint64_t{static_cast<uint32_t>(GridRows) * GridColumns} * EncodingCellBytes(EncodingOfCode(run.OutputMode));
      Say(kPartial, {name, Number(size), Number(full)});
    } else {
      Say(kPartialHeader, {name, Number(size)});
    }
  }

  // Goes by the stage of the statement cited: first the cause, then the file left behind, then why
  // the run's own report had no message text.
  void ErrorReport() {
    const uint16_t line = ending.line;
    // Only the overflow of the list has words of its own; another error in the list stage ends in
    // the general line below.
    if (Within(line, kListFirst, kListLast) && ending.error == ErSubscriptOutOfRange && line == kListAdd) {
      Say(kTooMany);
      Say(kTooManyDo);
    } else if (Within(line, kTileFirst, kTileLast)) {
      TileError();
    } else if (Within(line, kBodyOpen, kBodyClose)) {
      OutputError(Shown(Body()));
    } else if (Within(line, kHeaderOpen, kHeaderClose)) {
      OutputError(Shown(Header()));
    } else {
      Say(kOther, {Number(ending.error), Number(line)});
    }
    // Comes after the cause, so the reader learns why before being told to remove the file.
    PartialFile(false);
    if (!world.libraryLoads) {
      // A folder that is set but yields no library needs its path shown; with no folder set there
      // is no path to show.
      if (world.libraryFolderSet) {
        Say(kNoLibrary, {world.libraryPath});
      } else {
        Say(kNoLibraryFolder);
      }
      // When no library was found near the program, a placeholder word in the reader's language
      // takes the folder's place in the command.
      Say(kLibraryDo,
          {world.setupTool, world.libraryFolder.empty() ? Filled(kSomeFolder, japanese, {}) : world.libraryFolder});
    }
  }

  static bool Digits(const std::string& s, size_t length) {
    // The length must match exactly, so a name cut short fails even when what it has is all
    // digits.
    if (s.size() != length) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  }

  // Meant for a run that finished: a tile without values or with an odd name raises no error but
  // makes the output doubtful.
  void Warnings() {
    bool empty = false;
    for (const TileNote& t : run.Notes.tiles) {
      if (t.read && !t.gaveValues) {
        Say(kNoValues, {Shown(t.name)});
        empty = true;
      }
    }
    // The advice is the same for all such tiles, so it is said once, after the last of them.
    if (empty) Say(kNoValuesDo);

    std::vector<std::string> meshes;
    for (const TileNote& t : run.Notes.tiles) {
      if (!t.read) continue;
      std::string mesh = Shown(t.firstLevel + "-" + t.secondLevel);
      bool seen = false;
      // A plain search keeps the meshes in the order first met, and with at most 100 notes it
      // costs little.
      for (const std::string& m : meshes) seen = seen || m == mesh;
      if (!seen) meshes.push_back(mesh);
    }
    // One mesh is the normal case. With more, the file's name comes from the last tile read, so it
    // is shown beside the list.
    if (meshes.size() > 1) {
      std::string list;
      for (const std::string& m : meshes) list += (list.empty() ? "" : ", ") + m;
      Say(kMeshes, {Number(meshes.size()), list, Shown(Body())});
    }

    for (const TileNote& t : run.Notes.tiles) {
      // Tests the 4, 2 and 2 characters noted for the three levels; one warning is given for a
      // tile however many of them fail.
      if (t.read && !(Digits(t.firstLevel, kMeshLengths[0]) && Digits(t.secondLevel, kMeshLengths[1]) &&
                      Digits(t.thirdLevel, kMeshLengths[2])))
        Say(kNotDigits, {Shown(t.name)});
    }
  }
};

}  // namespace

void NoteTileBegin() {
  std::vector<TileNote>& tiles = Conversion.Notes.tiles;
  const size_t index = static_cast<size_t>(Conversion.I);
  if (index < 1 || index > kMaxTiles) return;
  if (tiles.size() < index) tiles.resize(index);
  const TextValue* name = TileName(Conversion.I);
  tiles[index - 1] = TileNote{};
  tiles[index - 1].name = Bytes(*name);
}

void NoteTileEnd() {
  const size_t index = static_cast<size_t>(Conversion.I);
  // Without a note from NoteTileBegin there is nothing to complete.
  if (index < 1 || index > Conversion.Notes.tiles.size()) return;
  TileNote& t = Conversion.Notes.tiles[index - 1];

  // Bytes makes copies, so the notes keep their mesh codes when the next tile changes these texts.
  t.firstLevel = Bytes(Conversion.FirstLevelMesh);
  t.secondLevel = Bytes(Conversion.SecondLevelMesh);
  t.thirdLevel = Bytes(Conversion.ThirdLevelMesh);
  // Output, InTile and Warnings pass over notes without this mark, so a tile whose reading broke
  // off neither names the output nor gets a warning.
  t.read = true;
  // Each value moves the place on by one and the place never comes back:
  // the pass gave no value when the place is still where the pass began.
  t.gaveValues = !(Conversion.TileRow == static_cast<int32_t>(Conversion.StartRow) + 1 &&
                   Conversion.TileColumn == Conversion.StartColumn);
}

// Belongs at the regular end of a conversion: Diagnose gives the warnings only when this mark is
// set.
void NoteRunEnd() { Conversion.Notes.finished = true; }

// Works from its arguments alone, reaching files and signal names through the functions in world,
// so it can be tried with made-up runs. An empty result means there is nothing to say.
std::vector<std::string> Diagnose(const RunState& run, const RunEnding& ending, const DiagnosisWorld& world,
                                  bool japanese) {
  Lines lines{run, ending, world, japanese, {}};
  // Said first, whatever the ending was.
  if (!run.Notes.ignoredArguments.empty()) {
    std::string list;
    for (const std::string& a : run.Notes.ignoredArguments) list += (list.empty() ? "" : " ") + a;
    lines.Say(kIgnored, {list});
  }
  // Exit status 130 outranks an error number: such a run is described as interrupted even when an
  // error is on record.
  if (ending.error != 0 && ending.exitStatus != kInterrupted) {
    lines.ErrorReport();
  } else if (ending.exitStatus == kInterrupted || ending.closedBy != 0) {
    lines.PartialFile(true);
  } else if (run.Notes.finished) {
    // Reached only without an error, an interruption or a closing signal, so warnings never mix
    // with those reports.
    lines.Warnings();
  } else if (EncodingOfCode(run.OutputMode) == Encoding::kUnknown) {
    // The dialogue's answer ends the run at once, as it should, but says
    // nothing of why.
    lines.Say(kNoAnswer);
  }
  return lines.out;
}

// Fills in what Diagnose needs from the runtime and the system, then writes the result. It must
// come after the run has ended, since it reads the ending and the notes as they stand.
void DiagnoseRun() {
  const RtEnding end = RtRunEnding();
  // An error is placed by the statement it arose in, any other ending by the statement the run had
  // reached.
  RunEnding ending{end.error, end.error != 0 ? end.errorLine : end.currentLine, end.exitStatus, end.closedBy};
  // PartialFile judges an interruption by the statement reached, so an older error's line must not
  // stand here.
  if (ending.exitStatus == kInterrupted) ending.line = end.currentLine;
  // The members are given by position. The library counts as loadable until tried, and it is tried
  // only for an error.
  DiagnosisWorld world{NoticeCurrentFolder(), NoticeFileSize, NoticeFileHead, true, false, {}, NoticeSignalName};
  if (ending.error != 0 && ending.exitStatus != kInterrupted) {
    char message[256];
    // Asking for this error's own text is the test of the library; the text itself is not used.
    world.libraryLoads = RtMessageText(ending.error, message, sizeof message);
    std::string folder, file;
    world.libraryFolderSet = RtMessageLibraryPlace(&folder, &file);
    world.libraryPath = folder + file;
    // Installed, the setup tool is not on the path but in the package's
    // own folder; in the build tree it is beside the converter.
    const std::string here = NoticeProgramFolder();
    // The parent of the program's folder: /usr/bin gives /usr, so the first place tried is
    // /usr/lib/velmora/velmora-setup. Without a slash the prefix is empty.
    const std::string prefix = here.substr(0, here.rfind('/') == std::string::npos ? 0 : here.rfind('/'));
    for (const std::string& tool : {prefix + "/lib/velmora/velmora-setup", here + "/velmora-setup"}) {
      // With the program's folder unknown, the paths would begin at the root, such as
      // /lib/velmora/velmora-setup, and might name an unrelated file, so none is tried.
      if (!here.empty() && NoticeIsProgram(tool)) {
        world.setupTool = tool;
        break;
      }
    }
    // The library itself: the package's folder, or lib/ of the build tree.
    for (const std::string& lib : {prefix + "/lib/velmora/", prefix + "/lib/"}) {
      uint64_t size;
      // Only whether the file is there matters; size is not used. An empty file name would ask
      // about the folder instead of a library in it.
      if (!here.empty() && !file.empty() && NoticeFileSize(lib + file, &size)) {
        world.libraryFolder = lib;
        break;
      }
    }
  }
  // Counted after each run, though it is mentioned only when the folder holds no tile.
  world.zipArchives = NoticeCountNamed(".zip");
  std::string text;
  // Each line already ends with a line break, so they are joined as they are and written in one
  // call.
  for (const std::string& line : Diagnose(Conversion, ending, world, NoticeJapanese())) text += line;
  if (!text.empty()) NoticeWrite(2, text);
}
