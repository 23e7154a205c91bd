/*
 * Decides whether a map already on disk can be left alone, by comparing texts. Of builds one from
 * the program version, the options and digests of the pairs' records and the grids' cells. Keep
 * stores it beside the map with a line on the map file itself, and UpToDate later asks that the
 * stored text equal a new makeup and a new file line exactly. Whatever cannot be read gives no
 * makeup or no match, so the map is written again. Keep has to run after the map is finished, or
 * its file line would be stale.
 */
#include "tools/batch/map_makeup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tools/batch/batch_record.h"
#include "tools/common/grid_spill.h"
#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/common/regular_file.h"

namespace fs = std::filesystem;

namespace makeup {
namespace {

constexpr std::string_view kHead = "velmora-batch map makeup 1";

// A sidecar is small; anything larger at its name is not one.
constexpr size_t kMostRead = 1 << 20;

// The cells of a grid are digested a slice at a time, so a spilled grid
// is never read whole into memory.
constexpr long kSliceCells = 1 << 20;

// A digest of the slices' digests, so kSliceCells is part of the result: another value would give
// large grids other digests and have their maps written again. 2,500,000 cells are taken as
// 1,048,576, 1,048,576 and 402,848. Empty when a spilled slice cannot be read.
std::string GridDigest(const gis::Grid& g) {
  const long count = g.columns * g.rows;
  std::string digests;
  std::vector<float> slice;
  for (long first = 0; first < count; first += kSliceCells) {
    const long n = std::min(kSliceCells, count - first);
    const float* cells = nullptr;
    if (g.values.empty()) {
      slice.resize(static_cast<size_t>(n));
      if (!g.spilled || !spill::Get(*g.spilled, first, n, slice.data())) return {};
      cells = slice.data();
    } else {
      cells = g.values.data() + first;
    }
    digests +=
        batch::Sha256Hex(std::string(reinterpret_cast<const char*>(cells), static_cast<size_t>(n) * sizeof(float)));
  }
  return batch::Sha256Hex(digests);
}

// The map file as it is now: size, modification time, device and inode.
std::optional<std::string> FileLine(const fs::path& map) {
  struct stat st;
  // lstat does not follow links, so a map that is a symbolic link has no file line and is never up
  // to date.
  if (::lstat(map.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char line[160];
  std::snprintf(line, sizeof line, "file\t%lld\t%lld.%09ld\t%llu\t%llu\n", static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  return line;
}

}  // namespace

fs::path SidecarOf(const fs::path& map) { return fs::path(map.string() + kSuffix); }

std::optional<std::string> Of(const std::vector<std::string>& options, const std::vector<gis::Pair>& pairs,
                              const std::vector<gis::Grid>& grids) {
  // kHead has to stay the first line, as NotASidecar compares against it.
  std::string text = std::string(kHead) + "\n";
  text += "program\t" VELMORA_VERSION "\n";
  for (const std::string& o : options) text += "option\t" + o + "\n";
  // In the order of their names, so that the order the inputs were named
  // in makes no other map.
  std::vector<std::string> lines;
  for (const gis::Pair& p : pairs) {
    const StatusOr<std::string> record =
        regular::Read(p.vrt.parent_path() / RecordName, regular::Links::kRefuse);
    if (!record.ok()) return std::nullopt;
    lines.push_back("pair\t" + p.vrt.filename().string() + "\t" + batch::Sha256Hex(*record) + "\n");
  }
  for (const gis::Grid& g : grids) {
    const std::string digest = GridDigest(g);
    if (digest.empty()) return std::nullopt;
    char place[200];
    // Seventeen significant digits tell any two different doubles apart, so even the smallest
    // shift of the bounds changes the line.
    std::snprintf(place, sizeof place, "%ld\t%ld\t%.17g\t%.17g\t%.17g\t%.17g\t%d", g.columns, g.rows, g.bounds.south,
                  g.bounds.west, g.bounds.north, g.bounds.east, g.epsg);
    lines.push_back("grid\t" + g.name + "\t" + place + "\t" + digest + "\n");
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) text += l;
  return text;
}

bool UpToDate(const fs::path& map, const std::string& makeup) {
  const std::optional<std::string> file = FileLine(map);
  if (!file) return false;
  const StatusOr<std::string> kept = regular::Read(SidecarOf(map), regular::Links::kRefuse, kMostRead);
  return kept.ok() && *kept == makeup + *file;
}

std::optional<std::string> NotASidecar(const fs::path& map) {
  const fs::path sidecar = SidecarOf(map);
  std::error_code ec;
  // Only a plain "not found" passes here; any other failure of the status call goes on to the read
  // below.
  if (fs::symlink_status(sidecar, ec).type() == fs::file_type::not_found) return std::nullopt;
  const StatusOr<std::string> kept = regular::Read(sidecar, regular::Links::kRefuse, kHead.size() + 1);
  if (kept.ok() && *kept == std::string(kHead) + "\n") return std::nullopt;
  return i18n::Fill(_("%1 is not velmora-batch's note of what %2 was made from: move it away"),
                    {sidecar.string(), map.string()});
}

std::optional<std::string> Keep(const fs::path& map, const std::optional<std::string>& makeup) {
  const fs::path sidecar = SidecarOf(map);
  const std::optional<std::string> file = FileLine(map);
  if (!makeup || !file) {
    // A sidecar that is already missing is the state wanted, so ENOENT is no failure.
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return Status::Errno(errno).why;
    return std::nullopt;
  }
  // Nothing here looks at what the name holds now, so NotASidecar has to be asked before the map
  // is written.
  if (const Status s = output::WriteFile(sidecar, *makeup + *file, output::Replace::kAlways); !s.ok()) return s.why;
  return std::nullopt;
}

}  // namespace makeup
