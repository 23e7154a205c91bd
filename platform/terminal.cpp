/*
 * Shows an 80 x 24 screen of code page 932 bytes through ncurses and turns terminal input into
 * console events. TerminalShow redraws the dirty rows in an off-screen pad, and Present copies the
 * visible part to the terminal. Input goes from a poll to ReadKey, which maps key codes and
 * characters; the draining flag keeps later calls reading until the library has nothing left. The
 * state is the TerminalFace inside ConsoleIo. While the face is not open the calls do nothing,
 * except that TerminalWait reports a closed window.
 */
#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/os.h"
#include "platform/program.h"
#include "platform/rescue.h"

namespace {

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
// Between statements the terminal is looked at no oftener than this.
constexpr long kLookNanoseconds = 10'000'000;
constexpr int kWaitMilliseconds = 200;
constexpr short kWhiteOnBlack = 1;
constexpr mmask_t kDoubleClicks = BUTTON1_DOUBLE_CLICKED | BUTTON2_DOUBLE_CLICKED | BUTTON3_DOUBLE_CLICKED;

TerminalFace& Face() { return ConsoleIo.terminal; }
WINDOW* Pad() { return Face().pad; }

// tigetstr gives null for a string the terminal lacks and -1 for a name that is no string
// capability; neither may be used as text.
bool Capable(const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1); }

// Sequences that terminals send for editing keys whatever their description
// says, so that a key never arrives as its bytes.
struct ExtraKey {
  const char* sequence;
  int code;
};
const ExtraKey kExtraKeys[] = {
    {"\033[1;2H", KEY_SHOME}, {"\033[H", KEY_HOME},  {"\033OH", KEY_HOME}, {"\033[1~", KEY_HOME},
    {"\033[7~", KEY_HOME},    {"\033[F", KEY_END},   {"\033OF", KEY_END},  {"\033[4~", KEY_END},
    {"\033[8~", KEY_END},     {"\033[2~", KEY_IC},   {"\033[3~", KEY_DC},  {"\033[5~", KEY_PPAGE},
    {"\033[6~", KEY_NPAGE},   {"\033[A", KEY_UP},    {"\033[B", KEY_DOWN}, {"\033[C", KEY_RIGHT},
    {"\033[D", KEY_LEFT},     {"\033OA", KEY_UP},    {"\033OB", KEY_DOWN}, {"\033OC", KEY_RIGHT},
    {"\033OD", KEY_LEFT},     {"\033OM", KEY_ENTER},
};

// True only when exactly one wchar_t came out; the caller must not rely on out otherwise.
bool ToWide(const uint8_t* p, size_t n, wchar_t* out) {
  size_t produced;
  return ConvertUnit(Face().toWide, p, n, out, sizeof *out, &produced) == UnitDone && produced == sizeof *out;
}

void Put(int row, int column, wchar_t wc) {
  wchar_t text[2] = {wc, 0};
  cchar_t cell;
  setcchar(&cell, text, A_NORMAL, Face().colour ? kWhiteOnBlack : 0, nullptr);
  mvwadd_wch(Pad(), row, column, &cell);
}

// One row of bytes as glyphs: a double-byte character always fills its two
// columns, whatever width the terminal gives its glyph.
void DrawRow(int row) {
  const uint8_t* cells = Face().cells + row * 80;
  int c = 0;
  while (c < 80) {
    uint8_t b = cells[c];
    // A lead byte in column 79 has no room for its second half, so it goes to the single-byte case
    // below and shows as '?'.
    if (IsCp932Lead(b) && c + 1 < 80) {
      wchar_t wc;
      int width = ToWide(cells + c, 2, &wc) ? wcwidth(wc) : -1;
      if (width == 2) {
        Put(row, c, wc);
      } else if (width == 1) {
        // The blank fills the second column of a glyph that is one column wide, so that the rest
        // of the row keeps its place.
        Put(row, c, wc);
        Put(row, c + 1, L' ');
      } else {
        Put(row, c, L'?');
        Put(row, c + 1, L'?');
      }
      c += 2;
      continue;
    }
    // Control bytes and 0x7F keep this blank. A byte from 0x80 up must convert to a glyph one
    // column wide, or it becomes '?'.
    wchar_t wc = L' ';
    if (b >= 0x20 && b < 0x7F) {
      wc = b;
    } else if (b >= 0x80 && (!ToWide(cells + c, 1, &wc) || wcwidth(wc) != 1)) {
      wc = L'?';
    }
    Put(row, c, wc);
    ++c;
  }
}

