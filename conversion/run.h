// The conversion's one routine: dialogue, grid, tiles, raster, header, end.
#pragma once

[[noreturn]] void RunConversion();
