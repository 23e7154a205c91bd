// Directory search slots.
#pragma once

#include "runtime/rt.h"

struct SearchState {
  int placeholder;
};
