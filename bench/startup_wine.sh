#!/usr/bin/env bash
# Start-up to the first window of the windowed launcher (the classic window) under Wine, next to
# a minimal Win32 program: the launcher in a folder of its own with launcher.json and a projector
# beside it (so that nothing is downloaded), then startup_windows.
#   bench/startup_wine.sh [ROUNDS]        after the windows build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n=${1:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/windows/cmd/launcher/KorviTal.exe "$work/"
cp build/windows/testpeers/projector/standin-projector.exe "$work/FlashPlayer.exe"
printf '{"server": "http://127.0.0.1:9"}\n' >"$work/launcher.json"
prefix=$root/build/windows/wineprefix-startup
winpath() { printf 'Z:%s' "${1//\//\\}"; }
tools/wine-run.sh "$prefix" build/windows/bench/startup_windows.exe "$(winpath "$work/KorviTal.exe")" "$n"
