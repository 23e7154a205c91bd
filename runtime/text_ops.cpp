// The text operations the conversion calls: pushing, assigning, joining,
// cutting, searching, measuring. An operation releases what it popped before
// it pushes its result, so a compaction on the push never sees a stale owner.
#include <cstring>

#include "runtime/state.h"
#include "runtime/text.h"

namespace {

void PushEmpty() { TextPushTemp(nullptr, 0); }

// The result of a cut: count bytes of t from offset from.
void PushCut(TextValue* t, uint32_t from, uint32_t count) {
  TextScratch scratch(count);
  if (!scratch.bytes) {
    TextRelease(t);
    RtRaise(7, 0x7A01);
    PushEmpty();
    return;
  }
  if (count) std::memcpy(scratch.bytes, t->bytes + from, count);
  TextRelease(t);
  TextPushTemp(scratch.bytes, count);
}

// Offset of the first match of pat at or after from, or -1. A short line is
// scanned in place (a tile line is a few dozen bytes); a long one with
// memchr, and a text full of near misses goes on with memmem, which stays
// linear.
int64_t FindFrom(const uint8_t* text, size_t length, size_t from, const uint8_t* pat, size_t plen) {
  const uint8_t* p = text + from;
  const uint8_t* last = text + (length - plen);
  if (plen <= 8 && last - p < 64) {
    for (; p <= last; ++p) {
      if (*p != pat[0]) continue;
      size_t k = 1;
      while (k < plen && p[k] == pat[k]) ++k;
      if (k == plen) return p - text;
    }
    return -1;
  }
  for (int misses = 0; p <= last; ++misses) {
    if (misses == 8) {
      const void* at = memmem(p, static_cast<size_t>(text + length - p), pat, plen);
      return at ? static_cast<const uint8_t*>(at) - text : -1;
    }
    p = static_cast<const uint8_t*>(std::memchr(p, pat[0], static_cast<size_t>(last - p) + 1));
    if (!p) return -1;
    if (std::memcmp(p + 1, pat + 1, plen - 1) == 0) return p - text;
    ++p;
  }
  return -1;
}

}  // namespace

void RtStrPushConst(const TextValue* c) { TextPushTemp(c->bytes, c->length); }

void RtStrAssign(TextValue* v) {
  TextValue value;
  TextPop(&value);
  if (v->kind == TkFixed2 || v->kind == TkFixed3) {
    TextRelease(&value);
    RtRaise(13, 0xC201);
    return;
  }
  // A variable's text is copied before v lets go of its old block, so a
  // failed copy leaves v as it was, and v can be its own source.
  if (value.kind != TkTemporary) {
    TextPushTemp(value.bytes, value.length);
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
    RtRaise(15, 0xC401);
    PushEmpty();
    return;
  }
  uint32_t n = left.length + right.length;
  TextScratch scratch(n);
  if (!scratch.bytes) {
    TextRelease(&right);
    TextRelease(&left);
    RtRaise(7, 0x7A01);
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
    RtRaise(5, 0x9901);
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
    RtRaise(5, 0x9B01);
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
    RtRaise(5, 0x9A01);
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

int32_t RtInstr(int32_t start) {
  TextValue text, pattern;
  TextPop(&text);
  TextPop(&pattern);
  if (start < 1) {
    TextRelease(&text);
    TextRelease(&pattern);
    RtRaise(5, 0x9801);
    return 0;
  }
  auto from = static_cast<uint32_t>(start - 1);
  int32_t found = 0;
  if (text.length == 0 || from >= text.length || text.length < pattern.length) {
    found = 0;
  } else if (pattern.length == 0) {
    found = start;
  } else if (from <= text.length - pattern.length) {
    int64_t at = FindFrom(text.bytes, text.length, from, pattern.bytes, pattern.length);
    found = at < 0 ? 0 : static_cast<int32_t>(at + 1);
  }
  TextRelease(&text);
  TextRelease(&pattern);
  return found;
}
