// Reading and writing on a bound channel.
#pragma once

#include <cstdint>

#include "runtime/rt.h"
#include "runtime/state.h"

// Print statements directed at a file channel (the console side is the
// console module's): RtPrintBegin and RtPrintItem forward here.
void ChannelPrintBegin(int32_t channel);
void ChannelPrintItem(int16_t separator);  // pops the item

// The end test on a channel whose checks are known to pass; the rest of it.
int32_t ChannelEofChecked(int32_t channel);

// The end test on the channel last looked up, when it is a text input file
// with two bytes or more left: false. Such a file takes no puts, so there is
// no buffer to empty first.
[[gnu::always_inline]] inline int32_t RtEof(int32_t channel) {
  const ChannelsState& c = Runtime.channels;
  if (static_cast<uint16_t>(channel) == c.lineChannel && c.lineKind == FkTextInput) [[likely]] {
    const ChannelState* cs = c.lineState;
    if (uint64_t{cs->position} + 2 <= cs->size) return 0;
  }
  return ChannelEofChecked(channel);
}
