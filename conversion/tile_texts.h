// The texts the tile passes look for in a tile's lines, shared by the plain
// passes and their fused turns.
#pragma once

#include "runtime/rt_types.h"

inline const TextValue StartMarker = TextConst("<jps:startSequence>");
inline const TextValue ElevationTag = TextConst("<alti>");
inline const TextValue TagOpen = TextConst("<");
inline const TextValue TagClose = TextConst(">");
