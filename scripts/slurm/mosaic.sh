#!/bin/bash
#SBATCH --cpus-per-task=1
# scripts/slurm/mosaic.sh, after every task of submit.sh's arrays has ended well: one VRT
# over the first-level maps, with paths relative to it.
set -euo pipefail
exec gdalbuildvrt -q -overwrite maps.vrt maps/*.tif
