// velmora.done: what a good conversion of a folder was made from and what it
// made, so a later batch can tell that the folder is still up to date. It
// holds the encoding and coordinate system, each input's name, size and
// modification time (the tiles, *.xml, and the tile manifest), and each
// output's name, size and SHA-256, and the converter that made them (its path
// and version).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_mesh.h"
#include "tools/batch/download_list.h"
#include "tools/common/status.h"

namespace batch {

struct InputFile {
  std::string name;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const InputFile&) const = default;
};

struct OutputFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Record {
  Encoding encoding = Encoding::kUnknown;
  int epsg = 0;
  bool warned = false;           // converted under --allow-warnings with warnings
  std::string converter;         // the converter's path, when known
  std::string converterVersion;  // and the line its --version gave
  std::vector<InputFile> inputs;
  std::vector<OutputFile> outputs;
  // A conversion of downloads prepared apart: the downloads it was made
  // from (none for a folder of tiles, which its inputs describe).
  std::vector<Download> downloads;
};

// The inputs of a conversion in `folder`, sorted by name.
std::vector<InputFile> Inputs(const std::filesystem::path& folder);

// A file's bytes, not read through a symbolic link.
StatusOr<std::string> ReadFile(const std::filesystem::path& file);

// A file's size and SHA-256, not read through a symbolic link: read in
// pieces of kDigestPiece bytes, each shown to `seen` as well (a body's
// checks), so that no body is ever held whole.
inline constexpr size_t kDigestPiece = 1 << 20;
static_assert(kDigestPiece % EncodingCellBytes(Encoding::kFloatMetres) == 0, "a piece holds whole cells");
StatusOr<OutputFile> Digest(const std::filesystem::path& file, const std::function<void(std::string_view)>& seen = {});
std::string Sha256Hex(std::string_view bytes);

std::string RecordText(const Record& r);
std::optional<Record> ParseRecord(const std::string& text);
std::optional<Record> ReadRecord(const std::filesystem::path& folder);

Status WriteRecord(const std::filesystem::path& folder, const Record& r);

// True when the folder's record still describes it: same encoding, the
// same inputs, every output unchanged; warned records only when warnings
// are allowed. Fills `outputs` from the record.
bool UpToDate(const std::filesystem::path& folder, Encoding encoding, bool allowWarnings, Outputs& outputs);

// What a conversion over a converted folder sets aside: the outputs the
// record names that are still exactly what it made, and the record, are
// renamed NAME.previous, so the converter can make them again and a run that
// fails can give the good pair back. Outputs changed since are left for the
// converter to refuse. Returns the names set aside.
inline constexpr const char* kPreviousSuffix = ".previous";
std::vector<std::string> SetAsideRecorded(const std::filesystem::path& folder);

// After a good run the set-aside files go; after a failed or interrupted one
// they come back (over whatever the run left at their names).
void DropSetAside(const std::filesystem::path& folder, const std::vector<std::string>& names);
void RestoreSetAside(const std::filesystem::path& folder, const std::vector<std::string>& names);

// While the converter runs in a folder, FOLDER/velmora.run names the outputs
// (STEM_H.bil, STEM_H.hdr) that were there before it began, so that a later
// batch can tell what a killed run made.
inline constexpr const char* kRunName = "velmora.run";
Status MarkRun(const std::filesystem::path& folder, const std::vector<std::string>& before);
void UnmarkRun(const std::filesystem::path& folder);

// What a batch killed during a conversion left is settled as the records
// say: unless the folder's record is complete, the outputs the run made
// (those velmora.run does not name) become NAME.partial, so the converter
// can make them again. What it set aside is settled as the records say:
// when the folder's record is complete the run was good and the set-aside
// files go; otherwise they come back, what the run made at their names
// becoming NAME.partial (unless it is the same). Set-aside files no record
// names come back where nothing has taken their name since.
void Reconcile(const std::filesystem::path& folder);

}  // namespace batch
