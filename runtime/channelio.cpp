// Reading and writing on a bound channel: the end test, line input, printed
// items and raw puts.
//
// Raw puts gather in the channel's put buffer and reach the file in large
// writes; every other operation on the channel, its close and ChannelsFlush
// empty the buffer first, so the file always holds the bytes in put order.
#include "runtime/channelio.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/os.h"
#include "runtime/channels.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kFormFeed = 0x0C;
constexpr uint8_t kEndOfText = 0x1A;
constexpr uint32_t kLineBufferSize = 32768;
constexpr uint32_t kMaxLine = kLineBufferSize - 1;
constexpr uint32_t kWorkExtra = 4096;
constexpr uint32_t kLineRead = 0x5002;
constexpr uint32_t kPutWrite = 0x1905;
constexpr uint32_t kReadFault = 30;  // system code: the file has fewer bytes than it had

void RaiseTranslated(uint32_t location) { RtRaise(SystemErrorToRuntimeError(), location); }

FileObject* FileOf(int16_t object) {
  return object >= kFirstDiskObject ? Runtime.channels.files[object].get() : nullptr;
}

// The bound FileObject of a channel after the range (50) and free (57) checks;
// kFreeChannel when one of them raised.
int16_t Bound(int32_t channel, uint32_t rangeLocation, uint32_t freeLocation) {
  uint16_t ch = static_cast<uint16_t>(channel);
  if (ch < 1 || ch > 255) {
    RtRaise(50, rangeLocation);
    return kFreeChannel;
  }
  int16_t object = Runtime.channels.table[ch];
  if (object == kFreeChannel) RtRaise(57, freeLocation);
  return object;
}

// One line from the position on, into line. *next is where the position goes.
bool ReadLine(FileObject* file, uint8_t* line, uint32_t* length, uint32_t* next) {
  ChannelState* cs = file->state.get();
  if (file->kind != FkTextInput) {
    RtRaise(51, kLineRead);
    return false;
  }
  if (cs->position >= cs->size) {
    RtRaise(54, kLineRead);
    return false;
  }
  const uint32_t size = cs->size;
  uint32_t at = cs->position;
  uint32_t stored = 0;
  while (at < size) {
    uint32_t available = 0;
    const uint8_t* p = ChannelFetch(file, at, &available, kLineRead);
    if (!p) return false;
    if (available == 0) {  // the file has shrunk under the channel
      OsSetLastError(kReadFault);
      RaiseTranslated(kLineRead);
      return false;
    }
    const uint8_t* cr = static_cast<const uint8_t*>(memchr(p, kCR, available));
    uint32_t span = cr ? static_cast<uint32_t>(cr - p) : available;
    // The end-of-text byte counts only as the file's very last byte.
    bool endOfText = !cr && at + available == size && p[available - 1] == kEndOfText;
    if (endOfText) --span;
    const uint8_t* run = p;
    const uint8_t* end = p + span;
    while (run < end) {
      const uint8_t* nul = static_cast<const uint8_t*>(memchr(run, 0, static_cast<size_t>(end - run)));
      uint32_t n = static_cast<uint32_t>((nul ? nul : end) - run);
      if (n > kMaxLine - stored) {
        RtRaise(15, kLineRead);
        return false;
      }
      memcpy(line + stored, run, n);
      stored += n;
      run += n + (nul ? 1 : 0);
    }
    at += span;
    if (endOfText) {
      ++at;
      break;
    }
    if (cr) {
      ++at;
      if (at < size) {
        uint32_t rest = 0;
        const uint8_t* after = span + 1 < available ? cr + 1 : ChannelFetch(file, at, &rest, kLineRead);
        if (!after) return false;
        if ((span + 1 < available || rest > 0) && *after == kLF) ++at;
      }
      break;
    }
  }
  *length = stored;
  *next = at;
  return true;
}

// Carries the column through bytes that are written as they are.
uint16_t ColumnAfter(uint16_t column, const uint8_t* bytes, uint32_t n) {
  if (n == 1 && bytes[0] == kFormFeed) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    switch (bytes[i]) {
      case kTab: column = static_cast<uint16_t>((column / 8 + 1) * 8); break;
      case kCR: column = 0; break;
      case kLF: break;
      default: ++column; break;
    }
  }
  return column;
}

