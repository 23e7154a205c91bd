// Text values: the movable store, the operand stack, the scratch area, the
// argument area. The operations the conversion calls are in rt.h; these are
// the ones other runtime modules build on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/rt_types.h"

// The store grows and shrinks in units of this many bytes.
constexpr size_t kTextUnit = 262144;
// A block of the store is this header and then the text's bytes. With
// 64-bit pointers the header is 16 bytes, not 12; every size formula uses
// kBlockHeader, every access to a field its offset.
struct TextBlockHeader {
  TextValue* owner;  // null: free
  uint32_t frame;    // 0: the main level
  uint32_t length;
};
constexpr size_t kBlockHeader = sizeof(TextBlockHeader);
constexpr size_t kBlockOwner = offsetof(TextBlockHeader, owner);
constexpr size_t kBlockLength = offsetof(TextBlockHeader, length);
// Frame and length, side by side, are stored as one 8-byte word.
constexpr size_t kBlockFrame = offsetof(TextBlockHeader, frame);
static_assert(kBlockOwner == 0 && kBlockLength == kBlockFrame + 4 && kBlockHeader == kBlockLength + 4);
constexpr uint16_t kTextStackEntries = 85;
constexpr uint32_t kScratchSize = 512;
constexpr uint32_t kArgAreaSize = 65535;

struct TextStackEntry {
  TextValue* ref;  // the variable itself, or room
  TextValue room;  // a pushed temporary; owner of its block
};

// One record of the argument area. The descriptor is 8-aligned because the
// store writes through it when its block moves, so a record takes 24 bytes.
struct ArgRecord {
  uint8_t kind;  // 0x10
  uint8_t reserved[3];
  uint32_t frame;
  TextValue text;
};
constexpr uint32_t kArgRecordSize = sizeof(ArgRecord);

struct TextState {
  // StringSpace: units * kTextUnit bytes, blocks end to end up to used.
  uint8_t* space;
  size_t units;
  size_t used;
  uint32_t compactions;  // how many compactions ran (for measuring reuse)

  // TextStack: obtained on the first push, kept for the run.
  TextStackEntry* stack;
  uint16_t depth;

  uint8_t scratch[kScratchSize];

  // ArgArea: exists while it holds a record.
  uint8_t* argArea;
  uint16_t argCount;
  uint16_t argUsed;
  TextValue argEmpty;  // handed out when a record cannot be made

  // Memory for everything above; null means malloc and realloc. Tests put
  // failing ones here. Whatever they return is given back with free.
  void* (*allocate)(size_t size);
  void* (*resize)(void* block, size_t size);
};

// The whole of TextPushTemp (runtime/text_inline.h), for when the store must
// first be made, closed up or grown, or the stack made or found full.
void TextPushTempChecked(const uint8_t* bytes, uint32_t n);
// The whole of RtStrPushVar and RtInstr, for what their inline ways leave.
void TextPushVarChecked(TextValue* v);
int32_t TextInstrChecked(int32_t start);
// A new temporary of n bytes assigned to v at once: TextPushTemp and then
// RtStrAssign(v). The bytes must not lie in the store.
void TextAssignCopy(TextValue* v, const uint8_t* bytes, uint32_t n);

// Copies n bytes between buffers that do not overlap. Texts are mostly short:
// up to 32 bytes take two overlapping moves and no call.
[[gnu::always_inline]] inline void TextCopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 32) {
    __builtin_memcpy(to, from, n);
  } else if (n >= 16) {
    uint8_t a[16], b[16];
    __builtin_memcpy(a, from, 16);
    __builtin_memcpy(b, from + n - 16, 16);
    __builtin_memcpy(to, a, 16);
    __builtin_memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    __builtin_memcpy(&a, from, 8);
    __builtin_memcpy(&b, from + n - 8, 8);
    __builtin_memcpy(to, &a, 8);
    __builtin_memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    __builtin_memcpy(&a, from, 4);
    __builtin_memcpy(&b, from + n - 4, 4);
    __builtin_memcpy(to, &a, 4);
    __builtin_memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}
