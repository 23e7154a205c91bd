/*
 * Sorts the command line into run, help, version or unknown option, and gives the answer for the
 * last three. AnswerArguments is the way in: it has ReadArguments classify the words, picks the
 * English or Japanese text by NoticeJapanese, and sends it to descriptor 1 or 2 through
 * NoticeWrite. Its result tells the caller whether to stop, with the exit status in *status, or to
 * go on to the run with the operands in *ignored.
 */
#include "conversion/arguments.h"

#include <iterator>
#include <string_view>

#include "platform/notice.h"
#include "platform/options.h"

namespace {

// A raw string, so the \n in the printf example reaches the reader as a backslash and an n. The
// text starts right behind the parenthesis and ends with a line break, so callers add neither.
const char kUsageEnglish[] = R"(Usage: velmora [--help | --version]

Converts the 5 m elevation tiles in the current folder (every *.xml, at most
100, lines ended by CR LF) into one raster of their second-level mesh, 1500 x
2250 cells, in the ESRI BIL layout: <first><second>_H.bil (the body) and
<first><second>_H.hdr (the header), written into the current folder. An
existing output is never overwritten. Cells that no tile covers hold -9999.

It asks once for the encoding of the result:
  1  32-bit floats in metres (any value)
  2  16-bit integers in units of 10 cm (-3276.85 m up to below 3276.75 m)
  3  16-bit integers in metres (-32768.5 m up to below 32767.5 m)
Any other answer ends the run at once. Behind a pipe: printf '2\n' | velmora

Settings (the message library's folder) come from the machine hive,
orvalis/system.reg under the first folder of ${XDG_CONFIG_DIRS:-/etc/xdg}, or
the user hive ${XDG_CONFIG_HOME:-~/.config}/orvalis/user.reg, which also keeps
the record of the last error. After the run, notes on what went wrong or looks
wrong go to standard error.

Exit status: 0 the run ended (also after an answer other than 1 to 3, or at
the end of the input); 1 an error was reported, or the start failed;
130 interrupted (Ctrl+C); 129 or 143 SIGHUP or SIGTERM while an output was
written.

Tools beside it:
  velmora-prepare  turns tiles as published today into tiles velmora reads
  velmora-batch    runs velmora in many folders of tiles, several at once
  velmora-vrt      writes a VRT beside the output, so that GDAL and QGIS read
                   it with its cell type, no-data value and coordinate system

  -h, --help     show this and exit
      --version  show the version and exit

See velmora(1).
)";

// Holds the same options, limits and exit statuses as the English text; a change to one has to be
// made in both.
const char kUsageJapanese[] = R"(使い方: velmora [--help | --version]

カレントフォルダーの 5 m 標高タイル（すべての *.xml、100 枚まで、改行は CR LF）を、
その二次メッシュ 1 区画分のラスター 1 枚（1500 × 2250 セル）にまとめ、ESRI BIL 形式で
<一次><二次>_H.bil（本体）と <一次><二次>_H.hdr（ヘッダー）としてカレントフォルダーに
書きます。出力がすでにあれば上書きしません。どのタイルも覆わないセルは -9999 です。

出力の符号化を一度だけ尋ねます:
  1  32 ビット浮動小数、単位 m（すべての値）
  2  16 ビット整数、10 cm 単位（-3276.85 m 以上 3276.75 m 未満）
  3  16 ビット整数、1 m 単位（-32768.5 m 以上 32767.5 m 未満）
それ以外の答えでは、すぐに終わります。パイプから: printf '2\n' | velmora

設定（メッセージライブラリーのフォルダー）はマシンハイブ（${XDG_CONFIG_DIRS:-/etc/xdg}
の最初のフォルダーの下の orvalis/system.reg）かユーザーハイブ
（${XDG_CONFIG_HOME:-~/.config}/orvalis/user.reg）から読みます。ユーザーハイブには最後の
エラーの記録も残ります。実行の後、問題や気になる点の説明を標準エラー出力に書きます。

終了コード: 0 実行が終わった（1〜3 以外の答え、入力の終わりも）、1 エラーの報告、
起動の失敗、130 中断（Ctrl+C）、129 か 143 出力を書いている途中の SIGHUP か SIGTERM。

一緒に使う道具:
  velmora-prepare  現在公開されている形式のタイルを velmora が読める形にする
  velmora-batch    多くのタイルのフォルダーで velmora を並べて実行する
  velmora-vrt      出力の隣に VRT を書き、GDAL や QGIS がセルの型、無データ値、
                   座標系つきで読めるようにする

  -h, --help     これを表示して終わる
      --version  版を表示して終わる

velmora(1) も参照してください。
)";

}  // namespace

// *ignored is written only for ArgRun; on the other answers the operands are dropped.
ArgumentAnswer ReadArguments(int argc, const char* const* argv, std::vector<std::string>* ignored, std::string* bad) {
  const OptionName names[] = {{"help", 'h'}, {"version", 0}};
  // Parallel to names: the positions in seen index this array too, so a new option needs an entry
  // at the same place in both.
  const ArgumentAnswer answers[] = {ArgHelp, ArgVersion};
  std::vector<size_t> seen;
  std::vector<std::string> operands;
  // A failed read is answered before seen is looked at, so a --help already collected does not
  // count.
  if (!OptionsRead(argc, argv, names, std::size(names), &seen, &operands, bad)) return ArgUnknown;
  // With --version --help, seen begins with 1 and the answer is ArgVersion.
  if (!seen.empty()) return answers[seen.front()];
  *ignored = operands;
  return ArgRun;
}

std::string UsageText(bool japanese) { return japanese ? kUsageJapanese : kUsageEnglish; }

std::string VersionText() { return std::string("velmora ") + VELMORA_VERSION + "\n"; }

// True means the answer is written and the caller should exit with *status; false means run.
bool AnswerArguments(int argc, const char* const* argv, std::vector<std::string>* ignored, int* status) {
  std::string bad;
  *status = 0;
  switch (ReadArguments(argc, argv, ignored, &bad)) {
    case ArgHelp:
      NoticeWrite(1, UsageText(NoticeJapanese()));
      return true;
    case ArgVersion:
      NoticeWrite(1, VersionText());
      return true;
    case ArgUnknown: {
      const bool japanese = NoticeJapanese();
      // The offending word comes first and a blank line sets it off from the long usage.
      NoticeWrite(2, std::string(japanese ? "velmora: 知らないオプションです: " : "velmora: unknown option: ") + bad +
                         "\n\n" + UsageText(japanese));
      *status = kUsageStatus;
      return true;
    }
    case ArgRun:
      return false;
  }
  // Reached only by a value outside the enumeration, which is then treated as a run.
  return false;
}
