// The one-line editor of console input.
#include <cstring>

#include "platform/codepage.h"
#include "platform/consoleio.h"
#include "runtime/console.h"
#include "runtime/frame.h"
#include "runtime/rt.h"
#include "runtime/state.h"

namespace {

constexpr int kCells = kScreenRows * kScreenColumns;
const uint8_t kLineEnd[] = {0x0D, 0x0A};

TextScreen& Screen() { return Runtime.console.screen; }

// Bytes of the character that starts at i.
int UnitAt(const LineEditor* ed, int i) { return (i + 1 < ed->length && IsCp932Lead(ed->line[i])) ? 2 : 1; }

int UnitBefore(const LineEditor* ed, int i) {
  int at = 0;
  int unit = 0;
  while (at < i) {
    unit = UnitAt(ed, at);
    at += unit;
  }
  return unit;
}

// Where byte i of the input stands on the screen: the write rule, replayed.
void Locate(const LineEditor* ed, int i, int* column, int* row) {
  int c = ed->startColumn;
  int r = ed->startRow;
  for (int at = 0; at < i;) {
    int unit = UnitAt(ed, at);
    if (unit == 2 && c == kScreenColumns - 1) {
      c = 0;
      ++r;
    }
    c += unit;
    if (c >= kScreenColumns) {
      c -= kScreenColumns;
      ++r;
    }
    at += unit;
  }
  *column = c;
  *row = r < 0 ? 0 : r;
}

// Draws the input from its start, blanks what its last drawing left beyond
// its end, and puts the cursor at the cursor index.
void Draw(LineEditor* ed) {
  TextScreen& s = Screen();
  s.column = static_cast<uint8_t>(ed->startColumn);
  s.row = static_cast<uint8_t>(ed->startRow < 0 ? 0 : ed->startRow);
  s.trailNext = false;
  uint32_t scrolled = s.scrolled;
  ScreenWrite(&s, ed->line, static_cast<size_t>(ed->length));
  int up = static_cast<int>(s.scrolled - scrolled);
  ed->startRow -= up;
  ed->endRow -= up;
  int end = s.row * kScreenColumns + s.column;
  int oldEnd = ed->endRow * kScreenColumns + ed->endColumn;
  for (int at = end < 0 ? 0 : end; at < oldEnd && at < kCells; ++at) {
    s.cells[at / kScreenColumns][at % kScreenColumns] = ' ';
    s.dirty |= 1u << (at / kScreenColumns);
  }
  ed->endColumn = s.column;
  ed->endRow = s.row;
  Locate(ed, ed->cursor, &ed->column, &ed->row);
  s.column = static_cast<uint8_t>(ed->column);
  s.row = static_cast<uint8_t>(ed->row);
  ConsoleShowScreen();
}

// The next code, waiting for it while messages are dispatched. -1: the
// window is gone or the quit request came.
int NextCode() {
  uint8_t code;
  for (;;) {
    if (KeyBufferGet(&Runtime.console.keys, &code)) return code;
    if (!Runtime.console.alive || !ConsoleWaitMessage()) return -1;
  }
}

void Insert(LineEditor* ed, const uint8_t* unit, int n) {
  int replaced = (!ed->insert && ed->cursor < ed->length) ? UnitAt(ed, ed->cursor) : 0;
  if (ed->length - replaced + n > ed->maxLength) {
    ConsoleBeep();
    return;
  }
  uint8_t* at = ed->line + ed->cursor;
  std::memmove(at + n, at + replaced, static_cast<size_t>(ed->length - ed->cursor - replaced));
  std::memcpy(at, unit, static_cast<size_t>(n));
  ed->length += n - replaced;
  ed->cursor += n;
}

void Erase(LineEditor* ed, int from, int n) {
  std::memmove(ed->line + from, ed->line + from + n, static_cast<size_t>(ed->length - from - n));
  ed->length -= n;
}

}  // namespace

EditResult LineEditorRead(LineEditor* ed) {
  TextScreen& s = Screen();
  ed->startColumn = s.column;
  ed->startRow = s.row;
  ed->endColumn = s.column;
  ed->endRow = s.row;
  ed->length = 0;
  ed->cursor = 0;
  ed->column = s.column;
  ed->row = s.row;
  ed->insert = true;
  ed->maxLength = kLineMax;
  bool caret = Runtime.console.caret;
  ConsoleShowCaret(true);
  ConsoleShowScreen();
  int pending = -1;  // a code taken while looking for a trail byte
  for (;;) {
    int code = pending >= 0 ? pending : NextCode();
    pending = -1;
    if (code < 0) {
      ConsoleShowCaret(caret);
      return EdGone;
    }
    if (code == KcEnter) break;
    if (code == KcCancel) {
      if (!Runtime.frame.interruptionEnabled) break;
      ConsoleWrite(kLineEnd, sizeof kLineEnd);
      RtRaise(ErInterruption, 0x4E03);
      break;  // ignored: the input ends as with Enter
    }
    if (code == KcInterrupt) {
      if (Runtime.frame.interruptionEnabled) FrameInterrupt();
      continue;
    }
    if (code >= 0x20) {
      uint8_t unit[2] = {static_cast<uint8_t>(code), 0};
      int n = 1;
      if (IsCp932Lead(unit[0])) {
        int next = NextCode();
        if (next < 0) {
          ConsoleShowCaret(caret);
          return EdGone;
        }
        if (!IsCp932Trail(static_cast<uint8_t>(next))) {
          pending = next;  // a lead byte on its own is dropped
          continue;
        }
        unit[1] = static_cast<uint8_t>(next);
        n = 2;
      }
      Insert(ed, unit, n);
    } else {
      switch (code) {
        case KcBackspace:
          if (ed->cursor > 0) {
            int n = UnitBefore(ed, ed->cursor);
            ed->cursor -= n;
            Erase(ed, ed->cursor, n);
          }
          break;
        case KcDelete:
          if (ed->cursor < ed->length) Erase(ed, ed->cursor, UnitAt(ed, ed->cursor));
          break;
        case KcLeft:
          if (ed->cursor > 0) ed->cursor -= UnitBefore(ed, ed->cursor);
          break;
        case KcRight:
          if (ed->cursor < ed->length) ed->cursor += UnitAt(ed, ed->cursor);
          break;
        case KcHome:
          ed->cursor = 0;
          break;
        case KcEnd:
          ed->cursor = ed->length;
          break;
        case KcClear:
          ed->length = 0;
          ed->cursor = 0;
          break;
        case KcEraseToEnd:
          ed->length = ed->cursor;
          break;
        case KcInsert:
          ed->insert = !ed->insert;
          break;
        default:
          continue;  // ignored, nothing to show
      }
    }
    Draw(ed);
  }
  ed->line[ed->length] = 0;
  ed->cursor = ed->length;
  Draw(ed);
  // A stream shows the line once, finished.
  ConsoleIoMirror(ed->line, static_cast<size_t>(ed->length));
  ConsoleWrite(kLineEnd, sizeof kLineEnd);
  ConsoleClearKeys();
  ConsoleShowCaret(caret);
  return EdLine;
}
