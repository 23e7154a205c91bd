// The text operations the conversion calls: pushing, assigning, joining,
// cutting, searching, measuring. An operation releases what it popped before
// it pushes its result, so a compaction on the push never sees a stale owner.
#include <emmintrin.h>

#include <cstring>

#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

// The push for the ways that are not an operation's usual one, out of line
// so that the usual way saves no registers for it.
[[gnu::noinline]] void PushTempAside(const uint8_t* bytes, uint32_t n) { TextPushTemp(bytes, n); }

void PushEmpty() { PushTempAside(nullptr, 0); }

// The result of a cut: count bytes of t from offset from.
void PushCut(TextValue* t, uint32_t from, uint32_t count) {
  // When the result fits the fixed scratch area and the end of the store,
  // nothing can move or fail on the way: the bytes go from the operand
  // straight into the new block, above the operand's own.
  if (count <= kScratchSize && TextPushTempInPlace(t->bytes + from, count)) {
    TextRelease(t);
    return;
  }
  TextScratch scratch(count);
  if (!scratch.bytes) {
    TextRelease(t);
    RtRaise(ErOutOfMemory, 0x7A01);
    PushEmpty();
    return;
  }
  if (count) std::memcpy(scratch.bytes, t->bytes + from, count);
  TextRelease(t);
  PushTempAside(scratch.bytes, count);
}

}  // namespace

bool TextSameLongBytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

namespace {

// A text full of near misses goes on here, from place at on.
[[gnu::noinline]] int64_t FindWithMemmem(const uint8_t* text, size_t length, size_t at, const uint8_t* pat,
                                         size_t plen) {
  const void* found = memmem(text + at, length - at, pat, plen);
  return found ? static_cast<const uint8_t*>(found) - text : -1;
}

// Places in the 16 bytes at p where the pattern's first two bytes stand, one
// bit each. The block's last place is always kept: its next byte lies beyond
// the block.
uint32_t Candidates(const uint8_t* p, __m128i first, __m128i second, uint32_t anyNext) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, first)));
  auto nexts = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, second)));
  return hits & ((nexts >> 1) | 0x8000 | anyNext);
}

// Offset of the first match of pat at or after from, or -1; the caller has
// made sure that from <= length - plen. Sixteen places a step, the last step
// taken from the text's last sixteen bytes so that no load reaches past the
// text; a text full of near misses goes on with memmem, which stays linear.
int64_t FindFrom(const uint8_t* text, size_t length, size_t from, const uint8_t* pat, size_t plen) {
  const size_t last = length - plen;
  if (length < 16) {
    for (size_t pos = from; pos <= last; ++pos)
      if (text[pos] == pat[0] && TextSameBytes(text + pos + 1, pat + 1, plen - 1)) return static_cast<int64_t>(pos);
    return -1;
  }
  const __m128i first = _mm_set1_epi8(static_cast<char>(pat[0]));
  const __m128i second = _mm_set1_epi8(static_cast<char>(plen > 1 ? pat[1] : 0));
  const uint32_t anyNext = plen > 1 ? 0 : 0xFFFF;
  int misses = 0;
  for (size_t pos = from;;) {
    size_t base = pos;
    uint32_t hits;
    if (pos + 16 <= length) {
      hits = Candidates(text + pos, first, second, anyNext);
    } else {
      base = length - 16;  // overlaps places already looked at: those are masked
      hits = Candidates(text + base, first, second, anyNext) & (~0u << (pos - base));
    }
    if (last - base < 15) hits &= (2u << (last - base)) - 1;  // no place beyond last
    for (; hits; hits &= hits - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(hits));
      if (TextSameBytes(text + at + 1, pat + 1, plen - 1)) return static_cast<int64_t>(at);
      if (++misses == 8) return FindWithMemmem(text, length, at + 1, pat, plen);
    }
    if (last - base < 16) return -1;
    pos = base + 16;
  }
}

}  // namespace

