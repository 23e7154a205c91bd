// How the tools write files: never through a symbolic link, and never in
// place. Each output is written to a temporary beside it (named with
// kTempPrefix, so no converter lists it and the next run can sweep it) and
// renamed over the target, or linked to it when an existing file must stay.
// A temporary's name carries its run (host, pid, start time); while a run
// has temporaries in a folder it holds a lock on a file there named for the
// run (kRunPrefix), so that another run, on this host or another sharing the
// folder, tells a live run's temporaries from a dead one's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/status.h"

namespace output {

constexpr std::string_view kTempPrefix = ".velmora-tmp-";
constexpr std::string_view kRunPrefix = ".velmora-run-";

// This host's name, as temporaries and locks name it.
const std::string& ThisHost();

// open(2) that refuses a symbolic link as the last component (O_NOFOLLOW)
// and is closed on exec; -1 and errno as open(2).
int OpenNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// The whole of `bytes`, retrying short writes; false and errno on failure.
bool WriteAll(int fd, std::string_view bytes);

// A temporary file in the target's folder: removed when it goes out of scope
// unless committed, and by RemoveLiveTemps (for a signal) while it exists.
struct Temp {
  std::unique_ptr<char[]> path;  // stays at one address for RemoveLiveTemps
  int fd = -1;
  int slot = -1;
  std::shared_ptr<void> run;  // the run's lock in the folder, while it has temporaries there

  Temp() = default;
  Temp(Temp&& other) noexcept;
  Temp& operator=(Temp&& other) noexcept;
  ~Temp();
  const char* name() const { return path ? path.get() : ""; }
};

// A new temporary in `folder`, created 0666 for the kernel to apply the
// umask (and a default ACL), or why it cannot be made.
StatusOr<Temp> MakeTemp(const std::filesystem::path& folder);

// A temporary folder in `folder`, named by its run as a temporary is and
// under the same lock, for work whose files are never outputs themselves:
// removed with all it holds when it goes out of scope, by RemoveLiveTemps
// (for a signal), and by a later run's RemoveLeftovers once its run is gone.
struct TempFolder {
  std::unique_ptr<char[]> path;  // stays at one address for RemoveLiveTemps
  int slot = -1;
  std::shared_ptr<void> run;

  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder();
  std::filesystem::path Path() const { return path ? std::filesystem::path(path.get()) : std::filesystem::path(); }
};

StatusOr<TempFolder> MakeTempFolder(const std::filesystem::path& folder);

// Closes the temporary's descriptor and keeps the file for a later Commit
// (so that many can wait without holding descriptors); close(2)'s errno
// when it fails.
Status Close(Temp& temp);

enum class Replace { kNever, kAlways };

// Closes the temporary and puts it at `target`: renamed over it (kAlways), or
// linked so that an existing target stays (kNever, EEXIST); the errno of
// the call that failed.
Status Commit(Temp& temp, const std::filesystem::path& target, Replace replace);

// `bytes` written to `target` through a temporary, or why not.
Status WriteFile(const std::filesystem::path& target, std::string_view bytes, Replace replace);

// Temporaries and temporary folders in `folder` whose run is gone (killed,
// or ended without removing them) are removed; a live run's, on any host,
// stay.
void RemoveLeftovers(const std::filesystem::path& folder);

// Unlinks every temporary that exists now, and removes every temporary
// folder with what it holds. Async-signal-safe: for a signal handler,
// before the tool exits.
void RemoveLiveTemps();

// SIGINT, SIGTERM and SIGHUP remove the live temporaries and end the tool
// with 128 + the signal. For tools with no other use for those signals.
void RemoveTempsOnSignals();

}  // namespace output
