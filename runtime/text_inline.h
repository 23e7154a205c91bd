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

// Releases a consumed temporary whose bytes nobody reads again. When its
// block is the last one the store ends before it once more, as a compaction
// would leave it: a loop that cuts a text and reads its number on every line
// then never fills the store.
[[gnu::always_inline]] inline void TextReleaseLastInline(TextValue* t) {
  if (t->kind != TkTemporary) return;
  if (t->bytes && TextInStore(t->bytes - kBlockHeader)) {
    TextState& s = Runtime.text;
    uint8_t* head = t->bytes - kBlockHeader;
    TextValue* none = nullptr;
    std::memcpy(head, &none, sizeof none);
    uint32_t length;
    std::memcpy(&length, t->bytes - 4, 4);
    if (t->bytes + length == s.space + s.used) s.used = static_cast<size_t>(head - s.space);
  }
  TextSet(t, TkTemporary, 0, nullptr);
}

// The push of n bytes (not in the store) and their assignment to the
// variable v in one, when nothing can move or fail: a stack entry free for
// the temporary, n not 0, room in the store. The new block is v's from the
// start and v's old block is given back; when that old block is the last
// one the new block takes its place, which is what a compaction would make
// of the free block, and nothing else can tell. False, with nothing done,
// otherwise.
[[gnu::always_inline]] inline bool TextAssignInPlace(TextValue* v, const uint8_t* bytes, uint32_t n) {
  TextState& s = Runtime.text;
  if (n == 0 || !s.stack || s.depth >= kTextStackEntries) return false;
  uint8_t* const space = s.space;
  const size_t used = s.used;
  size_t at = used;
  uint8_t* const old = v->bytes;
  bool releaseOld = false;
  if (old && TextInStore(old - kBlockHeader)) {
    uint32_t oldLength;
    std::memcpy(&oldLength, old - 4, 4);
    if (old + oldLength == space + used)
      at = static_cast<size_t>(old - space) - kBlockHeader;
    else
      releaseOld = true;
  }
  if (s.units * kTextUnit - at < size_t{n} + kBlockHeader) return false;
  if (releaseOld) {
    TextValue* none = nullptr;
    std::memcpy(old - kBlockHeader, &none, sizeof none);
  }
  uint8_t* const block = space + at;
  const uint64_t sizeWord = uint64_t{n} << 32;  // frame 0, then the length
  std::memcpy(block, &v, sizeof v);
  std::memcpy(block + sizeof(TextValue*), &sizeWord, 8);
  TextCopyBytes(block + kBlockHeader, bytes, n);
  s.used = at + size_t{n} + kBlockHeader;
  TextSet(v, TkVariable, n, block + kBlockHeader);
  return true;
}

// The usual push of a new temporary of n bytes: a stack entry free, n not 0
// and room at the end of the store, so that nothing moves and the source is
// read where it is. False, with nothing done, otherwise.
[[gnu::always_inline]] inline bool TextPushTempInline(const uint8_t* bytes, uint32_t n) {
  TextState& s = Runtime.text;
  const size_t used = s.used;
  if (n == 0 || !s.stack || s.depth >= kTextStackEntries || s.units * kTextUnit - used < size_t{n} + kBlockHeader)
    return false;
  uint8_t* const block = s.space + used;
  TextStackEntry& e = s.stack[s.depth++];
  TextValue* room = &e.room;
  e.ref = room;
  const uint64_t sizeWord = uint64_t{n} << 32;  // frame 0, then the length
  std::memcpy(block, &room, sizeof room);
  std::memcpy(block + sizeof(TextValue*), &sizeWord, 8);
  TextCopyBytes(block + kBlockHeader, bytes, n);
  s.used = used + size_t{n} + kBlockHeader;
  TextSet(room, TkTemporary, n, block + kBlockHeader);
  return true;
}
