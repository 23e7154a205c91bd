#!/usr/bin/env bash
# Installs what building and testing need, on a fresh Debian machine.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libncurses-dev libgtest-dev libbenchmark-dev
      python3 python3-gdal gdal-bin tmux time locales dpkg-dev file lintian clang libclang-rt-14-dev
      libzip-dev libpugixml-dev libdeflate-dev libgdal-dev python3-rasterio python3-numpy zip unzip gettext libssl-dev
      qgis python3-qgis qttools5-dev-tools slurm-wlm munge)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