void PutSlow(FileObject* file, const void* address, uint32_t count) {
  if (!ChannelFlushPut(file, kPutWrite)) return;
  ChannelState* cs = file->state.get();
  PutBuffer& put = cs->put;
  if (!put.bytes) {
    // Without the buffer the bytes still go, one write per put.
    put.bytes.reset(new (std::nothrow) uint8_t[kPutBufferSize]);
    put.room = put.bytes ? std::min<uint32_t>(kPutBufferSize, UINT32_MAX - cs->position) : 0;
  }
  if (count <= put.room) {
    memcpy(put.bytes.get(), address, count);
    put.fill = count;
    put.line = Runtime.frame.currentLine;
    return;
  }
  ChannelWrite(file, static_cast<const uint8_t*>(address), count, kPutWrite);
}

}  // namespace

namespace {

// The disk file bound to a channel, after the range (50), free (57) and
// device (51) checks; null when one of them raised. A bound channel passes
// them all for as long as it stays bound, so the channel last looked up here
// is kept until its close.
FileObject* DiskFileOf(int32_t channel, uint32_t rangeLocation, uint32_t freeLocation, uint32_t deviceLocation) {
  ChannelsState& c = Runtime.channels;
  const auto ch = static_cast<uint16_t>(channel);
  if (ch == c.lineChannel && ch != 0) [[likely]]
    return c.lineFile;
  int16_t object = Bound(channel, rangeLocation, freeLocation);
  if (object == kFreeChannel) return nullptr;
  FileObject* file = FileOf(object);
  if (!file) {
    RtRaise(51, deviceLocation);
    return nullptr;
  }
  c.lineChannel = ch;
  c.lineKind = file->kind;
  c.lineFile = file;
  c.lineState = file->state.get();
  return file;
}

}  // namespace

int32_t ChannelEofChecked(int32_t channel) {
  FileObject* file = DiskFileOf(channel, 0x2F01, 0x2F02, 0x2F03);
  if (!file) return 0;
  if (!ChannelFlushPut(file, kPutWrite)) return 0;
  ChannelState* cs = file->state.get();
  switch (file->kind) {
    case FkTextInput: {
      if (cs->position >= cs->size) return -1;
      if (cs->size - cs->position >= 2) return 0;
      uint32_t available = 0;
      const uint8_t* p = ChannelFetch(file, cs->position, &available, 0x2F04);
      if (!p) return 0;
      return available == 0 || *p == kEndOfText ? -1 : 0;
    }
    case FkBinaryInput:
    case FkBinaryUpdate: return cs->position >= cs->size ? -1 : 0;
    default: RtRaise(51, 0x2F05); return 0;
  }
}

namespace {

// Offset of the first CR or NUL in p[0, n), or n.
uint32_t LineStop(const uint8_t* p, uint32_t n) {
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCR));
  const __m128i nul = _mm_setzero_si128();
  uint32_t i = 0;
  // Thirty-two bytes a step: a tile line fits in one, so the loop's exit is
  // the same for every line and is foreseen.
  for (; i + 32 <= n; i += 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    auto low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul))));
    auto high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, cr), _mm_cmpeq_epi8(w, nul))));
    if (uint32_t hits = low | high << 16) return i + static_cast<uint32_t>(__builtin_ctz(hits));
  }
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul))));
    if (hits) return i + static_cast<uint32_t>(__builtin_ctz(hits));
  }
  for (; i < n; ++i)
    if (p[i] == kCR || p[i] == 0) break;
  return i;
}

// A line that ends in a CR inside the stretch the ReadAhead holds and has
// no NUL, found by a scan from the position; false, with nothing done, for
// any other line.
[[gnu::noinline]] bool LineFromReadAheadScan(ChannelState* cs, TextValue* target) {
  const ReadAhead& ra = cs->readAhead;
  const uint32_t at = cs->position;
  const uint32_t end = std::min(ra.end, cs->size);
  if (at >= end || at < ra.start) return false;
  const uint32_t available = end - at;
  const uint8_t* p = ra.bytes.get() + (at - ra.start);
  const uint32_t span = LineStop(p, std::min(available, kMaxLine + 1));
  if (span > kMaxLine || span == available || p[span] != kCR) return false;
  uint32_t next = at + span + 1;
  if (span + 1 < available) {
    if (p[span + 1] == kLF) ++next;
  } else if (next < cs->size) {
    return false;  // the byte after the CR is not fetched yet
  }
  TextAssignCopy(target, p, span);
  cs->position = next;
  return true;
}

