// One run at a time writes a mesh folder: a flock on FOLDER/velmora.lock,
// held while the run writes the folder's tiles, manifest or conversion.
// The file holds one line, "pid P on HOST", naming the run that holds it,
// so that a run that finds it taken can say for whom it waits. The holder
// removes the file as it lets go, so no lock file outlives its runs; a run
// that was waiting then locks it afresh. flock works between hosts on NFSv4
// as on a local file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace meshlock {

constexpr std::string_view kLockName = "velmora.lock";

// A folder's lock while it lives.
struct Held {
  int fd = -1;
  std::filesystem::path path;
  Held() = default;
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  ~Held();
};

struct Taken {
  std::optional<Held> held;
  std::string busy;  // when not waiting: the holder's message ("not waiting for ...")
  std::string why;   // when the lock file cannot be made or locked
};

// The folder's lock. When another run holds it: with `wait`, `waiting` is
// told once ("waiting for the run of pid P on HOST") and the call blocks
// until it is free; without, `busy` says for whom it did not wait.
Taken Take(const std::filesystem::path& folder, bool wait, const std::function<void(const std::string&)>& waiting);

}  // namespace meshlock
