// Directory search slots: a wildcard walk, one entry at a time.
#include "runtime/search.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/findfile.h"
#include "runtime/channels.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

// Every location code of a search operation carries this prefix.
constexpr uint32_t kSearchLocation = 0xC0000000;

// Longest pattern accepted, in bytes without the NUL: 260 pass, 261 raise ErInvalidArgument.
constexpr uint32_t kMaxPattern = 260;

// The slot of the argument's low 16 bits, or null when it is not 1..16.
SearchSlot* SlotOf(int32_t slot) {
  // Subtracting before the narrowing makes one sign test enough: 1 gives index 0, 0 gives -1, and
  // 32769 wraps to -32768. The high half is ignored, so 65537 names slot 1.
  int16_t index = static_cast<int16_t>(static_cast<uint16_t>(slot) - 1);
  if (index < 0 || index >= kSearchSlotCount) return nullptr;
  return &Runtime.search.slots[static_cast<size_t>(index)];
}

// Writes one field of the entry as text and returns snprintf's count, which leaves out the NUL.
// RtFindInfo admits only 0 to 4, so the default case is field 4.
int FieldText(const EntryRecord& e, int16_t field, char* out, size_t size) {
  bool directory = (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  switch (field) {
    case 0:
      return snprintf(out, size, "%s", e.cFileName);
    case 1: {
      if (directory) return snprintf(out, size, "0");
      // The high half is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined: high 1 and low 0 give 4294967296.
      unsigned long long bytes = (static_cast<unsigned long long>(e.nFileSizeHigh) << 32) | e.nFileSizeLow;
      return snprintf(out, size, "%llu", bytes);
    }
    case 2:
    case 3: {
      // The stored time is turned into local time before it is split into parts. %.2d pads to two
      // digits but cuts nothing: March 5, 2024 reads 2024/03/05.
      SystemTime t;
      FileTimeToSystemTime(FileTimeToLocalFileTime(e.ftLastWriteTime), &t);
      return field == 2 ? snprintf(out, size, "%.2d/%.2d/%.2d", t.wYear, t.wMonth, t.wDay)
                        : snprintf(out, size, "%.2d:%.2d:%.2d", t.wHour, t.wMinute, t.wSecond);
    }
    default:
      // Three fixed places, a dash for each attribute not set: a read-only directory without the
      // archive bit gives "DR-".
      return snprintf(out, size, "%c%c%c", directory ? 'D' : '-',
                      (e.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 'R' : '-',
                      (e.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) ? 'A' : '-');
  }
}

}  // namespace

// Only reserves the slot and keeps the pattern; the directory is first read by RtFindNext.
void RtFindOpen(TextValue* pattern, int32_t slot) {
  if (pattern->length > kMaxPattern) {
    RtRaise(ErInvalidArgument, kSearchLocation | 0x0501);
    return;
  }
  char copy[kMaxPattern + 1];
  if (pattern->length) memcpy(copy, pattern->bytes, pattern->length);
  copy[pattern->length] = '\0';
  SearchSlot* s = SlotOf(slot);
  if (!s) {
    RtRaise(ErBadChannelNumber, kSearchLocation | 0x0502);
    return;
  }
  if (s->inUse) {
    RtRaise(ErChannelOpen, kSearchLocation | 0x0503);
    return;
  }
  // The copy is made before the slot is touched, so running out of memory leaves the slot free.
  std::unique_ptr<char[]> own(new (std::nothrow) char[pattern->length + 1]);
  if (!own) {
    RtRaise(ErOutOfMemory, kSearchLocation | 0x0504);
    return;
  }
  memcpy(own.get(), copy, pattern->length + 1);
  s->pattern = std::move(own);
  s->inUse = 1;
  s->started = 0;
  s->hasEntry = 0;
}

void RtFindNext(int32_t slot) {
  SearchSlot* s = SlotOf(slot);
  if (!s) {
    RtRaise(ErBadChannelNumber, kSearchLocation | 0x0901);
    return;
  }
  if (!s->inUse) {
    RtRaise(ErChannelNotOpen, kSearchLocation | 0x0902);
    return;
  }
  // The step that finds no entry raises nothing and is seen through RtFindEnd; only a further step
  // raises ErReadPastEnd.
  if (s->started && !s->hasEntry) {
    RtRaise(ErReadPastEnd, kSearchLocation | 0x0903);
    return;
  }
  // Sizes and times the search reports include every byte put so far.
  ChannelsFlush();
  if (!s->started) {
    // Set even if the search finds nothing, so the next call reports the end instead of searching
    // again.
    s->started = 1;
    s->search = FindFirstFile(s->pattern.get(), &s->entry);
    s->hasEntry = s->search != kInvalidFind;
    return;
  }
  s->hasEntry = FindNextFile(s->search, &s->entry);
}

// Gives -1 at the end and 0 while there is an entry. Before the first RtFindNext neither is known,
// so asking raises.
int32_t RtFindEnd(int32_t slot) {
  SearchSlot* s = SlotOf(slot);
  if (!s) {
    RtRaise(ErBadChannelNumber, kSearchLocation | 0x0701);
    return 0;
  }
  if (!s->inUse) {
    RtRaise(ErChannelNotOpen, kSearchLocation | 0x0702);
    return 0;
  }
  if (!s->started) {
    RtRaise(ErInvalidArgument, kSearchLocation | 0x0703);
    return 0;
  }
  return s->hasEntry ? 0 : -1;
}

void RtFindInfo(int32_t slot, int32_t field) {
  int16_t f = static_cast<int16_t>(field);
  if (f < 0 || f > 4) {
    RtRaise(ErInvalidArgument, kSearchLocation | 0x0801);
    return;
  }
  SearchSlot* s = SlotOf(slot);
  if (!s) {
    RtRaise(ErBadChannelNumber, kSearchLocation | 0x0802);
    return;
  }
  if (!s->inUse) {
    RtRaise(ErChannelNotOpen, kSearchLocation | 0x0803);
    return;
  }
  // A slot without a current entry (not started, or ended) yields the
  // empty text for every field.
  if (!s->hasEntry) {
    TextPushTemp(nullptr, 0);
    return;
  }
  char text[sizeof(s->entry.cFileName) + 8];
  int n = FieldText(s->entry, f, text, sizeof text);
  TextPushTemp(reinterpret_cast<const uint8_t*>(text), n > 0 ? static_cast<uint32_t>(n) : 0);
}

// Closing a slot that is not open raises nothing.
void RtFindClose(int32_t slot) {
  SearchSlot* s = SlotOf(slot);
  if (!s) {
    RtRaise(ErBadChannelNumber, kSearchLocation | 0x0401);
    return;
  }
  s->inUse = 0;
  s->pattern.reset();
  if (s->search) FindClose(s->search);
  // A null handle keeps a second close, or a close after reopening without a search, from closing
  // the old handle again.
  s->search = nullptr;
}
