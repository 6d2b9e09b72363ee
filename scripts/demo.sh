#!/usr/bin/env bash
# Signs in with the console launcher (Windows build, under Wine in a private prefix) at the bundled
# development game server over HTTPS: the projector is downloaded and checked against its digest,
# the game entry is fetched, and the stand-in projector connects to the game through the bridge.
# Without a display everything runs inside Xvfb and a screenshot of the projector is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${DISPLAY:-}" ] && [ -z "${KT_DEMO_IN_XVFB:-}" ]; then
  scripts/setup.sh
  exec env KT_DEMO_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
[ -n "${KT_DEMO_IN_XVFB:-}" ] || scripts/setup.sh

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=$(nproc)
echo "== building the development server and the Windows launcher"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target devserver >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target launcher standin_projector trustca >/dev/null

demo="$root/build/demo"
rm -rf "$demo/appdata" "$demo/report.txt"
mkdir -p "$demo/appdata" "$demo/game"
export WINEPREFIX="$demo/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The development server, over HTTPS with a test certificate authority of its own.
"$root/build/native/testpeers/devserver/devserver" --tls --ca-out "$demo/ca.pem" >"$demo/devserver.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/devserver.out" ] && [ -s "$demo/ca.pem" ] && break; sleep 0.1; done
origin=$(head -n 1 "$demo/devserver.out")
# Wine's certificate check does not accept an IP address; the test certificate names localhost too.
origin=${origin/127.0.0.1/localhost}
echo "== development server: $origin"
sed -n 2p "$demo/devserver.out"

# The projector the server hands out: the stand-in, padded beyond the 1 MiB a projector must have.
cp "$root/build/windows/testpeers/projector/standin-projector.exe" "$demo/game/FlashPlayer.exe"
truncate -s 1572864 "$demo/game/FlashPlayer.exe"
digest=$(sha256sum "$demo/game/FlashPlayer.exe" | cut -d' ' -f1)
curl -sf --cacert "$demo/ca.pem" --data-urlencode "name=download" \
  --data-urlencode "value=$demo/game/FlashPlayer.exe" "$origin/__dev/switch" >/dev/null

# The launcher with its settings beside it; the private prefix trusts the test authority.
mkdir -p "$demo/launcher"
cp "$root/build/windows/cmd/launcher/launcher.exe" "$demo/launcher/"
printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$demo/launcher/launcher.json"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
wine "$root/build/windows/testpeers/trustca/trustca.exe" "$demo/ca.pem"

winpath() { printf 'Z:%s' "${1//\//\\}"; }
mode="hold=8"
[ -n "${KT_DEMO_IN_XVFB:-}" ] || mode=""
echo "== starting the launcher (type the account and password above)"
status=0
exec 3<&0  # the launcher reads the account and password from this terminal
wine cmd /c "set LOCALAPPDATA=$(winpath "$demo/appdata")&& set KT_PROJECTOR_REPORT=$(winpath "$demo/report.txt")&& set KT_PROJECTOR_MODE=$mode&& $(winpath "$demo/launcher/launcher.exe")" <&3 &
launcher=$!
if [ -n "${KT_DEMO_IN_XVFB:-}" ]; then
  for _ in $(seq 300); do grep -q '^exchange=' "$demo/report.txt" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  import -window root "$demo/screenshot.png" 2>/dev/null && echo "== screenshot: $demo/screenshot.png"
fi
wait "$launcher" || status=$?
if [ -f "$demo/report.txt" ]; then
  echo "== what the projector saw"
  cat "$demo/report.txt"
fi
exit "$status"
