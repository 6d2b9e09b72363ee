#!/usr/bin/env bash
# The classic window's tests under Wine against the development server over HTTPS, whose test
# certificate authority is trusted in this run's private prefix only. Screenshots the tests ask
# for are taken of the whole (virtual) screen and kept in WORKDIR/shots.
#
#   classic_window.sh DEVSERVER LAUNCHER_GUI_EXE STANDIN_EXE TRUSTCA_EXE TEST_EXE WORKDIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
devserver=$1 launcher=$2 standin=$3 trustca=$4 tests=$5 work=$6

rm -rf "$work"
mkdir -p "$work/launcher" "$work/shots"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

"$devserver" --tls --ca-out "$work/ca.pem" >"$work/devserver.out" 2>&1 &
server=$!
watcher=
trap 'kill $server $watcher 2>/dev/null; wineserver -k 2>/dev/null' EXIT
for _ in $(seq 600); do [ "$(wc -l <"$work/devserver.out")" -ge 2 ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=$(head -n 1 "$work/devserver.out")
origin=${origin/127.0.0.1/localhost}

cp "$launcher" "$work/launcher/KorviTal.exe"
cp "$standin" "$work/launcher/FlashPlayer.exe"
printf '{"server":"%s"}\n' "$origin" >"$work/launcher/launcher.json"

wineboot -i >/dev/null 2>&1
"$(dirname "$0")/../tools/wine-prefix.sh" --decorated || true  # fonts as wide as on Windows, captions
wine "$trustca" "$work/ca.pem" || { echo "trustca failed" >&2; exit 1; }

# Screenshots on request: the test program writes NAME.want and waits for NAME.png.
start_shot_watcher "$work/shots"

KT_CLASSIC_DIR=$(winpath "$work/launcher") KT_DEV_ORIGIN=$origin KT_SHOTS=$(winpath "$work/shots") \
  wine "$tests"
rc=$?
ls "$work"/shots/*.png 2>/dev/null | sed 's/^/screenshot: /'
exit $rc
