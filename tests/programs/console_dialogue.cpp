// The console dialogue on its own: the four lines, the question into a 16-bit
// variable at line 8, the answer printed back. The answer 7 then runs
// statements at line 12 until an interruption or a hang-up ends the run,
// having made the file at-line-12 in the working folder once the first of
// them has run: a test that waits for it knows that what it sends now
// arrives between statements of line 12. A minute ends a run nothing
// stopped, so a test that never sends anything still ends.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "runtime/rt_inline.h"
#include "runtime/state.h"  // RtPoll and RtSetLine
#include "runtime/text.h"

namespace {

int16_t Answer;
const ModuleRecord Module{&Answer, 7, "Velmora"};

// 出力形式
const TextValue Title = TextConst("\x8F\x6F\x97\xCD\x8C\x60\x8E\xAE");
// 浮動小数　：１　　（オリジナルは単位ｍで，少数以下２桁有ります）
const TextValue Choice1 = TextConst(
    "\x95\x82\x93\xAE\x8F\xAC\x90\x94\x81\x40\x81\x46\x82\x50\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8A\x83\x57\x83\x69\x83\x8B\x82\xCD\x92\x50\x88\xCA\x82\x8D\x82\xC5\x81\x43\x8F\xAD"
    "\x90\x94\x88\xC8\x89\xBA\x82\x51\x8C\x85\x97\x4C\x82\xE8\x82\xDC\x82\xB7\x81\x6A");
// １０cm単位：２　　（オリジナルから１桁落ちます．16ビット型）
const TextValue Choice2 = TextConst(
    "\x82\x50\x82\x4F\x63\x6D\x92\x50\x88\xCA\x81\x46\x82\x51\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8A\x83\x57\x83\x69\x83\x8B\x82\xA9\x82\xE7\x82\x50\x8C\x85\x97\x8E\x82\xBF\x82\xDC"
    "\x82\xB7\x81\x44\x31\x36\x83\x72\x83\x62\x83\x67\x8C\x5E\x81\x6A");
// １ｍ単位　：３　　（オリジナルから２桁落ちます．16ビット型）
const TextValue Choice3 = TextConst(
    "\x82\x50\x82\x8D\x92\x50\x88\xCA\x81\x40\x81\x46\x82\x52\x81\x40\x81\x40\x81\x69\x83\x49"
    "\x83\x8A\x83\x57\x83\x69\x83\x8B\x82\xA9\x82\xE7\x82\x51\x8C\x85\x97\x8E\x82\xBF\x82\xDC"
    "\x82\xB7\x81\x44\x31\x36\x83\x72\x83\x62\x83\x67\x8C\x5E\x81\x6A");
const TextValue Prompt = TextConst(" 1 or 2 or 3 ");

void Statement(uint16_t line) {
  RtPoll();
  RtSetLine(line);
}

void PrintLine(uint16_t line, const TextValue& text) {
  Statement(line);
  RtPrintBegin(0);
  RtStrPushConst(&text);
  RtPrintItem(0);
  RtPrintEnd();
}

void Dialogue() {
  RtSetModule(&Module);
  PrintLine(3, Title);
  PrintLine(4, Choice1);
  PrintLine(5, Choice2);
  PrintLine(6, Choice3);

  Statement(8);
  RtStrPushConst(&Prompt);
  RtInputPrompt(0, 2);
  const InputVar answer[1] = {{&Answer, EtInt16}};
  RtInput(1, answer);

  Statement(9);
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", Answer);
  RtPrintBegin(0);
  TextPushTemp(reinterpret_cast<const uint8_t*>(digits), static_cast<uint32_t>(n));
  RtPrintItem(0);
  RtPrintEnd();

  if (Answer == 7) {
    Statement(12);
    ::close(::open("at-line-12", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do Statement(12);
    while (std::chrono::steady_clock::now() < until);
  }
  Statement(14);
  RtEnd(0);
}

}  // namespace

int main() { return RtMain("/proc/self/exe", Dialogue); }
