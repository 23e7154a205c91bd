// Text values: the movable store, the operand stack, the scratch area, the
// argument area. The operations the conversion calls are in rt.h; these are
// the ones other runtime modules build on.
#pragma once

#include <cstdint>

#include "runtime/rt.h"

struct TextState {
  // Filled in by the text module.
  int placeholder;
};

// Pushes a new temporary holding a copy of n bytes.
void TextPushTemp(const uint8_t* bytes, uint32_t n);
// Pops the top operand into *out (the descriptor, not a copy of the bytes).
void TextPop(TextValue* out);
// Releases a popped operand if it is a temporary (or an old variable text).
void TextRelease(TextValue* t);
// Discards every entry of the stack, releasing the temporaries.
void TextStackDiscard();
uint16_t TextStackDepth();
// Pops and releases entries until the stack holds depth entries.
void TextStackCut(uint16_t depth);
// Releases the whole store (end of run).
void TextFreeAll();

// The decimal form of RtVal for a text that is known to start a number
// (the console's field reader uses it without RtVal's first-byte and blank
// rules). *out receives the typed value.
enum ValStatus { ValOk, ValNoNumber, ValOutOfRange };
ValStatus ValReadDecimal(const uint8_t* p, uint32_t n, long double* out);
