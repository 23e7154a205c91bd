// What velmora-batch looks at around one run of the converter: whether a
// folder holds tiles it can convert at all, the coordinate system its tiles
// name, what the converter said on standard error, whether the body holds
// any elevation, and the outputs a failed run leaves unfinished.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_mesh.h"
#include "tools/common/status.h"

namespace batch {

// Whether the folder is one the converter can read as it is: not when it
// holds any zip, or tiles in the published layout, which velmora-prepare
// turns into its layout.
Status ConverterTiles(const std::filesystem::path& folder);

// Whether every *.xml in the folder is a regular file: one that is not (a
// FIFO, a device, a link to nothing) the converter would open as a tile and
// wait on forever, and the failure names it.
Status TilesAreFiles(const std::filesystem::path& folder);

// The EPSG code of the folder's tiles by the manifest velmora-prepare
// writes (velmora.tiles: FILE, SQUARE, PRODUCT, DATE, SRSNAME by tabs), the
// default JGD2011 without one; a failure when a tile names a system the
// tools do not know, or two systems are mixed.
StatusOr<int> FolderCrs(const std::filesystem::path& folder);

// The converter's diagnosis: its lines on standard error that begin
// "velmora: ", in the order written. A run that ended with status 0 says
// something there only when it warns.
std::vector<std::string> DiagnosisLines(const std::string& stderrText);

// True when the cells (a body, or a piece of it cut on a cell's bounds)
// hold at least one that is not no-data.
bool HasElevation(std::string_view cells, Encoding encoding);

// The output names (STEM_H.bil, STEM_H.hdr) in the folder now.
std::vector<std::string> OutputNames(const std::filesystem::path& folder);

// The pair the run made: a STEM_H.hdr not in `before` with its STEM_H.bil.
std::optional<Outputs> NewPair(const std::filesystem::path& folder, const std::vector<std::string>& before);

inline constexpr const char* kPartialSuffix = ".partial";

// Moves each output the run made (not in `before`) to NAME.partial, so the
// next run converts instead of refusing to overwrite it; returns the names
// moved.
std::vector<std::string> MoveUnfinished(const std::filesystem::path& folder, const std::vector<std::string>& before);

}  // namespace batch
