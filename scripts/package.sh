#!/usr/bin/env bash
# Builds the Debian package: velmora_<version>_<arch>.deb in the folder given
# (default: the current one), from a build in build/ (or $BUILD).
#   scripts/package.sh [OUTPUT FOLDER]
# Install it with `apt-get install ./velmora_*.deb` (or dpkg -i); its
# postinst writes the machine hive's ENV key with velmora-setup.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
"$top/scripts/build.sh" "$build"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/velmora_*.deb
