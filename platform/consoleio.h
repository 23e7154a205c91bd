// The console's two faces, terminal and stream, behind one interface: the
// window layer the runtime's console stands on. The face hands the window
// events (a character, an editing key, the window closed, a double click),
// draws the screen the runtime keeps, and, in the stream face, copies the
// text written to standard output. Signals only set flags here; the poll and
// the wait turn them into events.
#pragma once

#include <iconv.h>
#include <time.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

enum ConsoleFace : uint8_t { CfNone, CfTerminal, CfStream };

// Keys that put editing codes, named as the face sees them.
enum ConsoleKey : uint8_t {
  CkEnter,
  CkBackspace,
  CkDelete,
  CkInsert,
  CkHome,
  CkShiftHome,
  CkClear,
  CkEnd,
  CkLeft,
  CkRight,
  CkUp,
  CkDown,
  CkPageUp,
  CkPageDown,
};

enum ConsoleEventKind : uint8_t {
  CeChar,    // bytes: one character in code page 932 (1 or 2 bytes)
  CeKey,     // key
  CeClosed,  // the window was closed (hang-up, end of input)
  CeDoubleClick,
};

struct ConsoleEvent {
  ConsoleEventKind kind;
  ConsoleKey key;
  uint8_t length;
  uint8_t bytes[2];
};

// The runtime's screen, as the face draws it.
struct ScreenView {
  const uint8_t* cells;  // rows * columns bytes
  int rows;
  int columns;
  int row;
  int column;
  uint32_t dirty;  // rows to draw, a bit each
};

struct TerminalFace {
  bool open;
  bool draining;  // keys may stand in the library's queue: read on
  bool colour;
  bool titled;
  struct screen* term;
  struct _win_st* pad;  // the 80 x 24 screen
  int top;              // the part shown when the terminal is smaller
  int left;
  struct timespec lastLook;
  iconv_t toWide;    // code page 932 to wchar_t, drawing
  iconv_t fromWide;  // wchar_t to code page 932, typed characters
  const uint8_t* cells;
  int row;
  int column;
};

// The platform side of the console, all of it.
struct ConsoleIoState {
  ConsoleFace face;
  volatile std::sig_atomic_t interrupted;  // SIGINT
  volatile std::sig_atomic_t hungUp;       // SIGHUP, SIGTERM
  volatile std::sig_atomic_t closedBy;     // which of the two, last; 0 for none
  volatile std::sig_atomic_t resized;      // SIGWINCH
  // Set after any of the three above, and with outputLost: a poll that finds
  // it clear has no flag to look at.
  volatile std::sig_atomic_t raised;
  bool outputLost;  // standard output refused a write: the window is gone
  bool closed;      // the face has let go; only CeClosed from here on
  uint32_t beeps;
  TerminalFace terminal;
};

extern ConsoleIoState ConsoleIo;

// Picks the face by what standard input and output are, and opens it.
bool ConsoleIoOpen(const char* title);
void ConsoleIoShow(const ScreenView& view);
// Stream face: the bytes also go to standard output.
void ConsoleIoMirror(const uint8_t* bytes, size_t n);
// The next event if one is there. Never blocks; in the stream face it only
// looks at the signal flags.
bool ConsoleIoPoll(ConsoleEvent* e);
// True when a poll now would surely give nothing: no flag raised, and no
// terminal to look at. The usual pump between statements is this test.
inline bool ConsoleIoQuiet() { return ConsoleIo.raised == 0 && ConsoleIo.face != CfTerminal; }
// What a signal handler does: its own flag, then the one every poll tests.
inline void ConsoleIoRaise(volatile std::sig_atomic_t* flag) {
  *flag = 1;
  ConsoleIo.raised = 1;
}
// A face's write to standard output was refused: the window is gone, and
// the next poll says so.
inline void ConsoleIoNoteOutputLost() {
  ConsoleIo.outputLost = true;
  ConsoleIo.raised = 1;
}
inline bool ConsoleIoOutputLost() { return ConsoleIo.outputLost; }
// Blocks until there is an event.
void ConsoleIoWait(ConsoleEvent* e);
void ConsoleIoBeep();
void ConsoleIoCaret(bool shown);
// Lets the terminal go and leaves the last screen readable in it.
void ConsoleIoClose(const ScreenView& view);

// For the faces.
bool ConsoleIoSignalEvent(ConsoleEvent* e);
