#!/bin/bash
#SBATCH --cpus-per-task=1
# scripts/slurm/convert.sh, one task of submit.sh's arrays: the first-level mesh on line
# OFFSET + SLURM_ARRAY_TASK_ID + 1 of mesh1.txt. Its downloads are prepared and converted
# into the shared meshes/ (each mesh folder locked while it is written) and merged into
# its own map; a mesh up to date is not converted again.
set -euo pipefail
mesh1=$(sed -n "$(( OFFSET + SLURM_ARRAY_TASK_ID + 1 ))p" mesh1.txt)
exec velmora-batch -j "${SLURM_CPUS_PER_TASK:-1}" -e 1 -o meshes --geotiff "maps/$mesh1.tif" \
  downloads/FG-GML-"$mesh1"-*
