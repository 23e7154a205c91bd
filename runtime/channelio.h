// Reading and writing on a bound channel: channelio_read.cpp has the end
// test and line input, channelio_write.cpp printed items and raw puts.
#pragma once

#include <cstdint>

// Print statements directed at a file channel (the console side is the
// console module's): RtPrintBegin and RtPrintItem forward here.
void ChannelPrintBegin(int32_t channel);
void ChannelPrintItem(int16_t separator);  // pops the item

// The whole of RtEof, for what its inline way leaves.
int32_t ChannelEofChecked(int32_t channel);
