// StringSpace and the TextStack. Every text byte of a variable or a
// temporary lives in one block of the store; the block names its owner, so
// the store can close up free room and move without losing anyone.
#include "runtime/text.h"

#include <cstdlib>
#include <cstring>

#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text_inline.h"

namespace {

TextState& St() { return Runtime.text; }

void* Allocate(size_t n) { return St().allocate ? St().allocate(n) : std::malloc(n); }
void* Resize(void* p, size_t n) { return St().resize ? St().resize(p, n) : std::realloc(p, n); }

// Blocks lie at any byte offset: headers are copied, never dereferenced.
TextBlockHeader ReadHead(const uint8_t* at) {
  TextBlockHeader h;
  std::memcpy(&h, at, sizeof h);
  return h;
}
void WriteOwner(uint8_t* at, TextValue* owner) { std::memcpy(at, &owner, sizeof owner); }

size_t Capacity() { return St().units * kTextUnit; }

// After the store moved: every owner is pointed at its block again.
void RepointAll() {
  TextState& s = St();
  for (size_t at = 0; at < s.used;) {
    TextBlockHeader h = ReadHead(s.space + at);
    if (h.owner && h.owner->length != 0) h.owner->bytes = s.space + at + kBlockHeader;
    at += kBlockHeader + h.length;
  }
}

// Closes up the free blocks in one pass and shrinks the store to what is
// left; gives the free room.
size_t Compact() {
  TextState& s = St();
  ++s.compactions;
  size_t to = 0;
  for (size_t at = 0; at < s.used;) {
    TextBlockHeader h = ReadHead(s.space + at);
    size_t size = kBlockHeader + h.length;
    if (h.owner) {
      if (to != at) {
        std::memmove(s.space + to, s.space + at, size);
        if (h.owner->length != 0) h.owner->bytes = s.space + to + kBlockHeader;
      }
      to += size;
    }
    at += size;
  }
  s.used = to;
  if (to == 0) return kTextUnit;
  size_t keep = to / kTextUnit + 1;
  if (keep < s.units) {
    void* smaller = Resize(s.space, keep * kTextUnit);
    if (!smaller) {
      // realloc keeps the old area when it fails: the store is intact.
      RtRaise(ErTextStoreFull, 0xC601);
      return Capacity() - s.used;
    }
    s.units = keep;
    if (smaller != s.space) {
      s.space = static_cast<uint8_t*>(smaller);
      RepointAll();
    }
  }
  return Capacity() - s.used;
}

bool StackReady() {
  TextState& s = St();
  if (s.stack) return true;
  s.stack = static_cast<TextStackEntry*>(Allocate(sizeof(TextStackEntry) * kTextStackEntries));
  if (!s.stack) {
    RtRaise(ErOutOfMemory, 0xC502);
    return false;
  }
  s.depth = 0;
  return true;
}

// The caller has checked that there is an entry free.
TextValue* NextRoom() {
  TextState& s = St();
  TextStackEntry& e = s.stack[s.depth++];
  e.ref = &e.room;
  return &e.room;
}

void PushEmpty() { TextSet(NextRoom(), TkTemporary, 0, nullptr); }

// A private copy of the source, for when the store is about to move.
struct PrivateCopy {
  uint8_t* heap = nullptr;
  ~PrivateCopy() {
    if (heap) std::free(heap);
  }
};

}  // namespace

TextScratch::TextScratch(uint32_t n) : bytes(St().scratch), heap(nullptr) {
  if (n > kScratchSize) bytes = heap = static_cast<uint8_t*>(Allocate(n));
}
TextScratch::~TextScratch() {
  if (heap) std::free(heap);
}

void TextAssignCopy(TextValue* v, const uint8_t* bytes, uint32_t n) {
  if (v->kind == TkVariable && TextAssignInPlace(v, bytes, n)) [[likely]]
    return;
  TextPushTemp(bytes, n);
  RtStrAssign(v);
}

// Out of line, so that the usual push saves no registers.
[[gnu::noinline]] void TextPushTempChecked(const uint8_t* bytes, uint32_t n) {
  TextState& s = St();
  if (!StackReady()) return;
  if (s.depth >= kTextStackEntries) {
    RtRaise(ErTextsNestedTooDeeply, 0xC501);
    return;
  }
  if (n == 0) {
    PushEmpty();
    return;
  }
  const size_t need = n + kBlockHeader;
  PrivateCopy copy;
  if (!s.space) {
    size_t units = need / kTextUnit + 1;
    s.space = static_cast<uint8_t*>(Allocate(units * kTextUnit));
    if (!s.space) {
      RtRaise(ErOutOfMemory, 0xC501);
      PushEmpty();
      return;
    }
    s.units = units;
    s.used = 0;
  } else if (Capacity() - s.used < need) {
    // Compaction and growth move blocks: a source inside the store is taken
    // out first.
    if (TextInStore(bytes)) {
      uint8_t* to = s.scratch;
      if (n > kScratchSize) {
        copy.heap = static_cast<uint8_t*>(Allocate(n));
        if (!copy.heap) {
          RtRaise(ErOutOfMemory, 0xC502);
          PushEmpty();
          return;
        }
        to = copy.heap;
      }
      std::memcpy(to, bytes, n);
      bytes = to;
    }
    size_t room = Compact();
    if (room < need) {
      size_t units = s.units + (need - room) / kTextUnit + 1;
      void* larger = Resize(s.space, units * kTextUnit);
      if (!larger) {
        RtRaise(ErTextStoreFull, 0xC503);
        PushEmpty();
        return;
      }
      s.units = units;
      if (larger != s.space) {
        s.space = static_cast<uint8_t*>(larger);
        RepointAll();
      }
    }
  }
  uint8_t* at = s.space + s.used;
  const uint32_t frame = 0;
  std::memcpy(at + kBlockFrame, &frame, 4);
  std::memcpy(at + kBlockLength, &n, 4);
  std::memcpy(at + kBlockHeader, bytes, n);
  s.used += need;
  TextValue* room = NextRoom();
  TextSet(room, TkTemporary, n, at + kBlockHeader);
  WriteOwner(at, room);
}

void TextPushVarChecked(TextValue* v) {
  TextState& s = St();
  if (!StackReady()) return;
  if (s.depth >= kTextStackEntries) {
    RtRaise(ErTextsNestedTooDeeply, 0xC501);
    return;
  }
  if (v->kind == TkTemporary || v->kind == TkFixed1) {
    TextValue* room = NextRoom();
    TextCopy(room, v);
    if (room->kind == TkTemporary && room->bytes && TextInStore(room->bytes - kBlockHeader)) TextSetOwner(room);
    return;
  }
  TextStackEntry& e = s.stack[s.depth++];
  e.ref = v;
}

uint16_t TextStackDepth() { return St().stack ? St().depth : 0; }

void TextStackCut(uint16_t depth) {
  while (TextStackDepth() > depth) {
    TextValue t;
    TextPop(&t);
    TextRelease(&t);
  }
}

void TextStackDiscard() { TextStackCut(0); }

void TextFreeAll() {
  TextState& s = St();
  std::free(s.space);
  std::free(s.stack);
  std::free(s.argArea);
  s.space = nullptr;
  s.units = 0;
  s.used = 0;
  s.stack = nullptr;
  s.depth = 0;
  s.argArea = nullptr;
  s.argCount = 0;
  s.argUsed = 0;
}