// The pad onto the terminal: all of it, or the part around the cursor when
// the terminal is smaller than 80 x 24.
void Present() {
  TerminalFace& t = Face();
  int high = std::min(LINES, 24);
  int wide = std::min(COLS, 80);
  if (high <= 0 || wide <= 0) return;
  // The view moves only as far as the cursor needs: with high 10, top 0 and the cursor in row 15,
  // top becomes 6 and rows 6 to 15 show. The clamp matters when the terminal grows: at 20 rows a
  // top of 14 falls back to 4.
  if (t.row < t.top) t.top = t.row;
  if (t.row >= t.top + high) t.top = t.row - high + 1;
  t.top = std::clamp(t.top, 0, 24 - high);
  if (t.column < t.left) t.left = t.column;
  if (t.column >= t.left + wide) t.left = t.column - wide + 1;
  t.left = std::clamp(t.left, 0, 80 - wide);
  // Drawing has moved the pad's cursor, and prefresh places the terminal's cursor by it.
  wmove(t.pad, t.row, t.column);
  prefresh(t.pad, t.top, t.left, 0, 0, high - 1, wide - 1);
}

void WriteOut(const std::string& text) { ProgramWriteAll(STDOUT_FILENO, text.data(), text.size()); }

void SetTitle(const char* title) {
  std::string name;
  for (const char* p = title; *p; ++p) {
    // A control byte such as BEL would end the title sequence early. Second bytes of code page 932
    // start at 0x40, so no character is split.
    if (static_cast<unsigned char>(*p) >= 0x20) name.push_back(*p);
  }
  name = Cp932ToOutput(name);
  char* tsl = tigetstr(const_cast<char*>("tsl"));
  char* fsl = tigetstr(const_cast<char*>("fsl"));
  std::string text;
  if (Capable(tsl) && Capable(fsl)) {
    text = tsl + name + fsl;
  } else {
    const char* term = Os.getenv("TERM");
    static const char* const kTitled[] = {"xterm", "rxvt",    "tmux", "screen",  "alacritty", "foot",
                                          "kitty", "wezterm", "vte",  "konsole", "gnome"};
    for (const char* kind : kTitled) {
      // The match is by prefix, so xterm-256color counts as xterm. With no match text stays empty
      // and nothing is written.
      if (term && std::strncmp(term, kind, std::strlen(kind)) == 0) text = "\033]2;" + name + "\007";
    }
  }
  // Straight to the terminal, ahead of whatever the library holds back.
  WriteOut(text);
}

void Char(ConsoleEvent* e, const uint8_t* bytes, size_t n) {
  e->kind = CeChar;
  e->length = static_cast<uint8_t>(n);
  std::memcpy(e->bytes, bytes, n);
}

bool Key(ConsoleEvent* e, ConsoleKey key) {
  e->kind = CeKey;
  e->key = key;
  return true;
}

bool MapKey(int code, ConsoleEvent* e) {
  switch (code) {
    case KEY_ENTER:
      return Key(e, CkEnter);
    case KEY_BACKSPACE:
      return Key(e, CkBackspace);
    case KEY_DC:
      return Key(e, CkDelete);
    case KEY_IC:
      return Key(e, CkInsert);
    case KEY_HOME:
    case KEY_A1:
    case KEY_FIND:
      return Key(e, CkHome);
    case KEY_SHOME:
      return Key(e, CkShiftHome);
    case KEY_CLEAR:
      return Key(e, CkClear);
    case KEY_END:
    case KEY_C1:
    case KEY_SELECT:
      return Key(e, CkEnd);
    case KEY_LEFT:
      return Key(e, CkLeft);
    case KEY_RIGHT:
      return Key(e, CkRight);
    case KEY_UP:
      return Key(e, CkUp);
    case KEY_DOWN:
      return Key(e, CkDown);
    case KEY_PPAGE:
    case KEY_A3:
      return Key(e, CkPageUp);
    case KEY_NPAGE:
    case KEY_C3:
      return Key(e, CkPageDown);
    case KEY_RESIZE:
      // The resize is handled on the spot; false sends ReadKey on to the next key.
      TerminalResize();
      return false;
    case KEY_MOUSE: {
      MEVENT m;
      if (getmouse(&m) == OK && (m.bstate & kDoubleClicks)) {
        e->kind = CeDoubleClick;
        return true;
      }
      return false;
    }
    default:
      return false;  // function keys and the rest put nothing
  }
}

