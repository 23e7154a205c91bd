// Memory for the program's arrays.
#pragma once

#include <cstddef>

// A zero-filled block of n bytes (n > 0), given back with MemoryFreeBlock
// and the same n; null when the memory is not there. A block of 2 MiB or
// more starts on a 2 MiB boundary and is offered huge pages: the grid is
// walked across its columns, one cell every 8,004 bytes, and with small
// pages nearly every cell would miss the address cache. Such a block is
// mapped afresh, so its pages come zeroed from the system and no byte of
// it is written before the program writes it.
void* MemoryZeroedBlock(size_t n);
void MemoryFreeBlock(void* block, size_t n);