// Bits of the 16 bytes at p that equal c.
[[gnu::always_inline]] inline uint64_t Marks16(const uint8_t* p, __m128i c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}

// Marks the CR, NUL and LF bytes of the 64 bytes at p, file offset at.
void MarkStops(ReadAhead* ra, const uint8_t* p, uint32_t at) {
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCR));
  const __m128i nul = _mm_setzero_si128();
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLF));
  uint64_t c = 0, n = 0, l = 0;
  for (int i = 0; i < 64; i += 16) {
    c |= Marks16(p + i, cr) << i;
    n |= Marks16(p + i, nul) << i;
    l |= Marks16(p + i, lf) << i;
  }
  ra->crMarks = c;
  ra->nulMarks = n;
  ra->lfMarks = l;
  ra->marksAt = at;
  ra->marksLength = 64;
}

// The usual line: it ends in a CR inside the stretch the ReadAhead holds and
// has no NUL, so its bytes go from the ReadAhead straight into the new
// temporary. False, with nothing done, for any other line. cs is a text
// input file's.
bool LineFromReadAhead(ChannelState* cs, TextValue* target) {
  ReadAhead& ra = cs->readAhead;
  const uint32_t at = cs->position;
  uint32_t rel = at - ra.marksAt;
  uint64_t stops = rel < ra.marksLength ? (ra.crMarks | ra.nulMarks) >> rel : 0;
  // The line must end, and the byte after its end be marked, inside the
  // marks; else the 64 bytes from here are marked afresh.
  if (stops == 0 || rel + static_cast<uint32_t>(__builtin_ctzll(stops)) + 1 >= ra.marksLength) {
    const uint32_t end = std::min(ra.end, cs->size);
    if ((rel == 0 && ra.marksLength != 0) || at >= end || at < ra.start || end - at < 64)
      return LineFromReadAheadScan(cs, target);
    MarkStops(&ra, ra.bytes.get() + (at - ra.start), at);
    rel = 0;
    stops = ra.crMarks | ra.nulMarks;
    if (stops == 0 || __builtin_ctzll(stops) + 1 >= 64) return LineFromReadAheadScan(cs, target);
  }
  const auto span = static_cast<uint32_t>(__builtin_ctzll(stops));
  if (!((ra.crMarks >> (rel + span)) & 1)) return LineFromReadAheadScan(cs, target);  // a NUL
  const uint8_t* p = ra.bytes.get() + (at - ra.start);
  if (target->kind != TkVariable || !TextAssignInPlace(target, p, span)) TextAssignCopy(target, p, span);
  cs->position = at + span + 1 + static_cast<uint32_t>((ra.lfMarks >> (rel + span + 1)) & 1);
  return true;
}

// Every other line: through the line buffer, with all of the reader's rules.
[[gnu::noinline]] void LineThroughBuffer(FileObject* file, TextValue* target) {
  // The line buffer lives for this one read; on the stack it costs nothing
  // per line and cannot fail.
  uint8_t line[kLineBufferSize];
  uint32_t length = 0;
  uint32_t next = 0;
  if (!ReadLine(file, line, &length, &next)) return;
  TextPushTemp(line, length);
  RtStrAssign(target);
  file->state->position = next;
}

[[gnu::noinline]] void LineChecked(int32_t channel, TextValue* target) {
  FileObject* file = DiskFileOf(channel, 0x4F01, 0x4F02, 0x4F03);
  if (!file) return;
  if (!ChannelFlushPut(file, kPutWrite)) return;
  if (target->kind == TkUnset) target->kind = TkVariable;
  if (file->kind != FkTextInput || !LineFromReadAhead(file->state.get(), target)) LineThroughBuffer(file, target);
}

}  // namespace

// A line of the text input file last looked up passes every channel check
// and has no puts to wait for.
void RtLineInput(int32_t channel, TextValue* target) {
  const ChannelsState& c = Runtime.channels;
  if (static_cast<uint16_t>(channel) == c.lineChannel && c.lineKind == FkTextInput) [[likely]] {
    if (target->kind == TkUnset) target->kind = TkVariable;
    if (LineFromReadAhead(c.lineState, target)) return;
  }
  LineChecked(channel, target);
}

