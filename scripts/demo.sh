#!/usr/bin/env bash
# The windowed launcher (Windows build, under Wine in a private prefix, which has no web view
# runtime, so the classic window opens) against the bundled development game server over HTTPS:
# the projector is downloaded with a progress window and checked against its digest, the player
# signs in in the window, and the stand-in projector plays in the play window, its game
# connection going through the bridge. Without a display everything runs inside Xvfb, the test
# driver signs in with the demo account itself, and screenshots are saved.
#
#   scripts/demo.sh             the windowed launcher
#   scripts/demo.sh --console   the console launcher: type the account and password at its prompts
#   scripts/demo.sh --page      the web launcher's page in Chromium on this machine's display, run by
#                               the page host against the real backend and the development server
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=window
case "${1:-}" in
  "") ;;
  --console) mode=console ;;
  --page) mode=page ;;
  *) echo "cách dùng: scripts/demo.sh [--console | --page]" >&2; exit 2 ;;
esac

if [ "$mode" = page ]; then
  [ -n "${DISPLAY:-}" ] || { echo "demo: --page cần màn hình (DISPLAY)" >&2; exit 2; }
  scripts/setup.sh
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  echo "== building the page host"
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$(nproc)" --target pagehost >/dev/null
  npm_key=$(tr '@\n' '-_' < tools/npm-packages.txt | sed 's/_$//')
  mkdir -p "$root/build/demo/page"
  exec env NODE_PATH="${XDG_CACHE_HOME:-$HOME/.cache}/korvi-tal/npm/$npm_key/node_modules" \
    node testpeers/pagehost/driver.js "$root/build/native/testpeers/pagehost/pagehost" --data "$root/build/demo/page"
fi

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
cmake --preset windows -DKT_NATIVE_TOOLS_DIR="$root/build/native" >/dev/null
cmake --build --preset windows -j "$jobs" --target launcher launcher_gui standin_projector trustca classicdriver >/dev/null

demo="$root/build/demo"
rm -rf "$demo/appdata" "$demo/report.txt" "$demo/shots"
mkdir -p "$demo/appdata" "$demo/game" "$demo/shots"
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
for _ in $(seq 600); do [ "$(wc -l <"$demo/devserver.out")" -ge 2 ] && [ -s "$demo/ca.pem" ] && break; sleep 0.1; done
origin=$(head -n 1 "$demo/devserver.out")
[ -n "$origin" ] || { echo "the development server did not start:" >&2; cat "$demo/devserver.out" >&2; exit 1; }
# Wine's certificate check does not accept an IP address; the test certificate names localhost too.
origin=${origin/127.0.0.1/localhost}
echo "== development server: $origin"
account=$(sed -n 2p "$demo/devserver.out")
echo "$account"

# The projector the server hands out: the stand-in, padded beyond the 1 MiB a projector must have.
cp "$root/build/windows/testpeers/projector/standin-projector.exe" "$demo/game/FlashPlayer.exe"
truncate -s 1572864 "$demo/game/FlashPlayer.exe"
digest=$(sha256sum "$demo/game/FlashPlayer.exe" | cut -d' ' -f1)
curl -sf --cacert "$demo/ca.pem" --data-urlencode "name=download" \
  --data-urlencode "value=$demo/game/FlashPlayer.exe" "$origin/__dev/switch" >/dev/null

# The launchers with their settings beside them; the private prefix trusts the test authority.
mkdir -p "$demo/launcher"
cp "$root/build/windows/cmd/launcher/launcher.exe" "$root/build/windows/cmd/launcher/KorviTal.exe" "$demo/launcher/"
printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$demo/launcher/launcher.json"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
"$root/tools/wine-prefix.sh" --decorated || true  # interface fonts as wide as on Windows, captions
wine "$root/build/windows/testpeers/trustca/trustca.exe" "$demo/ca.pem"

winpath() { printf 'Z:%s' "${1//\//\\}"; }
in_xvfb=${KT_DEMO_IN_XVFB:-}
projector_mode="hold=8"
[ -n "$in_xvfb" ] || projector_mode=""
settings="set LOCALAPPDATA=$(winpath "$demo/appdata")&& set KT_PROJECTOR_REPORT=$(winpath "$demo/report.txt")&& set KT_PROJECTOR_MODE=$projector_mode"

# Screenshots on request of the driver: it writes NAME.want and waits for NAME.png.
shoot() {
  while :; do
    for want in "$demo"/shots/*.want; do
      [ -e "$want" ] || continue
      sleep 0.5  # the last repaint
      import -window root "${want%.want}.tmp.png" 2>/dev/null && mv "${want%.want}.tmp.png" "${want%.want}.png"
      rm -f "$want"
    done
    sleep 0.2
  done
}

status=0
if [ "$mode" = console ]; then
  echo "== starting the console launcher (type the account and password above)"
  exec 3<&0  # the launcher reads the account and password from this terminal
  wine cmd /c "$settings&& $(winpath "$demo/launcher/launcher.exe")" <&3 &
  launcher=$!
  if [ -n "$in_xvfb" ]; then
    # The picture once the projector has shown its window, however long the typing takes.
    while kill -0 "$launcher" 2>/dev/null && ! grep -q '^window=' "$demo/report.txt" 2>/dev/null; do sleep 0.2; done
    if grep -q '^window=' "$demo/report.txt" 2>/dev/null; then
      sleep 0.5
      import -window root "$demo/screenshot.png" 2>/dev/null && echo "== screenshot: $demo/screenshot.png"
    fi
  fi
  wait "$launcher" || status=$?
else
  echo "== starting the windowed launcher: sign in in its window with the account above"
  wine cmd /c "$settings&& $(winpath "$demo/launcher/KorviTal.exe")" </dev/null &
  launcher=$!
  pids+=($launcher)
  if [ -n "$in_xvfb" ]; then
    shoot &
    pids+=($!)
    user=$(sed -n 's|^tài khoản thử: \(.*\) / mật khẩu: .*$|\1|p' <<<"$account")
    password=$(sed -n 's|^.* / mật khẩu: \(.*\)$|\1|p' <<<"$account")
    echo "== the test driver signs in as $user"
    wine "$root/build/windows/testpeers/classic/classicdriver.exe" signin "$user" "$password" 120 \
      "$(winpath "$demo/shots")" || status=$?
    for shot in "$demo"/shots/*.png; do [ -e "$shot" ] && echo "== screenshot: $shot"; done
    # The game's connection follows the embedding at once.
    for _ in $(seq 100); do grep -q '^exchange=' "$demo/report.txt" 2>/dev/null && break; sleep 0.1; done
  else
    wait "$launcher" || status=$?
  fi
fi
if [ -f "$demo/report.txt" ]; then
  echo "== what the projector saw"
  cat "$demo/report.txt"
fi
exit "$status"
