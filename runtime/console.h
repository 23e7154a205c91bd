// The console window: the text screen, the key buffer, print and input on
// channel 0. Besides the print and input operations of rt.h, the narrow
// interface the frame and the error report use, and the pieces the window is
// made of, which the tests drive one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/rt_types.h"

constexpr int kScreenRows = 24;
constexpr int kScreenColumns = 80;

// 24 rows of 80 cells of code page 932 bytes, and the cursor. No scroll-back.
struct TextScreen {
  uint8_t cells[kScreenRows][kScreenColumns];
  uint8_t column;
  uint8_t row;
  bool trailNext;     // the last byte written led a double-byte character
  uint32_t dirty;     // rows changed since the face last drew them, a bit each
  uint32_t scrolled;  // rows scrolled away so far (the editor follows its start)
};

// A ring of 256 slots; full one behind the read position, so it holds 255.
struct KeyBuffer {
  uint8_t slots[256];
  uint8_t read;
  uint8_t write;
};

// The codes that editing keys put (a character key puts its own bytes).
enum KeyCode : uint8_t {
  KcInterrupt = 0x03,
  KcDelete = 0x04,
  KcEraseToEnd = 0x05,
  KcBackspace = 0x08,
  KcHome = 0x0B,
  KcClear = 0x0C,
  KcEnter = 0x0D,
  KcInsert = 0x12,
  KcPageUp = 0x13,
  KcPageDown = 0x14,
  KcEnd = 0x15,
  KcCancel = 0x18,
  KcRight = 0x1C,
  KcLeft = 0x1D,
  KcUp = 0x1E,
  KcDown = 0x1F,
};

enum PrintKind : uint8_t { PkConsole, PkChannel };

struct PrintTarget {
  PrintKind kind;
  int16_t column;
  int16_t width;  // 80 for the console; 0: no limit
  int32_t channel;
};

// Display mode of an input: bits.
enum PromptMode : uint8_t { PmQuestion = 1, PmText = 2 };

// What RtInputPrompt records for the next RtInput.
struct InputContext {
  bool recorded;
  uint8_t mode;
  uint16_t depth;  // TextStack depth to go back to
  uint16_t promptLength;
  uint8_t prompt[256];  // at most 255 bytes and a 0
};

constexpr int kLineMax = 255;

struct LineEditor {
  int startColumn;
  int startRow;
  int length;
  int cursor;  // byte index within the input
  int column;
  int row;
  bool insert;
  int maxLength;
  int endColumn;  // where the last drawing of the input ended
  int endRow;
  uint8_t line[kLineMax + 1];
};

struct ConsoleState {
  bool registered;
  bool window;      // the frame's reference; cleared when the window is destroyed
  bool alive;       // the window exists
  bool quitPosted;  // the quit request waits in the queue
  bool caret;
  TextScreen screen;
  KeyBuffer keys;
  PrintTarget print;
  InputContext input;
  uint32_t beeps;
};

// ---------------------------------------------------------------- the frame's interface

bool ConsoleRegister();  // start-up: register the window class
bool ConsoleCreate();    // start-up: create and show the window
bool ConsoleExists();
bool ConsoleIsText();
void ConsoleWrite(const uint8_t* bytes, size_t n);
void ConsoleClearKeys();
bool ConsoleKeyWaiting();
// Dispatches every message that is waiting, without blocking. False when the
// quit request was taken.
bool ConsolePump();
// True when a pump now would surely do nothing and return true (no quit
// request, no signal flag, no terminal to look at); the frame's poll tests
// this before it pumps.
bool ConsolePumpIdle();
// The signal that last closed the window (a hang-up or a termination), 0
// when none has.
int ConsoleClosedBySignal();
// Waits for one message and dispatches it. False when it was the quit request.
bool ConsoleWaitMessage();
void ConsoleShowCaret(bool shown);
// Closes the window at the end of the run (posts the quit request).
void ConsoleClose();

// ---------------------------------------------------------------- the pieces

void ScreenReset(TextScreen* s);
// The write rule: CR, LF, wrap from column 79, the double-byte rule, scrolling.
void ScreenWrite(TextScreen* s, const uint8_t* bytes, size_t n);

void KeyBufferClear(KeyBuffer* k);
bool KeyBufferPut(KeyBuffer* k, uint8_t code);  // false: full, dropped
bool KeyBufferGet(KeyBuffer* k, uint8_t* code);
int KeyBufferCount(const KeyBuffer* k);

// Fresh state of a window that is not shown anywhere (start-up, tests).
void ConsoleReset();
// A code into the key buffer, with the beep when it is full.
void ConsolePutKey(uint8_t code);
void ConsoleBeep();
// Hands the rows changed since the last time to the face.
void ConsoleShowScreen();
// The window is gone: the face lets go, the quit request is posted.
void ConsoleDestroy();

// Reads one line. EdGone: the window went away or the quit request came.
enum EditResult { EdLine, EdGone };
EditResult LineEditorRead(LineEditor* ed);

// One field of an input line for one variable. The cursor starts at 0 with
// more set; each field read moves it past the delimiter that ended the field.
struct FieldCursor {
  uint32_t position;
  bool more;  // a delimiter ended the last field: one more is there
};
// FrOverflow: an "&" value that does not fit; FrWrongType: not a numeric variable.
enum FieldResult { FrStored, FrAskAgain, FrOverflow, FrWrongType };
FieldResult InputReadField(const uint8_t* line, uint32_t n, FieldCursor* at, const InputVar& var);
