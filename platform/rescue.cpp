#include "platform/rescue.h"

#include <termios.h>

#include <cstring>

#include "platform/os.h"
#include "platform/program.h"

namespace {

constexpr size_t kLeavingMax = 256;

// Fixed before the crash: the handler only reads it.
struct RescueState {
  bool saved;
  int fd;
  struct termios settings;
  size_t leavingLength;
  char leaving[kLeavingMax];
};
RescueState rescue;

}  // namespace

bool RescueSaveSettings(int fd) {
  rescue.saved = false;
  rescue.leavingLength = 0;
  if (Os.tcgetattr(fd, &rescue.settings) != 0) return false;
  rescue.fd = fd;
  rescue.saved = true;
  return true;
}

void RescueAddLeaving(const char* bytes) {
  const size_t n = std::strlen(bytes);
  if (n > kLeavingMax - rescue.leavingLength) return;
  std::memcpy(rescue.leaving + rescue.leavingLength, bytes, n);
  rescue.leavingLength += n;
}

void RescueForget() {
  rescue.saved = false;
  rescue.leavingLength = 0;
}

void RescueTerminal() {
  if (!rescue.saved) return;
  rescue.saved = false;  // once, whatever comes after
  // The bytes first: they are for the terminal in the mode it is in now.
  ProgramWriteAll(rescue.fd, rescue.leaving, rescue.leavingLength);
  Os.tcsetattr(rescue.fd, TCSADRAIN, &rescue.settings);
}
