#!/usr/bin/env bash
# Runs a Windows test program under Wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use. Without a display the program runs inside Xvfb.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w 2>/dev/null || true
      "$(dirname "$0")/wine-prefix.sh" || true
    fi
  ) 9>"$prefix.lock"
fi
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" wine "$@"
fi
exec wine "$@"