// Discards every entry of the stack, releasing the temporaries. Safe at any
// moment, before the first push too.
void TextStackDiscard();
uint16_t TextStackDepth();
// Pops and releases entries until the stack holds depth entries.
void TextStackCut(uint16_t depth);
// Releases the whole store, the stack and the argument area (end of run).
// Descriptors that still point into the store are stale afterwards; the
// state is as before the first use.
void TextFreeAll();

// Descriptors are written and copied as two 8-byte words (kind, reserved and
// length; bytes): a copy read right after a write is then forwarded from the
// store buffer instead of waiting for it.
inline void TextCopy(TextValue* to, const TextValue* from) {
  uint64_t head, bytes;
  __builtin_memcpy(&head, from, 8);
  __builtin_memcpy(&bytes, reinterpret_cast<const uint8_t*>(from) + 8, 8);
  asm("" : "+r"(head), "+r"(bytes));  // keeps the compiler from one 16-byte move
  __builtin_memcpy(to, &head, 8);
  __builtin_memcpy(reinterpret_cast<uint8_t*>(to) + 8, &bytes, 8);
}
inline void TextSet(TextValue* to, uint8_t kind, uint32_t length, uint8_t* bytes) {
  uint64_t head = kind | uint64_t{length} << 32;
  asm("" : "+r"(head), "+r"(bytes));
  __builtin_memcpy(to, &head, 8);
  __builtin_memcpy(reinterpret_cast<uint8_t*>(to) + 8, &bytes, 8);
}
static_assert(sizeof(TextValue) == 16 && offsetof(TextValue, length) == 4 && offsetof(TextValue, bytes) == 8);

// The scratch buffer of one operation: the fixed area up to 512 bytes, a
// buffer of its own above that, released with it. bytes is null when that
// buffer cannot be had.
struct TextScratch {
  uint8_t* bytes;
  uint8_t* heap;
  explicit TextScratch(uint32_t n);
  ~TextScratch();
  TextScratch(const TextScratch&) = delete;
  TextScratch& operator=(const TextScratch&) = delete;
};

// The decimal form of RtVal for a text that is known to start a number
// (the console's field reader uses it without RtVal's first-byte and blank
// rules). *out receives the typed value.
enum ValStatus { ValOk, ValNoNumber, ValOutOfRange };
ValStatus ValReadDecimal(const uint8_t* p, uint32_t n, long double* out);
// The same, also telling the type the value was rounded to.
ValStatus ValReadDecimalTyped(const uint8_t* p, uint32_t n, long double* out, ElementType* type);
// RtVal's own short way: the usual text of a tile (optional sign, digits,
// optionally a point and digits, nothing else, up to 18 significant digits)
// read to the same bits as the general reader reads it. False, with *out
// untouched, for any other text; such a text reads through ValReadText.
bool ValShortDecimal(const uint8_t* p, uint32_t n, long double* out);
// The same for the texts a tile writes most (a sign or none, one to nine
// digits, a point and one or two decimals or none), in fewer steps; false,
// with *out untouched, for any other text (runtime/text_val_short.cpp).
bool ValShortTile(const uint8_t* p, uint32_t n, long double* out);
// That value stored as a single, as a single variable takes RtVal's result:
// for a value the store cannot overflow (nine digits at the most).
bool ValShortTileSingle(const uint8_t* p, uint32_t n, float* out);
// Its exact way, which it tries first: a sign or none, one to seven digits,
// a point and two decimals, the digits together below 2^24; false, with
// *out untouched, for any other text.
bool ValExactTileSingle(const uint8_t* p, uint32_t n, float* out);
// The same where more than 8 bytes can be loaded from p (readable), which
// lets it read the digits a word at a time: equal to it on every text, and
// also taking a sign or none and one to seven digits alone, as an integer;
// false too when fewer bytes are readable.
bool ValExactTileSingleAhead(const uint8_t* p, uint32_t n, uint32_t readable, float* out);
// All of RtVal's reading of a text: blanks, the first byte, the radix forms.
// Never ValNoNumber: a text without a number reads as the 16-bit 0.
ValStatus ValReadText(const uint8_t* p, uint32_t n, long double* out, ElementType* type);
