// The manifest in each mesh folder, one line per tile in the folder:
// FILE, SQUARE (2 digits), PRODUCT, DATE (8 digits or -), SRSNAME, tab
// separated, sorted by FILE. velmora-prepare writes it; it and the batch
// read it back through ParseManifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"

namespace prepare {

constexpr std::string_view kManifestName = ManifestName;

struct ManifestLine {
  std::string file;
  std::string square;
  std::string product;
  std::string date;     // "-" when the name holds none
  std::string srsName;  // "-" when not known
  int number = 0;       // its line in the text read, from 1
};

struct ParsedManifest {
  std::vector<ManifestLine> lines;  // in the text's order, the broken one left out
  int broken = 0;                   // the first line that is not five fields, or 0
};

// The lines of a manifest's text. A line may end in CR; an empty line is
// none; fields past the fifth are ignored.
ParsedManifest ParseManifest(std::string_view text);

// The text of a manifest of these lines, sorted by FILE.
std::string ManifestText(std::vector<ManifestLine> lines);

}  // namespace prepare
