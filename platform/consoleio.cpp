#include "platform/consoleio.h"

#include <signal.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/stream.h"
#include "platform/terminal.h"

ConsoleIoState ConsoleIo;

namespace {

void OnInterrupt(int) { ConsoleIoRaise(&ConsoleIo.interrupted); }
void OnHangUp(int sig) {
  ConsoleIo.closedBy = sig;
  ConsoleIoRaise(&ConsoleIo.hungUp);
}
void OnResize(int) { ConsoleIoRaise(&ConsoleIo.resized); }

// No SA_RESTART: a signal must wake a blocked wait so that it sees the flag.
void Catch(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  Os.sigaction(sig, &sa, nullptr);
}

void Ignore(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  Os.sigaction(sig, &sa, nullptr);
}

}  // namespace

bool ConsoleIoOpen(const char* title) {
  ConsoleIo.interrupted = 0;
  ConsoleIo.hungUp = 0;
  ConsoleIo.closedBy = 0;
  ConsoleIo.resized = 0;
  ConsoleIo.raised = 0;
  ConsoleIo.outputLost = false;
  ConsoleIo.closed = false;
  Catch(SIGINT, OnInterrupt);
  Catch(SIGHUP, OnHangUp);
  Catch(SIGTERM, OnHangUp);
  // Before the terminal library starts, so that it leaves resizing to us.
  Catch(SIGWINCH, OnResize);
  if (Os.isatty(STDIN_FILENO) == 1 && Os.isatty(STDOUT_FILENO) == 1 && TerminalOpen(title)) {
    ConsoleIo.face = CfTerminal;
    return true;
  }
  // A reader that has gone away must not kill the run before its files are closed.
  Ignore(SIGPIPE);
  if (!StreamOpen()) return false;
  ConsoleIo.face = CfStream;
  return true;
}

void ConsoleIoShow(const ScreenView& view) {
  if (ConsoleIo.face == CfTerminal) TerminalShow(view);
}

void ConsoleIoMirror(const uint8_t* bytes, size_t n) {
  if (ConsoleIo.face == CfStream) StreamMirror(bytes, n);
}

bool ConsoleIoSignalEvent(ConsoleEvent* e) {
  if (ConsoleIo.hungUp || ConsoleIo.outputLost) {
    ConsoleIo.hungUp = 0;
    e->kind = CeClosed;
    return true;
  }
  if (ConsoleIo.interrupted) {
    ConsoleIo.interrupted = 0;
    e->kind = CeChar;
    e->length = 1;
    e->bytes[0] = 0x03;
    return true;
  }
  if (ConsoleIo.resized) {
    ConsoleIo.resized = 0;
    if (ConsoleIo.face == CfTerminal) TerminalResize();
  }
  return false;
}

bool ConsoleIoPoll(ConsoleEvent* e) {
  if (ConsoleIo.face == CfNone) return false;
  if (ConsoleIo.raised) {
    // Cleared before the flags are read: a signal from here on raises it
    // again. After an event other flags may still stand: look again.
    ConsoleIo.raised = 0;
    if (ConsoleIoSignalEvent(e)) {
      ConsoleIo.raised = 1;
      return true;
    }
  }
  return ConsoleIo.face == CfTerminal && TerminalPoll(e);
}

void ConsoleIoWait(ConsoleEvent* e) {
  for (;;) {
    if (ConsoleIo.face == CfNone) {
      e->kind = CeClosed;
      return;
    }
    if (ConsoleIoSignalEvent(e)) return;
    // Each face waits a short while at most, so that a signal that comes
    // between the flag test and the wait is seen soon all the same.
    if (ConsoleIo.face == CfTerminal ? TerminalWait(e) : StreamWait(e)) return;
  }
}

void ConsoleIoBeep() {
  ++ConsoleIo.beeps;
  if (ConsoleIo.face == CfTerminal) TerminalBeep();
  if (ConsoleIo.face == CfStream) StreamBeep();
}

void ConsoleIoCaret(bool shown) {
  if (ConsoleIo.face == CfTerminal) TerminalCaret(shown);
}

void ConsoleIoClose(const ScreenView& view) {
  if (ConsoleIo.face == CfTerminal) TerminalClose(view);
  if (ConsoleIo.face == CfStream) StreamClose();
  ConsoleIo.face = CfNone;
  ConsoleIo.closed = true;
}
