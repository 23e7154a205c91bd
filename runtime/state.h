// The runtime's process-wide state, all of it, in one struct.
#pragma once

#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/frame.h"
#include "runtime/real.h"
#include "runtime/search.h"
#include "runtime/text.h"

struct RuntimeState {
  FrameState frame;
  ErrorState errors;
  TextState text;
  RealState real;
  ChannelsState channels;
  SearchState search;
  ConsoleState console;
};

extern RuntimeState Runtime;
