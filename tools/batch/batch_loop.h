// Many meshes through the converter at once: a thread per job slot takes a
// mesh at a time through its folder's checks, its run, the judging of what
// the run made and its record, so that the batch's own work on each mesh is
// done beside the other slots' runs; the calling thread counts the meshes
// that end, draws progress, and on SIGINT, SIGTERM or SIGHUP interrupts the
// runs. velmora-batch's core, for any program that converts mesh folders
// before doing more with their outputs.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/batch/batch_convert.h"
#include "tools/batch/batch_mesh.h"

namespace batch {

// One mesh per folder, in the order given; a folder named twice (by any
// path) is dropped with a message, since two converters in it would race.
std::vector<Mesh> MeshesOf(const std::vector<std::filesystem::path>& folders);

// Converts the meshes, drawing progress on standard error; a mesh is
// counted, and named off a terminal, once its record is written, in the
// order the meshes end. Returns 0 when every mesh came to an end, else the
// signal that interrupted the batch (the meshes that ran are then
// kInterrupted, those not begun kWaiting; a mesh being judged then is
// judged to the end). `lastChecked` is told of the last run to end, on that
// run's slot, when it is converted and its pair checked, while no other mesh
// runs, waits or is being judged; of none when that run ended before the
// meshes after it were checked and no other slot was free to check them (at
// -j 1, say).
int ConvertAll(const Settings& settings, std::vector<Mesh>& meshes, const PairChecked& lastChecked = {});

}  // namespace batch
