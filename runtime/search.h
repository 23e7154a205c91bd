// Directory search slots.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/findfile.h"
#include "runtime/rt_types.h"

constexpr int kSearchSlotCount = 16;

struct SearchSlot {
  uint32_t inUse;
  uint32_t started;
  uint32_t hasEntry;
  FindHandle search;                // null before the search starts; kInvalidFind: found nothing
  std::unique_ptr<char[]> pattern;  // NUL-terminated
  EntryRecord entry;
};

struct SearchState {
  std::array<SearchSlot, kSearchSlotCount> slots;
};
