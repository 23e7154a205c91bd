// What the run notes down for the diagnosis after it: the console and the
// runtime's texts and arrays are gone by then, so whatever the diagnosis
// tells about tiles and outputs is copied here while the run goes on. Texts
// are code page 932 bytes, as the run held them.
#pragma once

#include <string>
#include <vector>

struct TileNote {
  std::string name;
  // The mesh codes the elevation pass took from the name.
  std::string firstLevel;
  std::string secondLevel;
  std::string thirdLevel;
  bool read = false;        // both passes done
  bool gaveValues = false;  // at least one value went into the grid
};

struct RunNotes {
  std::vector<std::string> ignoredArguments;
  std::vector<TileNote> tiles;  // by tile index, from 1
  // The cell the integer encodings convert last: the one at fault when the
  // conversion overflows.
  float rasterValue = 0;
  bool finished = false;  // the header was written and the run ended
};
