// The texts the tile passes look for in a tile's lines, shared by the plain
// passes and their fused turns.
#pragma once

#include <string_view>

#include "runtime/rt.h"

// The bytes, known to the compiler, for the fused turns' searches; the
// constants the plain statements push are made of the same bytes.
inline constexpr std::string_view StartMarkerText = "<jps:startSequence>";
inline constexpr std::string_view ElevationTagText = "<alti>";
inline constexpr std::string_view LessThanSignText = "<";

inline const TextValue StartMarker = TextConst(StartMarkerText.data(), StartMarkerText.size());
inline const TextValue ElevationTag = TextConst(ElevationTagText.data(), ElevationTagText.size());
inline const TextValue LessThanSign = TextConst(LessThanSignText.data(), LessThanSignText.size());
inline const TextValue GreaterThanSign = TextConst(">");
