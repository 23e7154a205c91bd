#!/usr/bin/env bash
# Sets up, builds, and measures: the full-mesh conversion against a plain read
# of its tiles, peak memory and start-up, velmora-prepare against a plain
# read of published tiles, the GIS outputs against GDAL's own tools and a
# numpy peer, then the runtime's micro-benchmarks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
python3 "$top/bench/fullmesh.py" --build "$top/build-bench" "$@"
python3 "$top/bench/prepare.py" --build "$top/build-bench"
python3 "$top/bench/gis.py" --build "$top/build-bench"
"$top/build-bench/bench/velmora_bench" --benchmark_min_time=0.2
