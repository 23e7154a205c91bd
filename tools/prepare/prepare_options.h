// The options of how tiles are prepared, the same in every program that
// prepares them (velmora-prepare, velmora-batch): their long forms and help,
// given option values from one of the program's choosing on, and taking one.
#pragma once

#include <vector>

#include "tools/common/cli.h"
#include "tools/prepare/prepare_run.h"

namespace prepare {

// Adds them to a program's options, given values from `first` on.
void AddTileOptions(std::vector<cli::Option>& table, int first);

// Whether getopt_long's answer c is one of them; its flag is set then.
bool TakeTileOption(int c, int first, Options& o);

}  // namespace prepare
