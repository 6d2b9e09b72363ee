#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12; safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ make ccache python3 pkg-config git perl dpkg-dev curl ca-certificates
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  libboost1.81-dev libssl-dev libspng-dev zlib1g-dev libpugixml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  wine wine64 xvfb xauth x11-utils imagemagick fonts-dejavu-core
  unicode-data
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
