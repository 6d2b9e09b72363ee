#!/usr/bin/env bash
# Runs a test program with the development server on a loopback port for as long as it runs:
#   with_devserver.sh DEVSERVER SCREENSHOT_DIR PROGRAM [ARGS...]
# The program finds the server's origin in KT_DEVSERVER_ORIGIN and saves screenshots into
# KT_SCREENSHOT_DIR.
set -uo pipefail
devserver=$1 shots=$2
shift 2
out=$(mktemp)
"$devserver" >"$out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
origin=$(head -n 1 "$out")
if [[ $origin != http://* ]]; then
  echo "the development server did not start: $(cat "$out")" >&2
  exit 1
fi
mkdir -p "$shots"
export KT_DEVSERVER_ORIGIN=$origin KT_SCREENSHOT_DIR="Z:$shots"
"$@"
