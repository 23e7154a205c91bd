// The window itself: its life, its messages, its screen and keys. What the
// face under it is (a terminal, or pipes) is the platform's business.
#include "runtime/console.h"

#include <cstring>

#include "platform/consoleio.h"
#include "runtime/state.h"

namespace {

// Keeps the text window's state in Runtime.console and joins it to the platform's console calls.
// Output changes the screen cells first and is then shown from them; events come in through
// ConsolePump or ConsoleWaitMessage, and Dispatch turns them into key codes or a close.
// ConsoleCreate must succeed before anything is shown, since alive guards the drawing.
// ConsoleDestroy clears alive and posts a quit request, which the next pump or wait takes once and
// reports as false.
ConsoleState& Console() { return Runtime.console; }

ScreenView View() {
  const TextScreen& s = Console().screen;
  // Carries a pointer to the live cells, but the dirty bits by value.
  return ScreenView{&s.cells[0][0], kScreenRows, kScreenColumns, s.row, s.column, s.dirty};
}

uint8_t CodeOfKey(ConsoleKey key) {
  // Indexed by ConsoleKey, so the order must follow that enum.
  static const uint8_t kCodes[] = {
      KcEnter,      // CkEnter
      KcBackspace,  // CkBackspace
      KcDelete,     // CkDelete
      KcInsert,     // CkInsert
      KcHome,       // CkHome
      KcClear,      // CkShiftHome
      KcClear,      // CkClear
      KcEnd,        // CkEnd
      KcLeft,       // CkLeft
      KcRight,      // CkRight
      KcUp,         // CkUp
      KcDown,       // CkDown
      KcPageUp,     // CkPageUp
      KcPageDown,   // CkPageDown
  };
  return kCodes[key];
}

void Dispatch(const ConsoleEvent& e) {
  switch (e.kind) {
    case CeChar:
      // An interrupt typed alone is noted at once and also queued as a key; inside a longer run of
      // bytes it is only queued.
      if (e.length == 1 && e.bytes[0] == KcInterrupt) FrameNoteInterruption();
      for (int i = 0; i < e.length; ++i) ConsolePutKey(e.bytes[i]);
      break;
    case CeKey:
      ConsolePutKey(CodeOfKey(e.key));
      break;
    case CeClosed:
      ConsoleDestroy();
      break;
    case CeDoubleClick:
      Runtime.errors.waiting = false;
      break;
  }
}

bool TakeQuit() {
  if (!Console().quitPosted) return false;
  Console().quitPosted = false;
  return true;
}

}  // namespace

void ConsoleReset() {
  ConsoleState& c = Console();
  // The memset would wipe the registration, which has to outlast a reset.
  bool registered = c.registered;
  std::memset(&c, 0, sizeof c);
  c.registered = registered;
  ScreenReset(&c.screen);
  c.print.kind = PkConsole;
  c.print.width = kScreenColumns;
}

bool ConsoleRegister() {
  Console().registered = true;
  return true;
}

bool ConsoleCreate() {
  ConsoleReset();
  if (!ConsoleIoOpen(Runtime.frame.programName)) return false;
  Console().window = true;
  Console().alive = true;
  // Works only once alive is set; before that it would return without drawing.
  ConsoleShowScreen();
  return true;
}

bool ConsoleExists() { return Console().alive; }

// The runtime makes no other kind of window.
bool ConsoleIsText() { return Console().alive; }

void ConsoleWrite(const uint8_t* bytes, size_t n) {
  if (!Console().alive) return;
  ScreenWrite(&Console().screen, bytes, n);
  ConsoleIoMirror(bytes, n);
  ConsoleShowScreen();
}

void ConsoleClearKeys() { KeyBufferClear(&Console().keys); }

bool ConsoleKeyWaiting() { return KeyBufferCount(&Console().keys) > 0; }

bool ConsolePumpIdle() { return !Console().quitPosted && ConsoleIoQuiet(); }

int ConsoleClosedBySignal() { return ConsoleIo.closedBy; }

bool ConsolePump() {
  // Between statements there is nearly always nothing to do.
  if (ConsolePumpIdle()) [[likely]]
    return true;
  ConsoleEvent e;
  while (!Console().quitPosted && ConsoleIoPoll(&e)) Dispatch(e);
  // A close during the loop stops it, leaving later events unread.
  return !TakeQuit();
}

bool ConsoleWaitMessage() {
  // Comes before the alive test so that a quit posted by the close is used up here, not left for a
  // later pump.
  if (TakeQuit()) return false;
  // Without a window no message would ever come.
  if (!Console().alive) return false;
  ConsoleEvent e;
  ConsoleIoWait(&e);
  Dispatch(e);
  return !TakeQuit();
}

void ConsoleShowCaret(bool shown) {
  Console().caret = shown;
  if (Console().alive) ConsoleIoCaret(shown);
}

void ConsoleClose() { ConsoleDestroy(); }

void ConsolePutKey(uint8_t code) {
  if (!KeyBufferPut(&Console().keys, code)) ConsoleBeep();
}

void ConsoleBeep() {
  ++Console().beeps;
  ConsoleIoBeep();
}

void ConsoleShowScreen() {
  ConsoleState& c = Console();
  if (!c.alive) return;
  ConsoleIoShow(View());
  // Cleared only after the view has carried the bits to the face.
  c.screen.dirty = 0;
}

void ConsoleDestroy() {
  ConsoleState& c = Console();
  // Makes a second call harmless: the quit request is posted once per window.
  if (!c.alive) return;
  ConsoleIoClose(View());
  c.alive = false;
  c.window = false;
  c.quitPosted = true;
}
