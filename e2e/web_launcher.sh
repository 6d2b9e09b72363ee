#!/usr/bin/env bash
# The web launcher end to end under Wine: KorviTal.exe with the test web view runtime as its loader
# library, in the runtime's browser mode, against the development server. The browser is started
# here once, headless, and the driver (a native program) works the page in it; screenshots go to
# WORKDIR/shots.
#
#   web_launcher.sh DEVSERVER LAUNCHER_GUI_EXE STANDIN_EXE RUNTIME_DLL DRIVER WORKDIR
set -uo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
devserver=$1 launcher=$2 standin=$3 runtime=$4 driver=$5 work=$6

rm -rf "$work"
mkdir -p "$work/launcher" "$work/shots" "$work/browser"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

"$devserver" >"$work/devserver.out" 2>&1 &
server=$!
browser=
trap 'kill $server 2>/dev/null; [ -n "$browser" ] && kill -- -$browser 2>/dev/null; wineserver -k 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$work/devserver.out" ] && break; sleep 0.1; done
origin=$(head -n 1 "$work/devserver.out")
if [[ $origin != http://127.0.0.1:* ]]; then
  echo "the development server did not start: $(cat "$work/devserver.out")" >&2
  exit 1
fi

# The browser, in a process group of its own so that all of it can be stopped and counted.
flags=(--headless=new --remote-debugging-port=0 "--user-data-dir=$work/browser" --disable-gpu --disable-quic
  --no-first-run --disable-background-networking --disable-component-update --disable-sync about:blank)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
setsid chromium "${flags[@]}" >"$work/browser.out" 2>&1 &
browser=$!
for _ in $(seq 200); do [ -s "$work/browser/DevToolsActivePort" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/browser/DevToolsActivePort" 2>/dev/null)
if [ -z "$port" ]; then
  echo "the browser did not start: $(cat "$work/browser.out")" >&2
  exit 1
fi

cp "$launcher" "$work/launcher/KorviTal.exe"
cp "$standin" "$work/launcher/FlashPlayer.exe"
cp "$runtime" "$work/launcher/WebView2Loader.dll"
printf '{"server":"%s","allow_http":true}\n' "$origin" >"$work/launcher/launcher.json"
wineboot -i >/dev/null 2>&1
# A program started while the prefix's lingering server shuts down can fail at once.
wineserver -w 2>/dev/null

# A loopback port where nothing listens, for the case without a browser.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KT_CLOSED_PORT=$closed KT_CDP_PORT=$port KT_DEV_ORIGIN=$origin KT_LAUNCHER_DIR="$work/launcher" KT_WORK="$work" "$driver"
rc=$?

# The browser goes, and none of its processes stays.
kill -- -$browser 2>/dev/null
for _ in $(seq 100); do pgrep -g "$browser" >/dev/null || break; sleep 0.1; done
if pgrep -g "$browser" >/dev/null; then
  echo "FAILED: browser processes left: $(pgrep -g "$browser" | tr '\n' ' ')" >&2
  rc=1
fi
browser=
ls "$work"/shots/*.png 2>/dev/null | sed 's/^/screenshot: /'
exit $rc
