// The operand stack's small steps, inline for the text operations that run
// for every line of a tile. TextPop, TextRelease, TextReleaseOwned and
// TextSetOwner are these same steps, out of line, for everyone else.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/state.h"
#include "runtime/text.h"

// Whether p lies inside the used part of the store.
[[gnu::always_inline]] inline bool TextInStore(const uint8_t* p) {
  const TextState& s = Runtime.text;
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(s.space);
  return s.space && a >= b && a < b + s.used;
}

[[gnu::always_inline]] inline void TextPopInline(TextValue* out) {
  TextState& s = Runtime.text;
  if (!s.stack || s.depth == 0) [[unlikely]] {
    TextSet(out, TkUnset, 0, nullptr);
    return;
  }
  TextCopy(out, s.stack[--s.depth].ref);
}

[[gnu::always_inline]] inline void TextSetOwnerInline(TextValue* v) {
  std::memcpy(v->bytes - kBlockHeader, &v, sizeof v);
}

// Bytes outside the store (a descriptor left over from a store released by
// TextFreeAll) have no block to free.
[[gnu::always_inline]] inline void TextReleaseOwnedInline(TextValue* v) {
  if (v->bytes && TextInStore(v->bytes - kBlockHeader)) {
    TextValue* none = nullptr;
    std::memcpy(v->bytes - kBlockHeader, &none, sizeof none);
  }
}

[[gnu::always_inline]] inline void TextReleaseInline(TextValue* t) {
  if (t->kind != TkTemporary) return;
  TextReleaseOwnedInline(t);
  TextSet(t, TkTemporary, 0, nullptr);
}
