#!/usr/bin/env bash
# The projector download of the Windows build under Wine, as information: the native development
# server over HTTPS with a 64 MiB projector, its test root trusted in a private prefix, then
# download_windows (ensurePlayer against a plain Winsock and OpenSSL reference).
#   bench/download_wine.sh [ITERATIONS]        after the native and the windows builds
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n=${1:-5}
work=$(mktemp -d)
build/native/testpeers/devserver/devserver --tls --ca-out "$work/ca.pem" >"$work/devserver.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/devserver.out" ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=$(head -n 1 "$work/devserver.out")
origin=${origin/127.0.0.1/localhost}
curl -sf --cacert "$work/ca.pem" -d name=download -d value=67108864 "$origin/__dev/switch" >/dev/null
prefix=$root/build/windows/wineprefix-download
tools/wine-run.sh "$prefix" build/windows/testpeers/trustca/trustca.exe "$work/ca.pem"
tools/wine-run.sh "$prefix" build/windows/bench/download_windows.exe "$origin" "Z:$work/ca.pem" "$n"
