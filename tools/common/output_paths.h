// Which paths a tool may write its outputs to: never one of its inputs or a
// place inside an input folder, never one file for two outputs (however the
// paths are spelled), and never over an existing file of another kind than
// the tool writes there, so that an option given the wrong word (a file
// name forgotten before a glob) refuses the command line instead of losing
// a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/status.h"

namespace outputs {

// What an output is, and so what an existing file at its path must be to be
// replaced: a GeoTIFF by its TIFF magic, a VRT by its root element. A
// folder is only written into: whatever is in it stays.
enum class Kind { kGeoTiff, kVrt, kFolder };

struct Named {
  std::string option;  // as the refusal names it: "--geotiff"
  std::filesystem::path path;
  Kind kind = Kind::kGeoTiff;
};

// Whether the outputs may be written beside `inputs` (files and folders,
// as given): the first reason they may not names the option and the word
// it took.
Status Check(const std::vector<Named>& outputs, const std::vector<std::string>& inputs);

// What is at `path` when it is not of `kind` ("a zip archive", "a folder");
// none when it is, or when nothing is there.
std::optional<std::string> NotOfKind(const std::filesystem::path& path, Kind kind);

}  // namespace outputs