bool MapChar(wint_t wc, ConsoleEvent* e) {
  if (wc == L'\r' || wc == L'\n') return Key(e, CkEnter);
  if (wc == 0x7F) return Key(e, CkBackspace);
  uint8_t out[2];
  // In raw mode Ctrl-C arrives here as the byte 3 and not as a signal, and it is passed on like
  // any other character.
  if (wc < 0x80) {
    out[0] = static_cast<uint8_t>(wc);
    Char(e, out, 1);
    return true;
  }
  wchar_t w = static_cast<wchar_t>(wc);
  size_t produced;
  if (ConvertUnit(Face().fromWide, &w, sizeof w, out, sizeof out, &produced) != UnitDone || produced == 0) {
    ConsoleIoBeep();  // code page 932 cannot hold it
    return false;
  }
  Char(e, out, produced);
  return true;
}

// Reads keys until one makes an event. False when none is left.
bool ReadKey(ConsoleEvent* e) {
  for (;;) {
    wint_t wc;
    int r = wget_wch(Pad(), &wc);
    // The pad is set to nodelay, so ERR means that nothing is left to read. Clearing draining
    // makes the next call poll the descriptor again.
    if (r == ERR) {
      Face().draining = false;
      return false;
    }
    // A key code and a character can have the same number; only the result of wget_wch tells them
    // apart.
    if (r == KEY_CODE_YES ? MapKey(static_cast<int>(wc), e) : MapChar(wc, e)) return true;
  }
}

bool Gone(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// What leaves the full screen, for the crash handler: the modes the library
// set are undone in the reverse order, the alternate screen last.
void PrepareRescue(bool mouse) {
  char* mouseMode = tigetstr(const_cast<char*>("XM"));
  if (mouse && Capable(mouseMode)) {
    RescueAddLeaving(tiparm(mouseMode, 0));
  } else if (mouse) {
    RescueAddLeaving("\033[?1000l");
  }
  // The strings are looked up now because tigetstr must not be called in a signal handler.
  for (const char* name : {"rmkx", "sgr0", "cnorm", "rmcup"}) {
    char* s = tigetstr(const_cast<char*>(name));
    if (Capable(s)) RescueAddLeaving(s);
  }
}

void LeaveAtExit() {
  // Covers an exit that did not go through TerminalClose. After a close open is false, so endwin
  // is not called again.
  if (Face().open) endwin();
}

}  // namespace

bool TerminalOpen(const char* title) {
  TerminalFace& t = Face();
  t = TerminalFace{};
  t.toWide = Os.iconv_open("WCHAR_T", "CP932");
  t.fromWide = Os.iconv_open("CP932", "WCHAR_T");
  if (t.toWide == kNoIconv || t.fromWide == kNoIconv) {
    if (t.toWide != kNoIconv) Os.iconv_close(t.toWide);
    if (t.fromWide != kNoIconv) Os.iconv_close(t.fromWide);
    return false;
  }
  UseOutputCharsetLocale();
  // This has to come before newterm and raw, which change the very settings being saved.
  RescueSaveSettings(STDIN_FILENO);
  t.term = newterm(nullptr, stdout, stdin);
  if (t.term == nullptr) {
    RescueForget();
    Os.iconv_close(t.toWide);
    Os.iconv_close(t.fromWide);
    return false;
  }
  set_term(t.term);
  t.open = true;
  // An atexit entry cannot be taken back, so opening the terminal a second time must not add
  // another.
  static bool hooked = false;
  if (!hooked) std::atexit(LeaveAtExit);
  hooked = true;
  raw();
  noecho();
  nonl();
  // After an ESC the library waits 25 milliseconds for the rest of a key sequence before it hands
  // over the ESC alone.
  set_escdelay(25);
  t.pad = newpad(24, 80);
  keypad(t.pad, TRUE);
  nodelay(t.pad, TRUE);
  meta(t.pad, TRUE);
  intrflush(t.pad, FALSE);
  for (const ExtraKey& k : kExtraKeys) {
    // key_defined gives 0 only for an unbound sequence. One that the terminal's description binds,
    // or that begins a longer bound one, is left alone.
    if (key_defined(k.sequence) == 0) define_key(k.sequence, k.code);
  }
  if (has_colors()) {
    start_color();
    // Colour 15, bright white, exists only with 16 colours or more; with 8 the ordinary white is
    // used.
    init_pair(kWhiteOnBlack, COLORS >= 16 ? 15 : COLOR_WHITE, COLOR_BLACK);
    t.colour = true;
    wbkgd(stdscr, COLOR_PAIR(kWhiteOnBlack) | ' ');
    wbkgd(t.pad, COLOR_PAIR(kWhiteOnBlack) | ' ');
  }
  const bool mouse = mousemask(kDoubleClicks, nullptr) != 0;
  curs_set(0);
  PrepareRescue(mouse);
  SetTitle(title);
  werase(stdscr);
  wnoutrefresh(stdscr);
  doupdate();
  return true;
}

