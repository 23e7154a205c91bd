// Downloads converted without keeping what they were prepared into: each
// mesh's tiles go to a scratch folder inside a temporary folder of the run
// in OUTDIR (so its results are renamed home, never copied, and a later run
// sweeps what a killed one left), the converter runs there, and only its
// body, header, VRT, log and record go to OUTDIR/<mesh>/. A mesh whose
// record lists the very downloads given is up to date before anything is
// prepared.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "conversion/encoding.h"
#include "tools/batch/batch_mesh.h"
#include "tools/batch/download_list.h"
#include "tools/prepare/prepare_run.h"

namespace batch {

// The mesh `code` of the downloads, at its home OUTDIR/<code> (made when
// missing) with its downloads, added to `meshes`; not when one of them is
// there already, or was named as a folder (it is converted as that).
void AddHome(const DownloadList& list, const std::filesystem::path& out, const std::string& code,
             std::vector<Mesh>& meshes);

// The inputs that hold a download of a mesh in `stale`, in their order;
// every one when the list is not keyed.
std::vector<std::string> InputsToPrepare(const DownloadList& list, const std::vector<std::string>& inputs,
                                         const std::set<std::string>& stale);

// The meshes whose downloads a prepare's refusals name (a file, or an entry
// of it), which are then recorded without their downloads, so that the next
// run prepares them again and tells the refusals again. True when a refusal
// names no known file (a path that is not there, a folder with no tile):
// it may be any mesh's.
bool RefusedMeshes(const DownloadList& list, const std::vector<prepare::Note>& refusals, std::set<std::string>& meshes);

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
