// TEMPORARY during parallel development: weak stand-ins for operations whose
// module is still being written. A module's real definition overrides its
// stand-in; this file is deleted once every module exists.
#include <cstdio>
#include <cstdlib>
#include "runtime/state.h"
#include "runtime/channelio.h"
#include "runtime/picture.h"

// Calling an operation that has no real definition linked in ends the process at once, with the
// operation's name on stderr. All the functions but the last do this through one macro, touching
// neither their arguments nor any shared state. RtRaise is the exception: it reads the shared
// Runtime state and offers the error to the trap installed there before it gives up. The linker
// makes the choice, not the running program: a non-weak definition of the same symbol wins over
// the weak one here, as the one in runtime/picture.cpp does for RtFormatUsing.
#define PENDING(name) do { std::fprintf(stderr, "not built yet: %s\n", name); std::abort(); } while (0)

// The symbol has to match the real definition's exactly. With C++ linkage the parameter types are
// part of it, so after a signature change on one side only, the two would be different functions
// and nothing would be overridden.
__attribute__((weak)) void RtSetModule(const ModuleRecord*) { PENDING("RtSetModule"); }
__attribute__((weak)) void RtSetLine(uint16_t) { PENDING("RtSetLine"); }
__attribute__((weak)) void RtPoll() { PENDING("RtPoll"); }
__attribute__((weak)) void RtEnd(uint16_t) { PENDING("RtEnd"); }
__attribute__((weak)) void RtDim(const DimRequest*) { PENDING("RtDim"); }
__attribute__((weak)) void* RtElem(const ElementRequest*) { PENDING("RtElem"); }
__attribute__((weak)) void RtForStep(int16_t*, const int16_t*) { PENDING("RtForStep"); }
// No return statement is needed in the functions with a result: abort does not return, so control
// never reaches the closing brace and no caller sees an invented value.
__attribute__((weak)) int RtMain(const char*, void (*)()) { PENDING("RtMain"); }
__attribute__((weak)) uint16_t SystemErrorToRuntimeError() { PENDING("SystemErrorToRuntimeError"); }
__attribute__((weak)) void RtStrPushConst(const TextValue*) { PENDING("RtStrPushConst"); }
__attribute__((weak)) void RtStrPushVar(TextValue*) { PENDING("RtStrPushVar"); }
__attribute__((weak)) void RtStrAssign(TextValue*) { PENDING("RtStrAssign"); }
__attribute__((weak)) void RtStrConcat() { PENDING("RtStrConcat"); }
__attribute__((weak)) int32_t RtLen() { PENDING("RtLen"); }
__attribute__((weak)) void RtLeft(int32_t) { PENDING("RtLeft"); }
__attribute__((weak)) void RtRight(int32_t) { PENDING("RtRight"); }
__attribute__((weak)) void RtMid(int32_t, int32_t) { PENDING("RtMid"); }
__attribute__((weak)) int32_t RtInstr(int32_t) { PENDING("RtInstr"); }
__attribute__((weak)) long double RtVal() { PENDING("RtVal"); }
__attribute__((weak)) TextValue* RtStrArg() { PENDING("RtStrArg"); }
__attribute__((weak)) void RtArgRelease(uint16_t) { PENDING("RtArgRelease"); }
__attribute__((weak)) void RtCheckReal() { PENDING("RtCheckReal"); }
__attribute__((weak)) int16_t RtToInt16(long double) { PENDING("RtToInt16"); }
__attribute__((weak)) int32_t RtToInt32(long double) { PENDING("RtToInt32"); }
__attribute__((weak)) int16_t RtNarrow16(int32_t) { PENDING("RtNarrow16"); }
__attribute__((weak)) long double RtInt(long double) { PENDING("RtInt"); }
__attribute__((weak)) void RtOpen(uint16_t, uint16_t, int32_t, int32_t, int32_t) { PENDING("RtOpen"); }
__attribute__((weak)) void RtClose(const int32_t*) { PENDING("RtClose"); }
__attribute__((weak)) int32_t RtEof(int32_t) { PENDING("RtEof"); }
__attribute__((weak)) void RtLineInput(int32_t, TextValue*) { PENDING("RtLineInput"); }
__attribute__((weak)) void RtPut(int32_t, int32_t, const void*) { PENDING("RtPut"); }
__attribute__((weak)) void RtPrintBegin(int32_t) { PENDING("RtPrintBegin"); }
__attribute__((weak)) void RtPrintItem(int16_t) { PENDING("RtPrintItem"); }
__attribute__((weak)) void RtPrintEnd() { PENDING("RtPrintEnd"); }
__attribute__((weak)) void RtInputPrompt(int32_t, int16_t) { PENDING("RtInputPrompt"); }
__attribute__((weak)) void RtInput(uint32_t, const InputVar*) { PENDING("RtInput"); }
__attribute__((weak)) void RtFindOpen(TextValue*, int32_t) { PENDING("RtFindOpen"); }
__attribute__((weak)) void RtFindNext(int32_t) { PENDING("RtFindNext"); }
__attribute__((weak)) int32_t RtFindEnd(int32_t) { PENDING("RtFindEnd"); }
__attribute__((weak)) void RtFindInfo(int32_t, int32_t) { PENDING("RtFindInfo"); }
__attribute__((weak)) void RtFindClose(int32_t) { PENDING("RtFindClose"); }
// RtFormatUsing in runtime/picture.cpp relies on TextPop, TextRelease, TextPushTemp and RtRaise.
// With that definition linked but TextPop still weak, a call stops at its first step and reports
// TextPop, not RtFormatUsing.
__attribute__((weak)) void RtFormatUsing(long double) { PENDING("RtFormatUsing"); }
__attribute__((weak)) void EndRun() { PENDING("EndRun"); }
__attribute__((weak)) void FrameInterrupt() { PENDING("FrameInterrupt"); }
__attribute__((weak)) void WaitForKey(bool) { PENDING("WaitForKey"); }
__attribute__((weak)) bool MessageLookup(uint16_t, char*, uint32_t) { PENDING("MessageLookup"); }
__attribute__((weak)) void InstallFatalExceptionFilter() { PENDING("InstallFatalExceptionFilter"); }
__attribute__((weak)) void RemoveFatalExceptionFilter() { PENDING("RemoveFatalExceptionFilter"); }
// RtFormatUsing passes a buffer that is gone once it returns, either its local array or a block it
// frees, so the pointer is good only during this call.
__attribute__((weak)) void TextPushTemp(const uint8_t*, uint32_t) { PENDING("TextPushTemp"); }
__attribute__((weak)) void TextPop(TextValue*) { PENDING("TextPop"); }
// RtFormatUsing reads the popped picture's bytes until it has its result, then releases it once on
// every path, and before any RtRaise, since control may not come back from there.
__attribute__((weak)) void TextRelease(TextValue*) { PENDING("TextRelease"); }
__attribute__((weak)) void TextStackDiscard() { PENDING("TextStackDiscard"); }
__attribute__((weak)) uint16_t TextStackDepth() { PENDING("TextStackDepth"); }
__attribute__((weak)) void TextStackCut(uint16_t) { PENDING("TextStackCut"); }
__attribute__((weak)) void TextFreeAll() { PENDING("TextFreeAll"); }
__attribute__((weak)) ValStatus ValReadDecimal(const uint8_t*, uint32_t, long double*) { PENDING("ValReadDecimal"); }
__attribute__((weak)) void RealEnvSet() { PENDING("RealEnvSet"); }
// Cleanup operations stop the process too instead of doing nothing, so a shutdown that reaches one
// ends in abort, not in a normal exit.
__attribute__((weak)) void ChannelsCloseAll() { PENDING("ChannelsCloseAll"); }
__attribute__((weak)) void ChannelsFlush() { PENDING("ChannelsFlush"); }
__attribute__((weak)) void ChannelPrintBegin(int32_t) { PENDING("ChannelPrintBegin"); }
__attribute__((weak)) void ChannelPrintItem(int16_t) { PENDING("ChannelPrintItem"); }
__attribute__((weak)) bool ConsoleRegister() { PENDING("ConsoleRegister"); }
__attribute__((weak)) bool ConsoleCreate() { PENDING("ConsoleCreate"); }
__attribute__((weak)) bool ConsoleExists() { PENDING("ConsoleExists"); }
__attribute__((weak)) bool ConsoleIsText() { PENDING("ConsoleIsText"); }
__attribute__((weak)) void ConsoleWrite(const uint8_t*, size_t) { PENDING("ConsoleWrite"); }
__attribute__((weak)) void ConsoleClearKeys() { PENDING("ConsoleClearKeys"); }
__attribute__((weak)) bool ConsoleKeyWaiting() { PENDING("ConsoleKeyWaiting"); }
__attribute__((weak)) bool ConsolePump() { PENDING("ConsolePump"); }
__attribute__((weak)) bool ConsoleWaitMessage() { PENDING("ConsoleWaitMessage"); }
__attribute__((weak)) void ConsoleShowCaret(bool) { PENDING("ConsoleShowCaret"); }
__attribute__((weak)) void ConsoleClose() { PENDING("ConsoleClose"); }
// number is the error code and location tells which raise it was: RtFormatUsing gives 0x9703 when
// its buffer cannot be allocated and 0x9704 when the picture is rejected.
__attribute__((weak)) void RtRaise(uint16_t number, uint32_t location) {
  // The trap may be null, hence the test. It keeps the program running only by leaving without a
  // return, such as by a jump or an exception; if it returns, the lines below end the process.
  if (Runtime.errors.trap) Runtime.errors.trap(number, location);
  std::fprintf(stderr, "runtime error %u at 0x%X\n", number, location);
  // Because of this abort, a return statement that a caller places after RtRaise is not reached
  // with this definition.
  std::abort();
}
