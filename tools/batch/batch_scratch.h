// Downloads converted without keeping what they were prepared into: each
// mesh's tiles go to a scratch folder inside a temporary folder of the run
// in OUTDIR (so its results are renamed home, never copied, and a later run
// sweeps what a killed one left), the converter runs there, and only its
// body, header, VRT, log and record go to OUTDIR/<mesh>/. A mesh whose
// record lists the very downloads given is up to date before anything is
// prepared.
#pragma once

#include <filesystem>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_mesh.h"
#include "tools/batch/download_list.h"

namespace batch {

// What a killed run left in a mesh's home (converting there with
// --keep-tiles, or moving a scratch folder's results) settled as a
// conversion in place settles it, and its gone runs' temporaries swept.
void SettleHome(const std::filesystem::path& home);

// True when the mesh's home has a record made from exactly its
// `downloads` (as listed now), in this encoding, warned only when warnings
// are allowed, with every output as it made them; its outputs and
// coordinate system are then the record's. A record without downloads (a
// folder of tiles, or an older batch's) is never so.
bool DownloadsUpToDate(Mesh& mesh, Encoding encoding, bool allowWarnings);

// Once a mesh of a scratch folder has ended: a good conversion's outputs
// and log go home, its record last, over the old ones (the old log kept as
// velmora.log.1); a failed or interrupted one's log and unfinished outputs
// (NAME.partial), the good pair there left as it was. The scratch folder
// is removed, and the mesh is its home from then on. Nothing for a mesh
// converted where it is.
void Deliver(Mesh& mesh);

}  // namespace batch
