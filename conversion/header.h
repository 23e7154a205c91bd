// The text header beside the raster body.
#pragma once

void WriteHeader();
