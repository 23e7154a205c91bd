// Every Rt operation the conversion calls, declarations only: one header so
// that the conversion sees the runtime as one interface. Each operation is
// defined in the module named beside it; those marked inline are defined in
// runtime/rt_inline.h, which a caller of them includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// After RtMain has returned: how the run ended, for what the program says
// about it then.
struct RtEnding {
  uint16_t error;        // the number reported, 0 for none
  uint16_t errorLine;    // the statement it was reported at
  uint16_t currentLine;  // the last statement begun
  int exitStatus;        // what the process exits with
  int closedBy;          // the signal that closed the window while a file was written, 0 for none
};
RtEnding RtRunEnding();

// errors
void RtRaise(uint16_t number, uint32_t location);  // returns only when ignored
uint16_t SystemErrorToRuntimeError();
// The message library, also after the run: an error's text (false: none),
// and where it is looked for (false when no hive names its folder).
bool RtMessageText(uint16_t number, char* buffer, uint32_t size);
bool RtMessageLibraryPlace(std::string* folder, std::string* file);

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

// ---------------------------------------------------------------- batch
//
// The door of the fused turns: several statements at once, each step taken
// only where the statements one by one would go their usual way, and
// refused (changing nothing) wherever one could raise, pump, grow or move
// anything. The caller runs as far as the door lets it and gives back how
// far it got; the plain statements go on from there. Every operation below
// is inline (runtime/rt_inline.h, runtime/lines_fused.h).

struct ChannelState;  // a channel's state, only handed back to the runtime
struct PutBuffer;
struct LineAhead;  // a line looked at where it lies (lines_fused.h)

// Whether the statements run one by one, the fused steps' reference.
inline bool RtPlainSteps();
inline uint16_t RtCurrentLine();

// Polls: the room before one reaches the frame's long way, all of count or
// none, up to most (gives how many), and the poll the room stops at, which
// has owed() settle the state only when it has work to do, at statement at.
inline uint32_t RtPollRoom();
inline bool RtPollTake(uint32_t count);
inline uint32_t RtPollTakeUpTo(uint32_t most);
template <typename Owed>
inline bool RtPollSettle(uint16_t at, Owed owed);
// A walk: while no interruption is pending and the console's pump is idle,
// every poll, the pumping ones too, only steps the countdown, so the polls
// of a whole walk of statements are taken at its end, at once.
inline bool RtPollWalkOpen();
inline void RtPollWalkTake(uint64_t count);

// Elements: count of them along the last subscript from r's, in range.
inline void* RtElemRun(const ElementRequest* r, uint32_t count, uint32_t* stride);

// Lines of a text input channel, peeked in the read-ahead (LineCursor),
// searched, taken and assigned as the line read would.
inline ChannelState* RtLinesChannel(int32_t channel);
inline uint32_t RtLinesFind(const LineAhead& line, std::string_view pattern, uint32_t from);
inline void RtLineTake(ChannelState* cs, const LineAhead& line);
inline void RtLineAssign(TextValue* v, const LineAhead& line);
// The text store's room for them and the operands after them.
inline int64_t RtTextLastBlockOf(const TextValue* v);
inline size_t RtTextRoomFrom(int64_t at);
constexpr uint32_t RtTextTempRoom(size_t n);
constexpr bool RtCutFitsScratch(uint32_t n);
inline bool RtValSingleShort(const uint8_t* p, uint32_t n, float* out, uint32_t readable = 0);
inline bool RtFourSinglesAre(const float* p, float value);
inline bool RtFourCodes(const float* p, double scale, float noData, int16_t noDataCode, int16_t* codes,
                        uint32_t* noDataCount);
inline long double RtSeal(long double x);

// Puts straight into the put buffer: a span of up to most bytes reserved,
// then puts into it one by one.
struct RtPutSpan {
  PutBuffer* buffer;
  uint32_t room;  // bytes reserved
};
inline RtPutSpan RtPutReserve(int32_t channel, uint32_t most);
inline void RtPutSpanPut(RtPutSpan* span, const void* bytes, uint32_t n);
// Or the reserved bytes written where they lie, in any order, and then the
// first n of them put at once, as the puts of their cells one by one would.
inline uint8_t* RtPutSpanBytes(const RtPutSpan* span);
inline void RtPutSpanTake(RtPutSpan* span, uint32_t n);
