// One mesh folder of a batch and what became of it: what velmora-batch's
// steps pass along, and what later steps (a merged output, say) read once
// the conversions are over.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/batch/download_list.h"
#include "tools/common/crs.h"
#include "tools/common/output_file.h"

namespace batch {

enum class State {
  kWaiting,
  kRunning,
  kUpToDate,     // its record matches: not run again, counted good
  kConverted,    // run now, and the pair passed every check
  kFailed,       // reason says why
  kInterrupted,  // a signal ended the batch while it ran
};

// The converter's output pair and the VRT over it, once they exist.
struct Outputs {
  std::filesystem::path body;    // FOLDER/STEM_H.bil
  std::filesystem::path header;  // FOLDER/STEM_H.hdr
  std::filesystem::path vrt;     // FOLDER/STEM_H.vrt
};

struct Mesh {
  std::filesystem::path folder;
  int epsg = crs::kJgd2011;
  State state = State::kWaiting;
  std::string reason;  // why it failed or how it was interrupted
  Outputs outputs;
  // A mesh of downloads prepared apart: `folder` is its scratch folder
  // while it converts, and `home` (OUTDIR/<mesh>) where what is kept goes,
  // `folder` then; `downloads` what it is made from, for its record.
  std::filesystem::path home;
  std::vector<Download> downloads;

  // While it runs: the converter, its kept-aside standard error, and the
  // outputs that were in the folder before it started (so what it leaves
  // unfinished can be told from them).
  pid_t pid = -1;
  std::optional<output::Temp> stderrTemp;
  std::vector<std::string> outputsBefore;
  std::vector<std::string> setAside;  // the last good conversion's files, until this one ends
};

inline bool Good(const Mesh& m) { return m.state == State::kConverted || m.state == State::kUpToDate; }

}  // namespace batch
