// The raster body in the chosen encoding.
#pragma once

void WriteRaster();
