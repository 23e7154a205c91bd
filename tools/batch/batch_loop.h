// Many meshes through the converter at once: starting runs up to the job
// count, waiting for them, and on SIGINT, SIGTERM or SIGHUP interrupting
// those that run. velmora-batch's core, for any program that converts mesh
// folders before doing more with their outputs.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/batch/batch_convert.h"
#include "tools/batch/batch_mesh.h"

namespace batch {

// One mesh per folder, in the order given; a folder named twice (by any
// path) is dropped with a message, since two converters in it would race.
std::vector<Mesh> MeshesOf(const std::vector<std::filesystem::path>& folders);

// Converts the meshes, drawing progress on standard error. Returns 0 when
// every mesh came to an end, else the signal that interrupted the batch
// (the meshes that ran are then kInterrupted, those not begun kWaiting).
// `lastChecked` is told of the last mesh to end, when it is converted and
// its pair checked, while no other mesh runs or waits.
int ConvertAll(const Settings& settings, std::vector<Mesh>& meshes, const BodyChecked& lastChecked = {});

}  // namespace batch
