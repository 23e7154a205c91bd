// The tiles named on velmora-prepare's command line: files, zip archives
// (and zip archives inside them) and folders searched at any depth, each
// tile one source to read. Sources are handed out as they are found, each
// with its memory reserved, so that a pool of workers reads them while the
// archives are walked, and what is held at once stays bounded whatever an
// archive claims.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/prepare/zip_reader.h"

namespace sources {

// The memory that sources and their reading may hold at once.
constexpr uint64_t kMemoryBudget = uint64_t{176} << 20;
// What reading a tile of N bytes costs beyond its packed bytes: the bytes,
// a copy in UTF-8 and the converted lines.
constexpr uint64_t kReadingCost = 3;

// Bytes reserved against kMemoryBudget: Take waits until they are free.
class Budget {
 public:
  explicit Budget(uint64_t capacity) : capacity_(capacity) {}
  // A reservation, given back when the last copy goes. A request larger than
  // what can ever be free is cut to that, so it waits for all others.
  std::shared_ptr<void> Take(uint64_t bytes);
  // Held by the walk itself (an archive read into memory) while it goes on.
  std::shared_ptr<void> Pin(uint64_t bytes);

 private:
  void Give(uint64_t bytes, bool pinned);
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t capacity_;
  uint64_t used_ = 0;
  uint64_t pinned_ = 0;
};

struct Source {
  size_t order = 0;            // place among all sources and refusals, in input order
  std::string shown;           // how messages name it: the path, or ARCHIVE/ENTRY
  std::string name;            // the tile's file name, without folders
  std::filesystem::path file;  // a plain file, when `packed` is empty
  std::optional<zipread::Packed> packed;
  std::shared_ptr<void> reserved;
  bool loose = false;  // found in a folder searched: not named, nor in an archive
};

struct Refusal {
  size_t order = 0;
  std::string shown;
  std::string why;
};

struct Walk {
  std::function<void(Source)> take;  // on the walking thread
  std::function<void(Refusal)> refuse;
  // A file in a folder searched that is not named as a tile or an archive:
  // not read, only told. May be empty.
  std::function<void(const std::filesystem::path&)> skip;
};

// What a folder holds at any depth, except within `skip` (the output folder,
// whose prepared tiles are no input): its tiles and archives, known by name,
// and its other files, each in name order; `error` set when the search could
// not finish.
struct FolderInputs {
  std::vector<std::filesystem::path> inputs, others;
  std::error_code error;
};
FolderInputs SearchFolder(const std::filesystem::path& folder, const std::filesystem::path& skip);

// Folders are searched as SearchFolder does; folders and archives in name
// order.
void Gather(const std::vector<std::string>& inputs, const std::filesystem::path& skip, Budget& budget,
            const Walk& walk);

// The bytes of one tile, or why they cannot be read. Any thread. The
// source's packed bytes are given up.
StatusOr<std::string> Read(Source& source);

}  // namespace sources
