#!/usr/bin/env bash
# The windowed launcher's self-update under Wine against the development server over HTTPS, which
# publishes version 2.0.0 of the launcher signed with a key made at build time. The launcher in
# WORKDIR/launcher is version 1.0.0 with that key; WORKDIR/nokey holds one without a key.
# Screenshots in WORKDIR/shots.
#
# WORKDIR/web holds version 1 again with the test web view runtime beside it.
#
#   self_update.sh DEVSERVER LAUNCHER_GUI_EXE STANDIN_EXE TRUSTCA_EXE TEST_EXE KEY_PEM APPEND_TRAILER WEBVIEW_RUNTIME WORKDIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
devserver=$1 launcher=$2 standin=$3 trustca=$4 tests=$5 key=$6 trailer=$7 runtime=$8 work=$9

rm -rf "$work"
mkdir -p "$work/launcher" "$work/nokey" "$work/web" "$work/shots" "$work/published"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

pub=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
[ ${#pub} -eq 64 ] || { echo "no public key from $key" >&2; exit 1; }
build() {  # build VERSION KEY OUT
  cp "$launcher" "$3" && python3 "$trailer" "$3" --server https://127.0.0.1 --update-key "$2" --version "$1"
}
build 1.0.0 "$pub" "$work/launcher/KorviTal.exe"
build 2.0.0 "$pub" "$work/v2.exe"
build 1.0.0 "" "$work/nokey/KorviTal.exe"
cp "$work/launcher/KorviTal.exe" "$work/v1.exe"
cp "$work/v1.exe" "$work/web/KorviTal.exe"
cp "$runtime" "$work/web/WebView2Loader.dll"

"$devserver" --tls --ca-out "$work/ca.pem" --update-key "$key" --update-exe "$work/v2.exe" \
  --update-version 2.0.0 --update-dir "$work/published" >"$work/devserver.out" 2>&1 &
server=$!
watcher=
trap 'kill $server $watcher 2>/dev/null; wineserver -k 2>/dev/null' EXIT
for _ in $(seq 600); do [ "$(wc -l <"$work/devserver.out")" -ge 2 ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
origin=$(head -n 1 "$work/devserver.out")
[[ $origin == https://* ]] || { echo "the development server did not start: $(cat "$work/devserver.out")" >&2; exit 1; }
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=${origin/127.0.0.1/localhost}

for d in launcher nokey web; do
  cp "$standin" "$work/$d/FlashPlayer.exe"
  printf '{"server":"%s"}\n' "$origin" >"$work/$d/launcher.json"
done

wineboot -i >/dev/null 2>&1
wine "$trustca" "$work/ca.pem" || { echo "trustca failed" >&2; exit 1; }

# Screenshots on request: the test program writes NAME.want and waits for NAME.png.
start_shot_watcher "$work/shots"

KT_UPDATE_DIR=$(winpath "$work/launcher") KT_NOKEY_DIR=$(winpath "$work/nokey") KT_WEB_DIR=$(winpath "$work/web") KT_DEV_ORIGIN=$origin \
  KT_SHOTS=$(winpath "$work/shots") KT_V1=$(winpath "$work/v1.exe") KT_V2=$(winpath "$work/v2.exe") \
  wine "$tests"
rc=$?
ls "$work"/shots/*.png 2>/dev/null | sed 's/^/screenshot: /'
exit $rc
