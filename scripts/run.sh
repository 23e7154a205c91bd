#!/usr/bin/env bash
# Sets up, builds, and runs the converter in the folder of tiles given, or,
# with no folder, on the sample mesh. The sample's tiles (230 MB) are made
# once, in ${XDG_CACHE_HOME:-~/.cache}/velmora/, and reused; each run gets a
# fresh folder of links to them, so its outputs never meet an earlier run's.
# The exit status is the converter's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
# The user hive: a build tree is one user's, and /etc stays untouched.
"$top/build/bin/velmora-setup" --messages "$top/build/lib/" --hive user
if [ $# -ge 1 ]; then
  cd "$1"
  status=0
  "$top/build/bin/velmora" || status=$?
  exit "$status"
fi
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmora
tiles=$cache/sample-5339-45
if [ ! -f "$tiles/.complete" ]; then
  # Made aside and moved in whole, so an interrupted making is never reused.
  mkdir -p "$cache"
  making=$(mktemp -d "$cache/making.XXXXXX")
  "$top/build/bin/maketiles" --out "$making" --mesh 5339-45
  touch "$making/.complete"
  rm -rf "$tiles"
  mv "$making" "$tiles"
fi
sample=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sample.XXXXXX")
ln -s "$tiles"/*.xml "$sample"/
cd "$sample"
status=0
"$top/build/bin/velmora" || status=$?
# After the run, where the full screen no longer hides it.
echo "sample run in $sample (tiles linked from $tiles)" >&2
exit "$status"
