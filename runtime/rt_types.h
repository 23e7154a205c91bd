// The runtime's types that every module's header shares: the text
// descriptor, the element type codes and the records the conversion hands to
// the runtime. rt.h adds the operations.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- texts

// Kind byte of a TextValue.
enum TextKind : uint8_t {
  TkUnset = 0x00,     // never assigned; reads as the empty text
  TkVariable = 0x10,  // variable or array element; owns its block
  TkFixed1 = 0x11,    // fixed-length forms (never made by the conversion)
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

// ---------------------------------------------------------------- codes

// Open mode codes of RtOpen, the rows of OpenModeTable (runtime/channels.h).
enum OpenModeCode : uint16_t {
  OmDefault = 0,  // opens as OmRecordUpdate
  OmTextInput = 1,
  OmTextOutput = 2,  // a new file
  OmTextAppend = 3,
  OmRecordInput = 4,
  OmRecordOutput = 5,
  OmRecordUpdate = 6,
  OmRecordExisting = 7,
  OmBinaryInput = 8,
  OmBinaryOutput = 9,  // a new file
  OmBinaryUpdate = 10,
  OmTextReplace = 11,  // created, or emptied
};
constexpr uint16_t kOpenModeCount = 12;

// Sharing codes of RtOpen; 4 or more share nothing.
enum SharingCode : uint16_t {
  ShDefault = 0,  // the open mode's own
  ShRead = 1,
  ShWrite = 2,
  ShReadWrite = 3,
};

// Separator codes of RtPrintItem: what follows the item.
enum PrintSeparator : int16_t {
  PsEndOfLine = 0,  // CR LF
  PsNextZone = 1,   // blanks up to the next print zone
  PsNothing = 2,
};

// Prompt kinds of RtInputPrompt.
enum PromptKind : int16_t {
  PkQuestion = 0,         // "? " only
  PkText = 1,             // the pushed text only
  PkTextAndQuestion = 2,  // the pushed text, then "? "
};
