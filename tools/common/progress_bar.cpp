#include "tools/common/progress_bar.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace bar {
namespace {

constexpr int kWidest = 30, kNarrowest = 10;
// A terminal whose size nobody set says 0 columns: its width is not
// known, and the line is not cut.
constexpr int kUnknownColumns = 1 << 16;

std::string Joined(const std::vector<Piece>& pieces, int dropAbove) {
  std::string s;
  for (const Piece& p : pieces)
    if (p.drop <= dropAbove) s += p.text;
  return s;
}

// Columns a text takes: the words may be Japanese and a path anything, and
// each UTF-8 sequence is counted as one column (the wide ones as two).
int Columns(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xE3 && c <= 0xED ? 2 : 1;  // CJK and kana lead bytes
  }
  return n;
}

}  // namespace

int TerminalColumns(int fd) {
  winsize w{};
  if (::ioctl(fd, TIOCGWINSZ, &w) != 0 || w.ws_col == 0) return kUnknownColumns;
  return w.ws_col;
}

std::string Fitted(double fraction, const std::vector<Piece>& pieces, int columns) {
  const int room = std::max(columns - 1, 1);
  int most = 0;
  for (const Piece& p : pieces) most = std::max(most, p.drop);
  fraction = std::clamp(fraction, 0.0, 1.0);
  auto withBar = [&](int width, const std::string& words) {
    const int filled = static_cast<int>(width * fraction);
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " + words;
  };
  for (int dropAbove = most; dropAbove >= 0; --dropAbove) {
    const std::string words = Joined(pieces, dropAbove);
    const int free = room - Columns(words) - 3;  // the brackets and the blank
    if (free >= kNarrowest) return "\r\x1b[K" + withBar(std::min(free, kWidest), words);
  }
  // Not even the narrowest bar beside the pieces that stay: those alone,
  // cut to the room.
  std::string words = Joined(pieces, 0);
  while (!words.empty() && Columns(words) > room) words.pop_back();
  while (!words.empty() && (static_cast<unsigned char>(words.back()) & 0xC0) == 0x80) words.pop_back();
  if (!words.empty() && static_cast<unsigned char>(words.back()) >= 0xC0) words.pop_back();
  return "\r\x1b[K" + words;
}

}  // namespace bar
