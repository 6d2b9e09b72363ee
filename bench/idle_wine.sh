#!/usr/bin/env bash
# Idle cost while playing, console build under Wine: the console launcher signs in at the native
# development server, provisions and starts the stand-in projector (whose game connection goes
# through the bridge) and then only waits; its own processor time and resident memory are read
# for SECONDS (printed per minute), next to the resident memory of a minimal Win32 program with
# one window running at the same time.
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
mkdir -p "$work/run/appdata"
cp build/windows/cmd/launcher/launcher.exe "$work/run/launcher.exe"
printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$work/run/launcher.json"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

run() { if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; else "$@"; fi; }
run bash -c '
  set -euo pipefail
  work=$1 secs=$2 root=$3
  winpath() { printf "Z:%s" "${1//\//\\}"; }
  wineboot -i >/dev/null 2>&1
  wine "$root/build/windows/testpeers/trustca/trustca.exe" "$work/ca.pem"
  wine "$root/build/windows/bench/startup_windows.exe" --minimal >/dev/null 2>&1 &
  printf "matkhau123\n" | wine cmd /c "set LOCALAPPDATA=$(winpath "$work/run/appdata")&& $(winpath "$work/run/launcher.exe") -user demo" \
    >"$work/out" 2>&1 &
  for _ in $(seq 600); do grep -q "Giữ cửa sổ" "$work/out" 2>/dev/null && break; sleep 0.1; done
  grep -q "Giữ cửa sổ" "$work/out" || { echo "the launcher did not start the game:" >&2; cat "$work/out" >&2; exit 1; }
  sleep 2
  pidOf() { pgrep -af "$1" | grep -v -e cmd.exe -e pgrep | head -n 1 | cut -d" " -f1; }
  launcher=$(pidOf "launcher.exe -user") minimal=$(pidOf "startup_windows.exe --minimal")
  [ -n "$launcher" ] && [ -n "$minimal" ] || { echo "processes not found" >&2; exit 1; }
  ticks() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
  rssKiB() { awk "/^VmRSS:/ {print \$2}" "/proc/$1/status"; }
  hz=$(getconf CLK_TCK)
  start=$(ticks "$launcher") t0=$(date +%s.%N) last=$start lastT=$t0
  for ((m = 1; m * 60 <= secs || m == 1; m++)); do
    sleep $(( secs < 60 ? secs : 60 ))
    now=$(ticks "$launcher") t=$(date +%s.%N)
    awk -v d=$((now - last)) -v hz="$hz" -v s="$(awk -v a="$t" -v b="$lastT" "BEGIN {print a - b}")" -v r="$(rssKiB "$launcher")" -v m="$m" \
      "BEGIN {printf \"minute %d: launcher %.3f %% of one core, resident %.1f MiB\\n\", m, 100 * d / hz / s, r / 1024}"
    last=$now lastT=$t
    [ $((m * 60)) -ge "$secs" ] && break
  done
  total=$(awk -v a="$(date +%s.%N)" -v b="$t0" "BEGIN {print a - b}")
  cpu=$(awk -v d=$(( $(ticks "$launcher") - start )) -v hz="$hz" -v s="$total" "BEGIN {printf \"%.3f\", 100 * d / hz / s}")
  above=$(awk -v a="$(rssKiB "$launcher")" -v b="$(rssKiB "$minimal")" "BEGIN {printf \"%.1f\", (a - b) / 1024}")
  echo "minimal Win32 program: resident $(awk -v b="$(rssKiB "$minimal")" "BEGIN {printf \"%.1f\", b / 1024}") MiB"
  echo
  awk -v v="$cpu" "BEGIN {printf \"figure idle_cpu_percent_console %.3f target <= 1.00 %s\\n\", v, v <= 1 ? \"met\" : \"not met\"}"
  awk -v v="$above" "BEGIN {printf \"figure idle_resident_above_minimal_MiB_console %.3f target <= 25.00 %s\\n\", v, v <= 25 ? \"met\" : \"not met\"}"
' _ "$work" "$secs" "$root"
