// Print statements: onto the console, or handed to a file channel.
#include <cstring>
#include <memory>
#include <new>

#include "runtime/channelio.h"
#include "runtime/console.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

const uint8_t kLineEnd[] = {0x0D, 0x0A};
constexpr int kZone = 14;

}  // namespace

void RtPrintBegin(int32_t channel) {
  ConsoleState& c = Runtime.console;
  if (channel != 0) {
    ChannelPrintBegin(channel);
    // RtPrintItem takes no channel and goes by this record, so a begin must come before the items.
    c.print = PrintTarget{PkChannel, 0, 0, channel};
    return;
  }
  if (!c.window) {
    RtRaise(ErNoConsole, 0x5201);
    return;
  }
  if (!c.alive) {
    RtRaise(ErNoConsole, 0x5202);
    return;
  }
  c.print = PrintTarget{PkConsole, c.screen.column, kScreenColumns, 0};
}

void RtPrintItem(int16_t separator) {
  ConsoleState& c = Runtime.console;
  if (c.print.kind == PkChannel) {
    ChannelPrintItem(separator);
    return;
  }
  TextValue item;
  TextPop(&item);
  size_t length = item.length;
  // Room behind the text for a line end of 2 bytes or zone padding of at most 14.
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[length + 4096]);
  if (!work) {
    TextRelease(&item);
    RtRaise(ErWorkAreaFull, 0x5701);
    return;
  }
  if (length > 0) std::memcpy(work.get(), item.bytes, length);
  // Released before the checks below, because an error raised there unwinds past this function.
  TextRelease(&item);

  if (!ConsoleExists()) {
    RtRaise(ErDeviceFault, 0x5702);
    return;
  }
  long column = c.screen.column;
  long width = c.print.width;
  // At column 0 a new row would gain nothing, so an item longer than the row is written from
  // there.
  if (width != 0 && column + static_cast<long>(length) > width && column != 0) {
    ConsoleWrite(kLineEnd, sizeof kLineEnd);
    column = 0;
  }
  size_t n = length;
  long after = column + static_cast<long>(length);
  if (separator == PsEndOfLine) {
    work[n++] = 0x0D;
    work[n++] = 0x0A;
  } else if (separator == PsNextZone) {
    long pad = kZone - after % kZone;
    // With a width of 80, an item ending at column 60 would need 10 blanks to reach column 70; the
    // 10 columns left there are less than a zone, so the line ends instead. One ending at 50 goes
    // on to 56.
    if (width != 0 && (after + pad > width || width - (after + pad) < kZone)) {
      work[n++] = 0x0D;
      work[n++] = 0x0A;
    } else {
      std::memset(work.get() + n, ' ', static_cast<size_t>(pad));
      n += static_cast<size_t>(pad);
    }
  }
  if (!ConsoleExists()) {
    RtRaise(ErDeviceFault, 0x5703);
    return;
  }
  ConsoleWrite(work.get(), n);
  c.print.column = c.screen.column;
}

void RtPrintEnd() {}
