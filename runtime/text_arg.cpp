// The argument area: texts handed to an operation by address. A record's
// descriptor owns its block like any variable, so the store moving keeps it
// right; the area itself never moves while it holds a record.
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

TextState& St() { return Runtime.text; }

void DropAreaIfEmpty() {
  TextState& s = St();
  if (s.argArea && s.argCount == 0) {
    std::free(s.argArea);
    s.argArea = nullptr;
    s.argUsed = 0;
  }
}

// An area made for a record that then could not be made goes again.
struct EmptyAreaDrop {
  ~EmptyAreaDrop() { DropAreaIfEmpty(); }
};

TextValue* Refused(TextValue* t, uint16_t number, uint32_t location) {
  TextRelease(t);
  DropAreaIfEmpty();
  RtRaise(number, location);
  TextState& s = St();
  s.argEmpty = TextValue{TkVariable, {0, 0, 0}, 0, nullptr};
  return &s.argEmpty;
}

}  // namespace

TextValue* RtStrArg() {
  TextState& s = St();
  TextValue t;
  TextPop(&t);
  if (!s.argArea) {
    void* area = s.allocate ? s.allocate(kArgAreaSize) : std::malloc(kArgAreaSize);
    if (!area) return Refused(&t, ErOutOfMemory, 0xCE02);
    s.argArea = static_cast<uint8_t*>(area);
    s.argCount = 0;
    s.argUsed = 0;
  }
  EmptyAreaDrop drop;
  if (kArgAreaSize - s.argUsed < kArgRecordSize) return Refused(&t, ErWorkAreaFull, 0xCE01);
  TextScratch scratch(t.length);
  if (!scratch.bytes) return Refused(&t, ErOutOfMemory, 0x7A01);
  if (t.length) std::memcpy(scratch.bytes, t.bytes, t.length);
  uint32_t n = t.length;
  TextRelease(&t);
  TextPushTemp(scratch.bytes, n);
  auto* record = new (s.argArea + s.argUsed) ArgRecord{0x10, {0, 0, 0}, 0, {TkUnset, {0, 0, 0}, 0, nullptr}};
  s.argUsed = static_cast<uint16_t>(s.argUsed + kArgRecordSize);
  ++s.argCount;
  RtStrAssign(&record->text);
  return &record->text;
}

void RtArgRelease(uint16_t n) {
  TextState& s = St();
  if (n == 0 || !s.argArea) return;
  uint16_t count = n < s.argCount ? n : s.argCount;
  for (uint16_t i = 0; i < count; ++i) {
    auto* record = reinterpret_cast<ArgRecord*>(s.argArea + (s.argCount - 1 - i) * kArgRecordSize);
    TextReleaseOwned(&record->text);
  }
  s.argCount = static_cast<uint16_t>(s.argCount - count);
  s.argUsed = static_cast<uint16_t>(s.argCount * kArgRecordSize);
  DropAreaIfEmpty();
}