void RtStrAssign(TextValue* v) {
  TextValue value;
  TextPop(&value);
  if (v->kind == TkFixed2 || v->kind == TkFixed3) {
    TextRelease(&value);
    RtRaise(ErWrongType, 0xC201);
    return;
  }
  // A variable's text is copied before v lets go of its old block, so a
  // failed copy leaves v as it was, and v can be its own source.
  if (value.kind != TkTemporary) {
    PushTempAside(value.bytes, value.length);
    TextPop(&value);
  }
  if (v->kind == TkVariable) TextReleaseOwned(v);
  TextSet(v, TkVariable, value.length, value.bytes);
  if (v->bytes) TextSetOwner(v);
}

void RtStrConcat() {
  TextValue right, left;
  TextPop(&right);
  TextPop(&left);
  if (left.length > 2147483647u - right.length) {
    TextRelease(&right);
    TextRelease(&left);
    RtRaise(ErTextTooLong, 0xC401);
    PushEmpty();
    return;
  }
  uint32_t n = left.length + right.length;
  TextScratch scratch(n);
  if (!scratch.bytes) {
    TextRelease(&right);
    TextRelease(&left);
    RtRaise(ErOutOfMemory, 0x7A01);
    PushEmpty();
    return;
  }
  if (left.length) std::memcpy(scratch.bytes, left.bytes, left.length);
  if (right.length) std::memcpy(scratch.bytes + left.length, right.bytes, right.length);
  TextRelease(&right);
  TextRelease(&left);
  TextPushTemp(scratch.bytes, n);
}

int32_t RtLen() {
  TextValue t;
  TextPop(&t);
  auto n = static_cast<int32_t>(t.length);
  TextRelease(&t);
  return n;
}

void RtLeft(int32_t n) {
  TextValue t;
  TextPop(&t);
  if (n < 0) {
    TextRelease(&t);
    RtRaise(ErInvalidArgument, 0x9901);
    PushEmpty();
    return;
  }
  uint32_t count = static_cast<uint32_t>(n) < t.length ? static_cast<uint32_t>(n) : t.length;
  PushCut(&t, 0, count);
}

void RtRight(int32_t n) {
  TextValue t;
  TextPop(&t);
  if (n < 0) {
    TextRelease(&t);
    RtRaise(ErInvalidArgument, 0x9B01);
    PushEmpty();
    return;
  }
  uint32_t count = static_cast<uint32_t>(n) < t.length ? static_cast<uint32_t>(n) : t.length;
  PushCut(&t, t.length - count, count);
}

void RtMid(int32_t start, int32_t count) {
  TextValue t;
  TextPop(&t);
  if (start < 1 || count < 0) {
    TextRelease(&t);
    RtRaise(ErInvalidArgument, 0x9A01);
    PushEmpty();
    return;
  }
  auto from = static_cast<uint32_t>(start - 1);
  if (from >= t.length) {
    PushCut(&t, 0, 0);
    return;
  }
  uint32_t rest = t.length - from;
  PushCut(&t, from, static_cast<uint32_t>(count) < rest ? static_cast<uint32_t>(count) : rest);
}

// Every search that does not take the short way of RtInstr.
int32_t TextInstrChecked(int32_t start) {
  TextValue text, pattern;
  TextPop(&text);
  TextPop(&pattern);
  if (start < 1) [[unlikely]] {
    TextRelease(&text);
    TextRelease(&pattern);
    RtRaise(ErInvalidArgument, 0x9801);
    return 0;
  }
  // The answers that need no search come from the short way too; what it
  // leaves is a search with a place to look at.
  const auto from = static_cast<uint32_t>(start - 1);
  int32_t found = TextFindInShort(&text, &pattern, from);
  if (found < 0) {
    const int64_t at = FindFrom(text.bytes, text.length, from, pattern.bytes, pattern.length);
    found = at < 0 ? 0 : static_cast<int32_t>(at + 1);
  }
  TextReleaseLast(&text);
  TextReleaseLast(&pattern);
  return found;
}
