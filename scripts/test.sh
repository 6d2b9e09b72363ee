#!/usr/bin/env bash
# Sets up the machine, builds the native, sanitizer and Windows trees and runs every test
# (the Windows tests under Wine, inside Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

# ccache keyed by paths relative to the clone, so a fresh clone elsewhere still hits.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
step "native tests"
ctest --preset native -j "$jobs"

step "sanitizer build"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
step "sanitizer tests"
ctest --preset sanitize -j "$jobs"
step "fuzzing (a short run of each target; scripts/fuzz.sh SECONDS for longer)"
FUZZ_JOBS="$jobs" scripts/fuzz.sh 15

step "Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
step "Windows tests (Wine)"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  export WINEPREFIX="$1/build/windows/wineprefix" WINEDEBUG=-all
  "$1/tools/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 >/dev/null 2>&1 || true
  # One server for the whole run, started only once the one that made the prefix has gone: a
  # program started while a lingering server shuts down can fail at once. Its service processes
  # are started here too, away from the tests: they live as long as the server, and a test that
  # started them would keep their hold on its output.
  wineserver -w 2>/dev/null || true
  wineserver -p 2>/dev/null || true
  "$1/tools/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  rc=0
  ctest --preset windows -j "$2" || rc=$?
  wineserver -k 2>/dev/null || true
  exit $rc' _ "$root" "$jobs"
