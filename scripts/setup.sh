#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12; safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ make ccache python3 pkg-config git perl dpkg-dev curl ca-certificates
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  libboost1.81-dev libssl-dev libspng-dev zlib1g-dev libpugixml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  wine wine64 xvfb xauth x11-utils imagemagick fonts-dejavu-core fonts-open-sans fonts-wine librsvg2-bin nsis
  unicode-data libidn2-dev clang-19 libclang-rt-19-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=""
apt_update() {
  [ -n "$updated" ] || $sudo apt-get update -qq
  updated=1
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build compiles OpenSSL from Debian's source package of the very version installed
# natively. The security suite's sources cannot be fetched here, so OpenSSL comes from the main
# suite, whose sources can; once its Windows build is cached nothing is checked again.
cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvi-tal/windeps"
ssl_version=$(dpkg-query -W -f='${Version}' libssl-dev)
if [ ! -f "$cache/openssl-$ssl_version/.windeps-stamp" ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends -t bookworm \
    libssl-dev libssl3 openssl >/dev/null
fi

# The browser tests' npm packages (tools/npm-packages.txt), installed from the registry into the
# user's cache folder, one folder per list of versions; never a browser download (Debian's chromium
# is used).
npm_list="$(dirname "$0")/../tools/npm-packages.txt"
npm_key=$(tr '@\n' '-_' < "$npm_list" | sed 's/_$//')
npm_dir="${XDG_CACHE_HOME:-$HOME/.cache}/korvi-tal/npm/$npm_key"
if [ ! -f "$npm_dir/.stamp" ]; then
  echo "setup: installing $(tr '\n' ' ' < "$npm_list")into $npm_dir"
  mkdir -p "$npm_dir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$npm_dir" --no-save --no-audit --no-fund \
    --no-package-lock --loglevel=error $(cat "$npm_list") >/dev/null
  touch "$npm_dir/.stamp"
fi
