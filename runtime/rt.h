// Every Rt operation the conversion calls, declarations only: one header so
// that the conversion sees the runtime as one interface. Each operation is
// defined in the module named beside it; those marked inline are defined in
// runtime/rt_inline.h, which a caller of them includes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/error_numbers.h"
#include "runtime/rt_types.h"

// ---------------------------------------------------------------- operations

// frame: program frame, arrays, loop counters
inline void RtPoll();
inline void RtSetLine(uint16_t line);
void RtSetModule(const ModuleRecord* module);
[[noreturn]] void RtEnd(uint16_t code);
void RtDim(const DimRequest* request);
inline void* RtElem(const ElementRequest* request);
inline void RtForStep(int16_t* counter, const int16_t* step);
// Start-up and the run: returns the process exit status.
int RtMain(const char* exePath, void (*routine)());

// errors
void RtRaise(uint16_t number, uint32_t location);  // returns only when ignored
uint16_t SystemErrorToRuntimeError();

// text
inline void RtStrPushConst(const TextValue* c);
inline void RtStrPushVar(TextValue* v);
void RtStrAssign(TextValue* v);
void RtStrConcat();
int32_t RtLen();
void RtLeft(int32_t n);
void RtRight(int32_t n);
void RtMid(int32_t start, int32_t count);
inline int32_t RtInstr(int32_t start);
long double RtVal();
TextValue* RtStrArg();
void RtArgRelease(uint16_t n);

// real
inline void RtCheckReal();
inline long double RtCheckReal(long double result);  // the check of a result at hand
inline void RtCheckReal(float stored);               // after a narrowing store
inline void RtCheckReal(double stored);
inline int16_t RtToInt16(long double x);
inline int32_t RtToInt32(long double x);
int16_t RtNarrow16(int32_t x);
long double RtInt(long double x);

// channels
void RtOpen(uint16_t mode, uint16_t sharing, int32_t channel, int32_t recordFlag, int32_t recordLength);
void RtClose(const int32_t* list);  // list[0] = count, then the channels

// channel reading and writing
inline int32_t RtEof(int32_t channel);
void RtLineInput(int32_t channel, TextValue* target);
void RtPut(int32_t channel, int32_t count, const void* address);

// console (and print statements on any channel)
void RtPrintBegin(int32_t channel);
void RtPrintItem(int16_t separator);
void RtPrintEnd();
void RtInputPrompt(int32_t channel, int16_t kind);
void RtInput(uint32_t count, const InputVar* vars);

// search
void RtFindOpen(TextValue* pattern, int32_t slot);
void RtFindNext(int32_t slot);
int32_t RtFindEnd(int32_t slot);
void RtFindInfo(int32_t slot, int32_t field);
void RtFindClose(int32_t slot);

// picture
void RtFormatUsing(long double value);
