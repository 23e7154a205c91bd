// One mesh through the converter: the checks before it runs, starting it,
// and judging what it made once it has ended. The scheduling of many
// meshes at once is batch_loop's.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "conversion/encoding.h"
#include "tools/batch/batch_mesh.h"

namespace batch {

inline constexpr const char* kLogName = "velmora.log";

struct Settings {
  std::filesystem::path converter;
  std::string converterVersion;  // the line its --version gave
  Encoding encoding = Encoding::kUnknown;
  long jobs = 1;
  bool allowWarnings = false;  // a warned mesh counts as converted
  bool force = false;          // convert even a folder whose record matches
};

// Checks the folder, and starts the converter in it unless it is up to
// date or cannot be converted (the mesh's state then says which).
void Begin(const Settings& settings, Mesh& mesh);

// Told of a run's pair once it has passed every check but its record's and
// its VRT is written, before its record is.
using PairChecked = std::function<void(const Mesh& mesh, const std::filesystem::path& vrt)>;

// The converter of a running mesh has ended with the waitpid `status`.
void Finish(const Settings& settings, Mesh& mesh, int status, const PairChecked& checked = {});

// The converter of a running mesh ended after the batch interrupted it.
void FinishInterrupted(Mesh& mesh, int status);

}  // namespace batch
