#!/usr/bin/env bash
# Idle cost while playing under Wine, for the console build, the classic play window and the web
# launcher's shell (over the test web view runtime, which stands in for the web view runtime here):
# each launcher signs in at the native development server, provisions and starts the stand-in
# projector (embedded in the windowed ones; its game connection goes through the bridge) and then
# only waits. Each launcher's own processor time and resident memory are read for SECONDS (printed
# per minute), next to the resident memory of a minimal Win32 program with one window running at
# the same time.
#   bench/idle_wine.sh [SECONDS]        after the native and the windows builds
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-60}
work=$(mktemp -d)
export WINEPREFIX="$root/build/windows/wineprefix-idle" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
build/native/testpeers/devserver/devserver --tls --ca-out "$work/ca.pem" >"$work/devserver.out" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/devserver.out" ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=$(head -n 1 "$work/devserver.out")
origin=${origin/127.0.0.1/localhost}
cp build/windows/testpeers/projector/standin-projector.exe "$work/player.exe"
truncate -s 1572864 "$work/player.exe"
digest=$(sha256sum "$work/player.exe" | cut -d' ' -f1)
curl -sf --cacert "$work/ca.pem" --data-urlencode name=download --data-urlencode "value=$work/player.exe" \
  "$origin/__dev/switch" >/dev/null
# One folder per launcher, each with its own data folder (where the projector is provisioned).
for kind in console classic web; do
  mkdir -p "$work/$kind/appdata"
  printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$work/$kind/launcher.json"
done
cp build/windows/cmd/launcher/launcher.exe "$work/console/launcher.exe"
cp build/windows/cmd/launcher/KorviTal.exe "$work/classic/KorviTal.exe"
cp build/windows/cmd/launcher/KorviTal.exe "$work/web/KorviTal.exe"
cp build/windows/testpeers/webview/webview-test-runtime.dll "$work/web/WebView2Loader.dll"

run() { if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; else "$@"; fi; }
run bash -c '
  set -euo pipefail
  work=$1 secs=$2 root=$3
  winpath() { printf "Z:%s" "${1//\//\\}"; }
  wineboot -i >/dev/null 2>&1
  wine "$root/build/windows/testpeers/trustca/trustca.exe" "$work/ca.pem"
  wine "$root/build/windows/bench/startup_windows.exe" --minimal >/dev/null 2>&1 &
  printf "matkhau123\n" | wine cmd /c "set LOCALAPPDATA=$(winpath "$work/console/appdata")&& $(winpath "$work/console/launcher.exe") -user demo" \
    >"$work/console.out" 2>&1 &
  wine cmd /c "set LOCALAPPDATA=$(winpath "$work/classic/appdata")&& set KORVI_LAUNCHER_CLASSIC=1&& $(winpath "$work/classic/KorviTal.exe")" \
    >/dev/null 2>&1 &
  wine cmd /c "set LOCALAPPDATA=$(winpath "$work/web/appdata")&& set KT_WEBVIEW_LOG=$(winpath "$work/web/runtime.log")&& $(winpath "$work/web/KorviTal.exe")" \
    >/dev/null 2>&1 &
  # The windowed launchers are driven as a player (or the page) would.
  wine "$root/build/windows/testpeers/classic/classicdriver.exe" signin demo matkhau123 90 >"$work/classic.out" 2>&1 &
  classic=$!
  wine "$root/build/windows/testpeers/webview/webdriver.exe" signin demo matkhau123 "$(winpath "$work/web/runtime.log")" 90 \
    >"$work/web.out" 2>&1 &
  web=$!
  for _ in $(seq 900); do grep -q "Giữ cửa sổ" "$work/console.out" 2>/dev/null && break; sleep 0.1; done
  grep -q "Giữ cửa sổ" "$work/console.out" || { echo "the console launcher did not start the game:" >&2; cat "$work/console.out" >&2; exit 1; }
  wait "$classic" || { echo "the classic window did not embed the game:" >&2; cat "$work/classic.out" >&2; exit 1; }
  wait "$web" || { echo "the web launcher did not embed the game:" >&2; cat "$work/web.out" >&2; exit 1; }
  sleep 2

  pidOf() { pgrep -af "$1" | grep -v -e cmd.exe -e pgrep | head -n 1 | cut -d" " -f1; }
  declare -A pid
  pid[console]=$(pidOf "launcher.exe -user") pid[classic]=$(pidOf "classic.KorviTal.exe") pid[web]=$(pidOf "web.KorviTal.exe")
  minimal=$(pidOf "startup_windows.exe --minimal")
  kinds="console classic web"
  for k in $kinds; do [ -n "${pid[$k]}" ] || { echo "the $k launcher was not found" >&2; exit 1; }; done
  [ -n "$minimal" ] || { echo "the minimal program was not found" >&2; exit 1; }
  ticks() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
  rssKiB() { awk "/^VmRSS:/ {print \$2}" "/proc/$1/status"; }
  seconds() { awk -v a="$1" -v b="$2" "BEGIN {print a - b}"; }
  percent() { awk -v d="$1" -v hz="$(getconf CLK_TCK)" -v s="$2" "BEGIN {printf \"%.3f\", 100 * d / hz / s}"; }
  declare -A start last
  for k in $kinds; do start[$k]=$(ticks "${pid[$k]}"); last[$k]=${start[$k]}; done
  t0=$(date +%s.%N) lastT=$t0
  for ((m = 1; ; m++)); do
    left=$((secs - (m - 1) * 60))
    sleep $((left < 60 ? left : 60))
    t=$(date +%s.%N)
    line="minute $m:"
    for k in $kinds; do
      now=$(ticks "${pid[$k]}")
      line+=" $k $(percent $((now - last[$k])) "$(seconds "$t" "$lastT")") % of one core, resident $(awk -v r="$(rssKiB "${pid[$k]}")" "BEGIN {printf \"%.1f\", r / 1024}") MiB;"
      last[$k]=$now
    done
    echo "${line%;}"
    lastT=$t
    [ $((m * 60)) -ge "$secs" ] && break
  done
  total=$(seconds "$(date +%s.%N)" "$t0")
  base=$(rssKiB "$minimal")
  echo "minimal Win32 program: resident $(awk -v b="$base" "BEGIN {printf \"%.1f\", b / 1024}") MiB"
  echo
  for k in $kinds; do
    cpu=$(percent $(($(ticks "${pid[$k]}") - start[$k])) "$total")
    above=$(awk -v a="$(rssKiB "${pid[$k]}")" -v b="$base" "BEGIN {printf \"%.1f\", (a - b) / 1024}")
    awk -v v="$cpu" -v k="$k" "BEGIN {printf \"figure idle_cpu_percent_%s %.3f target <= 1.00 %s\\n\", k, v, v <= 1 ? \"met\" : \"not met\"}"
    awk -v v="$above" -v k="$k" "BEGIN {printf \"figure idle_resident_above_minimal_MiB_%s %.3f target <= 25.00 %s\\n\", k, v, v <= 25 ? \"met\" : \"not met\"}"
  done
' _ "$work" "$secs" "$root"
