// What tests and fuzzers of the tile passes set up in place of the run's
// start: the two arrays as LnDimTileNames and LnDimGrid make them, a user
// hive of their own, and a fresh current folder with the console open.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conversion/state.h"
#include "runtime/console.h"
#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/state.h"

// columnBound: a fuzzer may make the grid narrower, so a run stays quick.
inline void DimRunArrays(uint32_t columnBound = GridColumnBound) {
  const DimRequest names = TileNamesDim();
  RtDim(&names);
  DimRequest grid = ElevationGridDim();
  grid.upperBounds[1] = columnBound;
  RtDim(&grid);
}

// A folder of this process under the temporary one: velmora-<name>-<pid>.
inline std::filesystem::path RunScratchPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("velmora-" + name + "-" + std::to_string(getpid()));
}

// Once per suite: the suite's own user hive, the real environment, the
// arrays, which an earlier suite of the same program may have made already
// (they live as long as the process, as in a run).
inline void SetUpRunSuite(const std::string& name) {
  const std::filesystem::path config = RunScratchPath(name + "-config");
  std::filesystem::create_directories(config);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  RealEnvSet();
  if (!Conversion.ElevationGrid.storage) DimRunArrays();
}
inline void TearDownRunSuite(const std::string& name) { std::filesystem::remove_all(RunScratchPath(name + "-config")); }

// For one test: a fresh folder as the current one, the console open and the
// module registered; all undone when it goes.
struct RunScratch {
  std::filesystem::path dir;
  std::filesystem::path old;
  RunScratch(const std::string& name, const ModuleRecord* module) : dir(RunScratchPath(name)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ConsoleReset();
    Runtime.console.window = true;
    Runtime.console.alive = true;
    RtSetModule(module);
  }
  ~RunScratch() {
    Runtime.console.window = Runtime.console.alive = false;
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;
};
