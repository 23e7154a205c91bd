// The runtime's common declarations: the text descriptor, the element type
// codes, the records the conversion hands to the runtime, and every Rt
// operation the conversion calls. One header so that the conversion sees the
// runtime as one interface; each operation is defined in the module named
// beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- texts

// Kind byte of a TextValue.
enum TextKind : uint8_t {
  TkUnset = 0x00,      // never assigned; reads as the empty text
  TkVariable = 0x10,   // variable or array element; owns its block
  TkFixed1 = 0x11,     // fixed-length forms (never made by the conversion)
  TkFixed2 = 0x12,
  TkFixed3 = 0x13,
  TkTemporary = 0x20,  // operand produced by an operation
};

// Descriptor of one text. Bytes are code page 932, positions count from 1,
// there is no terminator. On this 64-bit platform the pointer makes it
// 16 bytes rather than 12.
struct TextValue {
  uint8_t kind;
  uint8_t reserved[3];
  uint32_t length;
  uint8_t* bytes;  // null when the text has no bytes
};

// A constant of the conversion: kind 0, bytes never written through.
inline TextValue TextConst(const char* s, uint32_t n) {
  return TextValue{TkUnset, {0, 0, 0}, n, reinterpret_cast<uint8_t*>(const_cast<char*>(s))};
}
template <size_t N>
inline TextValue TextConst(const char (&s)[N]) {
  return TextConst(s, static_cast<uint32_t>(N - 1));
}

// ---------------------------------------------------------------- types

// The runtime's value type codes, shared by arrays and the input list.
enum ElementType : uint8_t {
  EtInt16 = 0x00,
  EtInt32 = 0x01,
  EtSingle = 0x02,
  EtDouble = 0x03,
  EtText = 0x10,
};

// Static record of a program module, cited by reports.
struct ModuleRecord {
  void* variables;
  uint16_t nameLength;
  const char* name;  // NUL-terminated
};

// ---------------------------------------------------------------- arrays

constexpr int kMaxDims = 8;

struct ArrayShape {
  uint8_t dimCount;
  uint32_t counts[kMaxDims];  // upper bound + 1, first dimension first
};

struct ArrayDescriptor {
  uint8_t kind;
  uint8_t elementType;
  void* storage;  // null until the array is created
  ArrayShape* shape;
};

struct DimRequest {
  uint8_t elementType;
  uint8_t dimCount;
  uint32_t elementSize;
  ArrayDescriptor* descriptor;
  ArrayShape* shape;
  uint32_t upperBounds[kMaxDims];
};

struct ElementRequest {
  uint8_t elementType;
  uint8_t dimCount;
  uint32_t elementSize;
  ArrayDescriptor* descriptor;
  ArrayShape* shape;
  int32_t subscripts[kMaxDims];
};

// ---------------------------------------------------------------- console input

struct InputVar {
  void* address;
  uint32_t type;  // ElementType
};

// ---------------------------------------------------------------- operations

// frame: program frame, arrays, loop counters. RtPoll and RtSetLine run at
// every statement and touch the frame's state: they are inline in
// runtime/state.h, beside that state.
void RtSetModule(const ModuleRecord* module);
[[noreturn]] void RtEnd(uint16_t code);
void RtDim(const DimRequest* request);
void* RtElem(const ElementRequest* request);  // inline below
void RtForStep(int16_t* counter, const int16_t* step);  // inline below
// Start-up and the run: returns the process exit status.
int RtMain(const char* exePath, void (*routine)());

// errors
void RtRaise(uint16_t number, uint32_t location);  // returns only when ignored
uint16_t SystemErrorToRuntimeError();

// text
void RtStrPushConst(const TextValue* c);
void RtStrPushVar(TextValue* v);
void RtStrAssign(TextValue* v);
void RtStrConcat();
int32_t RtLen();
void RtLeft(int32_t n);
void RtRight(int32_t n);
void RtMid(int32_t start, int32_t count);
int32_t RtInstr(int32_t start);
long double RtVal();
TextValue* RtStrArg();
void RtArgRelease(uint16_t n);

// real
void RtCheckReal();  // inline below
int16_t RtToInt16(long double x);
int32_t RtToInt32(long double x);
int16_t RtNarrow16(int32_t x);
long double RtInt(long double x);

// channels
void RtOpen(uint16_t mode, uint16_t sharing, int32_t channel, int32_t recordFlag, int32_t recordLength);
void RtClose(const int32_t* list);  // list[0] = count, then the channels

// channel reading and writing
int32_t RtEof(int32_t channel);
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

// ---------------------------------------------------------------- inline paths

// Called for every cell of the grid: the in-bounds address is computed here,
// and everything else (an array not made yet, a subscript out of range) is
// the whole operation out of line. A request of one or two subscripts goes
// there in registers, so the usual path never builds it in memory.
void* FrameElemFull(const ElementRequest* request);
[[gnu::cold]] void* FrameElemShort(uint8_t type, uint8_t dimCount, uint32_t elementSize, ArrayDescriptor* descriptor,
                                   ArrayShape* shape, int32_t first, int32_t second);
[[gnu::always_inline]] inline void* FrameElemOut(const ElementRequest* r) {
  if (r->dimCount == 1 || r->dimCount == 2)
    return FrameElemShort(r->elementType, r->dimCount, r->elementSize, r->descriptor, r->shape, r->subscripts[0],
                          r->dimCount == 2 ? r->subscripts[1] : 0);
  return FrameElemFull(r);
}
[[gnu::always_inline]] inline void* RtElem(const ElementRequest* r) {
  const ArrayDescriptor* d = r->descriptor;
  if (!d->storage) [[unlikely]]
    return FrameElemOut(r);
  const uint32_t* counts = d->shape->counts;
  uint32_t n = r->dimCount - 1u;
  auto last = static_cast<uint32_t>(r->subscripts[n]);
  if (last >= counts[n]) [[unlikely]]
    return FrameElemOut(r);
  size_t index = last;
  while (n-- > 0) {
    auto s = static_cast<uint32_t>(r->subscripts[n]);
    if (s >= counts[n]) [[unlikely]]
      return FrameElemOut(r);
    index = index * counts[n] + s;
  }
  return static_cast<uint8_t*>(d->storage) + index * r->elementSize;
}

// Raises the counter overflow of RtForStep.
void FrameStepOverflow();
inline void RtForStep(int16_t* counter, const int16_t* step) {
  const int16_t old = *counter;
  const int16_t s = *step;
  const auto sum = static_cast<int16_t>(static_cast<uint16_t>(old) + static_cast<uint16_t>(s));
  if ((s > 0 && sum < old) || (s < 0 && sum > old)) [[unlikely]] {
    FrameStepOverflow();
    return;
  }
  *counter = sum;
}

// The real check runs after every real step: the flags are read here, and
// only when one that raises is set does the check go out of line to clear
// them all and raise.
void RealFlagsRaised(uint16_t statusWord, uint32_t mxcsr);
[[gnu::always_inline]] inline void RtCheckReal() {
  uint16_t sw;
  uint32_t csr;
  // MXCSR first: its store need not wait for the x87 step that fnstsw
  // waits for. sw stays early-clobbered, so csr's address is never formed
  // in %rax.
  asm volatile("stmxcsr %1\n\tfnstsw %%ax" : "=&a"(sw), "=m"(csr) : : "memory");
  if ((sw | csr) & 0x0D) [[unlikely]]  // invalid, zero-divide, overflow
    RealFlagsRaised(sw, csr);
}