void ChannelPrintBegin(int32_t channel) {
  int16_t object = Bound(channel, 0x5301, 0x5302);
  if (object == kFreeChannel) return;
  Runtime.channels.printChannel = static_cast<uint16_t>(channel);
}

void ChannelPrintItem(int16_t separator) {
  TextValue item;
  TextPop(&item);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t{item.length} + kWorkExtra]);
  if (!work) {
    TextRelease(&item);
    RtRaise(89, 0x5701);
    return;
  }
  uint32_t n = item.length;
  if (n) memcpy(work.get(), item.bytes, n);
  TextRelease(&item);

  FileObject* file = DiskObject(ChannelObject(Runtime.channels.printChannel));
  uint32_t kind = file ? file->kind : FkDevice;
  if (kind != FkTextOutput && kind != FkTextAppend && kind != FkBinaryOutput && kind != FkBinaryUpdate) {
    RtRaise(51, 0x5703);
    return;
  }
  ChannelState* cs = file->state.get();
  uint16_t column = ColumnAfter(cs->column, work.get(), n);
  switch (separator) {
    case 0:
      work[n++] = kCR;
      work[n++] = kLF;
      column = 0;
      break;
    case 1: {
      uint16_t blanks = static_cast<uint16_t>(14 - column % 14);
      memset(work.get() + n, ' ', blanks);
      n += blanks;
      column = static_cast<uint16_t>(column + blanks);
      break;
    }
    default: break;  // 2, and any other code, adds nothing
  }
  if (ChannelWrite(file, work.get(), n, 0x5703)) cs->column = column;
}

namespace {

// Every check, then the buffer or the file.
[[gnu::noinline]] void PutChecked(uint16_t ch, int32_t count, const void* address) {
  ChannelsState& c = Runtime.channels;
  if (ch < 1 || ch > 255) {
    RtRaise(50, 0x1901);
    return;
  }
  int16_t object = c.table[ch];
  if (object == kFreeChannel) {
    RtRaise(57, 0x1902);
    return;
  }
  if (object < kFirstDiskObject) {
    RtRaise(51, 0x1904);
    return;
  }
  FileObject* file = c.files[object].get();
  if (file->kind != FkBinaryOutput && file->kind != FkBinaryUpdate) {
    RtRaise(51, 0x1903);
    return;
  }
  if (count > 0) {
    PutBuffer& put = file->state->put;
    uint32_t n = static_cast<uint32_t>(count);
    if (n <= put.room - put.fill) {
      memcpy(put.bytes.get() + put.fill, address, n);
      put.fill += n;
      return;
    }
    PutSlow(file, address, n);
    if (file->state->put.bytes) {
      c.putChannel = ch;
      c.putBuffer = &file->state->put;
    }
    return;
  }
  if (count < 0) {  // would take bytes from far beyond the variable
    RtRaise(5, 0x1908);
    return;
  }
  const TextValue* text = static_cast<const TextValue*>(address);
  if (text->kind != TkVariable) {
    RtRaise(13, 0x1906);
    return;
  }
  ChannelWrite(file, text->bytes, text->length, 0x1907);
}

}  // namespace

void RtPut(int32_t channel, int32_t count, const void* address) {
  ChannelsState& c = Runtime.channels;
  const auto ch = static_cast<uint16_t>(channel);
  const auto n = static_cast<uint32_t>(count);
  // The channel of the last buffered put is still a bound binary output or
  // update channel, so its checks would all pass: the cell goes straight
  // into the buffer, without a call.
  if (ch == c.putChannel && ch != 0 && (n == 4 || n == 2)) [[likely]] {
    PutBuffer* put = c.putBuffer;
    const uint32_t fill = put->fill;
    if (n <= put->room - fill) [[likely]] {
      uint8_t* to = put->bytes.get() + fill;
      if (n == 4) {
        memcpy(to, address, 4);
      } else {
        memcpy(to, address, 2);
      }
      put->fill = fill + n;
      return;
    }
  }
  PutChecked(ch, count, address);
}
