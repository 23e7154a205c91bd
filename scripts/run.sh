#!/usr/bin/env bash
# Sets up, builds, and runs the converter in the folder of tiles given, or,
# with no folder, on a sample mesh made afresh in a temporary folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
# The user hive: a build tree is one user's, and /etc stays untouched.
"$top/build/tools/velmora-setup" --messages "$top/build/lib/" --hive user
if [ $# -ge 1 ]; then
  cd "$1"
else
  sample=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sample.XXXXXX")
  "$top/build/tools/maketiles" --out "$sample" --mesh 5339-45
  echo "sample tiles: $sample"
  cd "$sample"
fi
exec "$top/build/velmora"
