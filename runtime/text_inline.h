// The operand stack's small steps, inline wherever they are used: the text
// operations run them for every line of a tile. Also those operations' usual
// ways: the pushes and the short search.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/state.h"
#include "runtime/text.h"

// Whether p lies inside the used part of the store, in one unsigned
// compare: below the area's start wraps to a large offset, and without an
// area used is 0.
[[gnu::always_inline]] inline bool TextInStore(const uint8_t* p) {
  const TextState& s = Runtime.text;
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s.space) < s.used;
}

// Pops the top operand into *out (the descriptor, not a copy of the bytes).
// An empty stack gives the empty text.
[[gnu::always_inline]] inline void TextPop(TextValue* out) {
  TextState& s = Runtime.text;
  if (!s.stack || s.depth == 0) [[unlikely]] {
    TextSet(out, TkUnset, 0, nullptr);
    return;
  }
  TextCopy(out, s.stack[--s.depth].ref);
}

// Makes v the owner of the block that holds v->bytes.
[[gnu::always_inline]] inline void TextSetOwner(TextValue* v) { std::memcpy(v->bytes - kBlockHeader, &v, sizeof v); }

// Frees the block of a variable's old text (an assignment overwriting it, an
// argument record going away). Bytes outside the store (a descriptor left
// over from a store released by TextFreeAll) have no block to free.
[[gnu::always_inline]] inline void TextReleaseOwned(TextValue* v) {
  if (v->bytes && TextInStore(v->bytes - kBlockHeader)) {
    TextValue* none = nullptr;
    std::memcpy(v->bytes - kBlockHeader, &none, sizeof none);
  }
}

// Releases a popped operand if it is a temporary; a variable pushed by
// reference is left alone. *t reads as the empty text afterwards.
[[gnu::always_inline]] inline void TextRelease(TextValue* t) {
  if (t->kind != TkTemporary) return;
  TextReleaseOwned(t);
  TextSet(t, TkTemporary, 0, nullptr);
}

