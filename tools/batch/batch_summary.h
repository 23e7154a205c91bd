// What velmora-batch tells while it runs and when it ends: a progress bar on
// a terminal (a line per mesh otherwise), and the summary on standard
// output.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "tools/batch/batch_mesh.h"

namespace batch {

struct Progress {
  bool bar = false;  // standard error is a terminal
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  size_t total = 0;
  size_t done = 0;
  size_t failed = 0;

  void Draw() const;
  void Clear() const;
  // A mesh has come to an end: counted, and named off a terminal.
  void Ended(const Mesh& m);
};

// The summary: the counts, then a line for each mesh that failed or was
// interrupted, with its reason.
void PrintSummary(const std::vector<Mesh>& meshes, bool interrupted);

}  // namespace batch
