// Writing on a bound channel: printed items and raw puts.
//
// Raw puts gather in the channel's put buffer and reach the file in large
// writes; every other operation on the channel, its close and ChannelsFlush
// empty the buffer first, so the file always holds the bytes in put order.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/channelio.h"
#include "runtime/channels.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kFormFeed = 0x0C;
constexpr uint32_t kWorkExtra = 4096;

// Carries the column through bytes that are written as they are.
uint16_t ColumnAfter(uint16_t column, const uint8_t* bytes, uint32_t n) {
  if (n == 1 && bytes[0] == kFormFeed) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    switch (bytes[i]) {
      case kTab:
        column = static_cast<uint16_t>((column / 8 + 1) * 8);
        break;
      case kCR:
        column = 0;
        break;
      case kLF:
        break;
      default:
        ++column;
        break;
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
    put.capacity = Runtime.channels.sizes.put;
    put.bytes.reset(new (std::nothrow) uint8_t[put.capacity]);
    put.room = put.bytes ? std::min<uint32_t>(put.capacity, UINT32_MAX - cs->position) : 0;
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

void ChannelPrintBegin(int32_t channel) {
  int16_t object = ChannelBound(channel, 0x5301, 0x5302);
  if (object == kFreeChannel) return;
  Runtime.channels.printChannel = static_cast<uint16_t>(channel);
}

void ChannelPrintItem(int16_t separator) {
  TextValue item;
  TextPop(&item);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t{item.length} + kWorkExtra]);
  if (!work) {
    TextRelease(&item);
    RtRaise(ErWorkAreaFull, 0x5701);
    return;
  }
  uint32_t n = item.length;
  if (n) memcpy(work.get(), item.bytes, n);
  TextRelease(&item);

  FileObject* file = DiskObject(ChannelObject(Runtime.channels.printChannel));
  uint32_t kind = file ? file->kind : FkDevice;
  if (kind != FkTextOutput && kind != FkTextAppend && kind != FkBinaryOutput && kind != FkBinaryUpdate) {
    RtRaise(ErWrongFileKind, 0x5703);
    return;
  }
  ChannelState* cs = file->state.get();
  uint16_t column = ColumnAfter(cs->column, work.get(), n);
  switch (separator) {
    case PsEndOfLine:
      work[n++] = kCR;
      work[n++] = kLF;
      column = 0;
      break;
    case PsNextZone: {
      uint16_t blanks = static_cast<uint16_t>(14 - column % 14);
      memset(work.get() + n, ' ', blanks);
      n += blanks;
      column = static_cast<uint16_t>(column + blanks);
      break;
    }
    default:
      break;  // PsNothing, and any other code, adds nothing
  }
  if (ChannelWrite(file, work.get(), n, 0x5703)) cs->column = column;
}

namespace {

// Every check, then the buffer or the file.
[[gnu::noinline]] void PutChecked(uint16_t ch, int32_t count, const void* address) {
  ChannelsState& c = Runtime.channels;
  if (ch < 1 || ch > 255) {
    RtRaise(ErBadChannelNumber, 0x1901);
    return;
  }
  int16_t object = c.table[ch];
  if (object == kFreeChannel) {
    RtRaise(ErChannelNotOpen, 0x1902);
    return;
  }
  if (object < kFirstDiskObject) {
    RtRaise(ErWrongFileKind, 0x1904);
    return;
  }
  FileObject* file = c.files[object].get();
  if (file->kind != FkBinaryOutput && file->kind != FkBinaryUpdate) {
    RtRaise(ErWrongFileKind, 0x1903);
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
    RtRaise(ErInvalidArgument, 0x1908);
    return;
  }
  const TextValue* text = static_cast<const TextValue*>(address);
  if (text->kind != TkVariable) {
    RtRaise(ErWrongType, 0x1906);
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