// Releases a consumed temporary whose bytes nobody reads again. When its
// block is the last one the store ends before it once more, as a compaction
// would leave it: a loop that cuts a text and reads its number on every line
// then never fills the store.
[[gnu::always_inline]] inline void TextReleaseLast(TextValue* t) {
  if (t->kind != TkTemporary) return;
  if (t->bytes && TextInStore(t->bytes - kBlockHeader)) {
    TextState& s = Runtime.text;
    uint8_t* head = t->bytes - kBlockHeader;
    // A temporary's length is its block's.
    if (t->bytes + t->length == s.space + s.used) s.used = static_cast<size_t>(head - s.space);
    TextValue* none = nullptr;
    std::memcpy(head, &none, sizeof none);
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
    std::memcpy(&oldLength, old - kBlockHeader + kBlockLength, 4);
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
  std::memcpy(block + kBlockFrame, &sizeWord, 8);
  TextCopyBytes(block + kBlockHeader, bytes, n);
  s.used = at + size_t{n} + kBlockHeader;
  TextSet(v, TkVariable, n, block + kBlockHeader);
  return true;
}

// The usual push of a new temporary of n bytes: a stack entry free, n not 0
// and room at the end of the store, so that nothing moves and the source is
// read where it is. False, with nothing done, otherwise.
[[gnu::always_inline]] inline bool TextPushTempInPlace(const uint8_t* bytes, uint32_t n) {
  TextState& s = Runtime.text;
  const size_t used = s.used;
  const uint16_t depth = s.depth;
  TextStackEntry* const stack = s.stack;
  if (n == 0 || !stack || depth >= kTextStackEntries || s.units * kTextUnit - used < size_t{n} + kBlockHeader)
    return false;
  // The block's bytes first, the descriptors and counts after: stores of
  // bytes may alias anything, so what is stored after them is what the next
  // operation can be handed in registers.
  uint8_t* const block = s.space + used;
  TextStackEntry& e = stack[depth];
  TextValue* room = &e.room;
  const uint64_t sizeWord = uint64_t{n} << 32;  // frame 0, then the length
  std::memcpy(block, &room, sizeof room);
  std::memcpy(block + kBlockFrame, &sizeWord, 8);
  TextCopyBytes(block + kBlockHeader, bytes, n);
  e.ref = room;
  TextSet(room, TkTemporary, n, block + kBlockHeader);
  s.used = used + size_t{n} + kBlockHeader;
  s.depth = static_cast<uint16_t>(depth + 1);
  return true;
}

// Pushes a new temporary holding a copy of n bytes. The bytes may lie in the
// store: they are copied before the store can move.
[[gnu::always_inline]] inline void TextPushTemp(const uint8_t* bytes, uint32_t n) {
  if (!TextPushTempInPlace(bytes, n)) TextPushTempChecked(bytes, n);
}

// Whether n bytes at a and b are the same. Up to 32 bytes are compared in
// two overlapping loads from each side, none reaching past the n bytes.
template <typename Word>
[[gnu::always_inline]] inline bool TextSameEnds(const uint8_t* a, const uint8_t* b, size_t n) {
  Word a0, a1, b0, b1;
  __builtin_memcpy(&a0, a, sizeof a0);
  __builtin_memcpy(&b0, b, sizeof b0);
  __builtin_memcpy(&a1, a + n - sizeof a1, sizeof a1);
  __builtin_memcpy(&b1, b + n - sizeof b1, sizeof b1);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool TextSameLongBytes(const uint8_t* a, const uint8_t* b, size_t n);

[[gnu::always_inline]] inline bool TextSameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8) {
    if (n <= 16) return TextSameEnds<uint64_t>(a, b, n);
    if (n <= 32) return TextSameEnds<uint64_t>(a, b, 16) && TextSameEnds<uint64_t>(a + n - 16, b + n - 16, 16);
    return TextSameLongBytes(a, b, n);
  }
  if (n >= 4) return TextSameEnds<uint32_t>(a, b, n);
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Places of byte c in the 32 bytes at p, one bit each.
[[gnu::always_inline]] inline uint32_t TextPlaces32(const uint8_t* p, uint8_t c) {
  const __m128i k = _mm_set1_epi8(static_cast<char>(c));
  const auto low =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k)));
  const auto high = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), k)));
  return low | high << 16;
}

// RtInstr's result from position from + 1 on, when the answer needs no
// search or the search is that of every tile line: a pattern of up to 32
// bytes in a text of up to 32 bytes that lies in the store, far enough from
// its end that 32 bytes can be loaded (places past the text are masked
// off). -1 for any other search.
[[gnu::always_inline]] inline int32_t TextFindInShort(const TextValue* text, const TextValue* pattern, uint32_t from) {
  const TextState& s = Runtime.text;
  const uint32_t tl = text->length;
  const uint32_t pl = pattern->length;
  const uint8_t* t = text->bytes;
  if (tl == 0 || from >= tl || tl < pl) return 0;
  if (pl == 0) return static_cast<int32_t>(from + 1);
  if (from > tl - pl) return 0;
  if (pl > 32 || tl > 32 || t < s.space || t + 32 > s.space + s.units * kTextUnit) return -1;
  const uint8_t* p = pattern->bytes;
  uint32_t hits = TextPlaces32(t, p[0]);
  if (pl > 1) hits &= TextPlaces32(t, p[1]) >> 1;
  hits &= (2u << (tl - pl)) - 1;  // 2u << 31 wraps to 0: every place
  hits &= ~0u << from;
  for (; hits; hits &= hits - 1) {
    const auto at = static_cast<uint32_t>(__builtin_ctz(hits));
    if (pl <= 2 || TextSameBytes(t + at + 2, p + 2, pl - 2)) return static_cast<int32_t>(at + 1);
  }
  return 0;
}
