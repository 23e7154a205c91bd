// The inputs of a batch that are downloads (published tiles, zips, folders
// holding them) rather than folders of the converter's tiles: told apart,
// and prepared by the prepare library into mesh folders the batch then
// converts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/prepare/prepare_run.h"

namespace batch {

struct Inputs {
  std::vector<std::filesystem::path> folders;  // the converter's tiles, one mesh each
  std::vector<std::string> downloads;          // to prepare first
  std::vector<std::string> parents;            // folders of mesh folders, named by mistake
};

// A folder is a mesh folder unless its tiles are in the published layout,
// it holds any zip, or it holds no tile but folders that may hold some; a path that is not a folder is a download (a path that does not
// exist stays a mesh folder, which then fails as one). A folder holding
// mesh folders (as velmora-prepare leaves OUTDIR) is none of these.
Inputs SortInputs(const std::vector<std::string>& args);

// The mesh folders a prepare run wrote into, in their order.
std::vector<std::filesystem::path> PreparedFolders(const prepare::Report& report);

}  // namespace batch
