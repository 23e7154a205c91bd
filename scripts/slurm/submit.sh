#!/bin/bash
# scripts/slurm/submit.sh [SBATCH_OPTION]...
# Run in the shared folder that holds downloads/ (the per-mesh zips, FG-GML-5339-45-DEM5A.zip
# and the like): one array task per first-level mesh prepares and converts that mesh's
# downloads into meshes/ and writes its map, maps/<mesh1>.tif; once every task has ended
# well, one job writes maps.vrt over the maps. The options go to every sbatch; the last
# job's id is printed.
set -euo pipefail
slurm=$(dirname "$(readlink -f "$0")")
# A default MaxArraySize (1001) takes the indices 0 to 1000; ARRAY_CHUNK sets fewer.
chunk=${ARRAY_CHUNK:-1000}
mkdir -p maps
# Written once, so the indices stay put while the arrays run.
ls downloads | sed -n 's/^FG-GML-\([0-9]\{4\}\)-[0-7][0-7]-.*\.\(zip\|xml\)$/\1/p' | sort -u > mesh1.txt
n=$(wc -l < mesh1.txt)
[ "$n" -gt 0 ] || { echo "submit.sh: no FG-GML-* download in downloads/" >&2; exit 1; }
after=afterok
for (( offset = 0; offset < n; offset += chunk )); do
  count=$(( n - offset < chunk ? n - offset : chunk ))
  id=$(sbatch --parsable "$@" --export=ALL,OFFSET="$offset" --array=0-$(( count - 1 )) "$slurm/convert.sh")
  after+=:${id%%;*}
done
sbatch --parsable "$@" --dependency="$after" "$slurm/mosaic.sh"
