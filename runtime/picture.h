// Picture formatting.
#pragma once

#include "runtime/rt.h"