void TerminalShow(const ScreenView& view) {
  TerminalFace& t = Face();
  if (!t.open) return;
  // DrawRow reads the cells through the face, so they are set before the loop. TerminalResize and
  // TerminalCaret test the pointer to learn whether anything has been shown yet.
  t.cells = view.cells;
  t.row = view.row;
  t.column = view.column;
  for (int r = 0; r < 24; ++r) {
    // Bit r stands for row r: a dirty value of 5 redraws rows 0 and 2.
    if (view.dirty & (1u << r)) DrawRow(r);
  }
  Present();
}

bool TerminalPoll(ConsoleEvent* e) {
  TerminalFace& t = Face();
  if (!t.open) return false;
  // While draining, the clock and the poll are skipped: the library may hold keys it has already
  // read, which poll can no longer see.
  if (!t.draining) {
    struct timespec now;
    Os.clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - t.lastLook.tv_sec) * 1'000'000'000L + (now.tv_nsec - t.lastLook.tv_nsec);
    // A gap of 4 milliseconds since the last look ends the call here; one of exactly 10 goes on.
    if (elapsed >= 0 && elapsed < kLookNanoseconds) return false;
    t.lastLook = now;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (Os.poll(&in, 1, 0) <= 0) return false;
    // A hang-up counts as closed only when no input is waiting, so that keys typed before it are
    // read first.
    if (Gone(in.revents) && !(in.revents & POLLIN)) {
      e->kind = CeClosed;
      return true;
    }
    t.draining = true;
  }
  return ReadKey(e);
}

bool TerminalWait(ConsoleEvent* e) {
  TerminalFace& t = Face();
  if (!t.open) {
    e->kind = CeClosed;
    return true;
  }
  // Keys left from the last read go first. If none makes an event, ReadKey has cleared draining
  // and the wait below begins.
  if (t.draining && ReadKey(e)) return true;
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  int r = Os.poll(&in, 1, kWaitMilliseconds);
  if (r <= 0) return false;
  if (Gone(in.revents) && !(in.revents & POLLIN)) {
    e->kind = CeClosed;
    return true;
  }
  t.draining = true;
  return ReadKey(e);
}

void TerminalResize() {
  TerminalFace& t = Face();
  if (!t.open) return;
  // Leaving and coming back makes the library take the new size.
  endwin();
  werase(stdscr);
  wnoutrefresh(stdscr);
  doupdate();
  // Clearing stdscr wiped the pad's area on the terminal, but the pad's lines still count as
  // shown. Marking them changed makes prefresh send them again.
  touchwin(t.pad);
  if (t.cells) Present();
}

void TerminalBeep() {
  if (Face().open) beep();
}

void TerminalCaret(bool shown) {
  if (!Face().open) return;
  curs_set(shown ? 1 : 0);
  if (Face().cells) Present();
}

void TerminalClose(const ScreenView& view) {
  TerminalFace& t = Face();
  if (!t.open) return;
  // Asked while the screen still exists, since tigetstr reads the current terminal's description
  // and delscreen frees it.
  bool ownScreen = Capable(tigetstr(const_cast<char*>("smcup")));
  curs_set(1);
  endwin();
  // The saved settings are dropped only after endwin has restored the terminal; a crash before
  // that still needs them.
  RescueForget();
  t.open = false;
  delwin(t.pad);
  delscreen(t.term);
  t.pad = nullptr;
  t.term = nullptr;
  Os.iconv_close(t.toWide);
  Os.iconv_close(t.fromWide);
  if (!ownScreen) return;  // the drawn screen stays where it is
  // The terminal is back on its own screen: the last rows are printed there.
  int last = -1;
  // Finds the lowest row that holds a byte above 0x20. On an empty screen last stays -1 and no row
  // is printed.
  for (int r = 0; r < view.rows; ++r) {
    for (int c = 0; c < view.columns; ++c) {
      if (view.cells[r * view.columns + c] > 0x20) last = r;
    }
  }
  std::string out;
  for (int r = 0; r <= last; ++r) {
    std::string row(reinterpret_cast<const char*>(view.cells + r * view.columns), view.columns);
    // Neither kind of byte occurs as the second half of a code page 932 character, so replacing
    // them one at a time splits none.
    for (char& ch : row) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
    // For a blank row find_last_not_of gives npos, and npos + 1 is 0: the whole row is erased and
    // an empty line is printed.
    row.erase(row.find_last_not_of(' ') + 1);
    out += Cp932ToOutput(row);
    out += '\n';
  }
  WriteOut(out);
}
