#include "conversion/run.h"

#include "runtime/rt.h"

void RunConversion() { RtEnd(0); }
