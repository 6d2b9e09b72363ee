#!/usr/bin/env bash
# End-to-end test of the console launcher under Wine against the native development server over
# HTTPS, whose test certificate authority is trusted in this test's private prefix only.
#
#   console_launch.sh DEVSERVER LAUNCHER_EXE STANDIN_EXE TRUSTCA_EXE WORKDIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
devserver=$1 launcher=$2 standin=$3 trustca=$4 work=$5

rm -rf "$work"
mkdir -p "$work/game"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

"$devserver" --tls --ca-out "$work/ca.pem" >"$work/devserver.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wineserver -k 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$work/devserver.out" ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=$(head -n 1 "$work/devserver.out")
origin=${origin/127.0.0.1/localhost}
dev() { curl -sf --cacert "$work/ca.pem" --data-urlencode "name=$1" --data-urlencode "value=$2" "$origin/__dev/switch" >/dev/null; }

cp "$standin" "$work/game/FlashPlayer.exe"
truncate -s 1572864 "$work/game/FlashPlayer.exe"
digest=$(sha256sum "$work/game/FlashPlayer.exe" | cut -d' ' -f1)
dev download "$work/game/FlashPlayer.exe"

wineboot -i >/dev/null 2>&1
wine "$trustca" "$work/ca.pem" || { echo "trustca failed" >&2; exit 1; }

# run NAME STDIN ARGS...: the launcher in a folder of its own with launcher.json; sets out, err, rc.
run() {
  local name=$1 input=$2
  shift 2
  local dir="$work/run-$name"
  mkdir -p "$dir/appdata"
  cp "$launcher" "$dir/launcher.exe"
  printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$dir/launcher.json"
  rm -f "$dir/report.txt"
  printf '%b' "$input" | wine cmd /c "set LOCALAPPDATA=$(winpath "$dir/appdata")&& set KT_PROJECTOR_REPORT=$(winpath "$dir/report.txt")&& set KT_PROJECTOR_MODE=exit-after-exchange&& $(winpath "$dir/launcher.exe") $*" \
    >"$dir/out" 2>"$dir/err"
  rc=$?
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
  report="$dir/report.txt"
  appdata="$dir/appdata"
}
has() { [[ $1 == *"$2"* ]]; }

# Signed in with -user and a piped password; the projector is fetched, verified and started, and
# the game's connection goes through the bridge and the road.
run bridge 'matkhau123\n' -user demo
check "bridge: exit 0" [ "$rc" -eq 0 ]
check "bridge: PID line" has "$out" "Đã mở Flash Player (PID "
check "bridge: keep-open line" has "$out" "Giữ cửa sổ này mở trong khi chơi."
check "bridge: projector provisioned" cmp -s "$appdata/Korvina/FlashPlayer.exe" "$work/game/FlashPlayer.exe"
check "bridge: game connected" grep -q '^exchange=ok' "$report"
check "bridge: config at the bridge" grep -q '^config=.*/bridge/[0-9]*/config.xml$' "$report"
# The game was pointed at the launcher's listener, which relays only over roads.
port=$(sed -n 's|^config=.*/bridge/\([0-9]*\)/config.xml$|\1|p' "$report")
check "bridge: game connected to the bridge listener" grep -q "^endpoint=127.0.0.1:$port\$" "$report"

# Without a bridge the launcher returns at once; the projector goes on alone.
dev bridge 404
run nobridge 'matkhau123\n' -user demo
check "no bridge: exit 0" [ "$rc" -eq 0 ]
check "no bridge: PID line" has "$out" "Đã mở Flash Player (PID "
check "no bridge: no keep-open line" bash -c '! grep -q "Giữ cửa sổ" "$0"' "$work/run-nobridge/out"
dev bridge ""

run wrongpass 'sai\n' -user demo
check "wrong password: exit 1" [ "$rc" -eq 1 ]
check "wrong password: text" has "$err" "Launcher: máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu"

run emptyuser '   \nmatkhau123\n'
check "empty account: exit 1" [ "$rc" -eq 1 ]
check "empty account: prompt" has "$err" "Tài khoản: "
check "empty account: text" has "$err" "Launcher: tài khoản không được để trống"

run badplayer '' -player 'C:\nope\FlashPlayer'
check "bad -player: exit 1" [ "$rc" -eq 1 ]
check "bad -player: text" has "$err" "Launcher: hãy chỉ định Flash Player projector bằng -player"

run unknownflag '' -bogus
check "unknown flag: exit 2" [ "$rc" -eq 2 ]
check "unknown flag: complaint" has "$err" "-bogus"
check "unknown flag: usage" has "$err" "-allow-http"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
