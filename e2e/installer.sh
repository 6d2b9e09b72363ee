#!/usr/bin/env bash
# End-to-end test of the installer under Wine in a fresh private prefix: silent installs of an
# older and then this build (one copy, the newer version, every file, shortcut and uninstall
# value), the installer's pages with "Chạy Korvi-Tal" starting the launcher against the development
# server, a running launcher neither replaced nor removed, the silent uninstall keeping the
# launcher's data, the uninstall with "Xóa cả dữ liệu của launcher" (ticked on its page, and /PURGE)
# removing those folders and nothing else. Screenshots of the pages in WORKDIR/shots.
#
#   installer.sh DEVSERVER STANDIN_EXE TRUSTCA_EXE PROBE_EXE SETTINGS SETTINGS_OLD VERSION OLD_VERSION
#                CONSOLE_EXE WORKDIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
here=$(dirname "$(realpath "$0")")
devserver=$1 standin=$2 trustca=$3 probe=$4 settings=$5 settingsOld=$6 version=$7 oldVersion=$8 console=$9
work=${10}

rm -rf "$work"
mkdir -p "$work/home" "$work/shots" "$work/out/old" "$work/game"
# Wine links the Desktop folder to $HOME: the desktop shortcut stays inside this run's folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
same() { [ "$1" = "$2" ] || { echo "  got:  $1" >&2; echo "  want: $2" >&2; return 1; }; }

"$devserver" --tls --ca-out "$work/ca.pem" >"$work/devserver.out" 2>&1 &
server=$!
watcher=
# The prefix (some 700 MB) goes at the end; the screenshots stay.
trap 'kill $server $watcher 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
for _ in $(seq 600); do [ "$(wc -l <"$work/devserver.out")" -ge 2 ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
# Wine's certificate check does not take an IP address; the test certificate names localhost too.
origin=$(head -n 1 "$work/devserver.out")
origin=${origin/127.0.0.1/localhost}
cp "$standin" "$work/game/FlashPlayer.exe"
truncate -s 1572864 "$work/game/FlashPlayer.exe"
digest=$(sha256sum "$work/game/FlashPlayer.exe" | cut -d' ' -f1)
curl -sf --cacert "$work/ca.pem" --data-urlencode "name=download" --data-urlencode "value=$work/game/FlashPlayer.exe" \
  "$origin/__dev/switch" >/dev/null || { echo "devserver switch failed" >&2; exit 1; }
printf '{"server":"%s","player_sha256":"%s"}\n' "$origin" "$digest" >"$work/launcher.json"

# The operator's installers of both builds.
bash "$here/../installer/make.sh" "$settings" "$work/out" "$work/launcher.json" || exit 1
bash "$here/../installer/make.sh" "$settingsOld" "$work/out/old" "$work/launcher.json" || exit 1
setup="$work/out/KorviTal-Setup-$version.exe" setupOld="$work/out/old/KorviTal-Setup-$oldVersion.exe"
[ -f "$setup" ] && [ -f "$setupOld" ] || { echo "installers missing" >&2; exit 1; }
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes"
newExe=$(sed -n 's/^!define KT_EXE "\(.*\)"$/\1/p' "$settings")
publisher=$(sed -n 's/^!define KT_PUBLISHER "\(.*\)"$/\1/p' "$settings")

wineboot -i >/dev/null 2>&1
wine "$trustca" "$work/ca.pem" || { echo "trustca failed" >&2; exit 1; }

# Screenshots on request: the test program writes NAME.want and waits for NAME.png.
start_shot_watcher "$work/shots"

winenv() { wine cmd /c "echo %$1%" | tr -d '\r'; }
# Through a file: what the probe starts inherits its output, and a pipe would stay open with it.
probe() {
  local rc
  wine "$probe" "$@" >"$work/probe.out" 2>&1
  rc=$?
  tr -d '\r' <"$work/probe.out"
  return $rc
}
localW=$(winenv LOCALAPPDATA) appdataW=$(winenv APPDATA) profileW=$(winenv USERPROFILE)
local=$(winepath -u "$localW" | sed 's|/$||')
instW="$localW\\Programs\\Korvi-Tal"
inst="$local/Programs/Korvi-Tal"
startLnkW="$appdataW\\Microsoft\\Windows\\Start Menu\\Programs\\Korvi-Tal.lnk"
deskLnkW="$profileW\\Desktop\\Korvi-Tal.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvi-Tal'
exists() { [ -e "$(winepath -u "$1")" ]; }
gone() { ! exists "$1"; }
registry() { wine reg query "$key" 2>/dev/null | tr -d '\r'; }
regval() { registry | sed -n "s/^    $1    REG_[A-Z_]*    //p"; }
# Waits until every program of the prefix has ended (the uninstaller goes on from a copy of itself).
settle() { wineserver -w; }

installed() {  # installed VERSION: what a silent or a wizard install leaves
  local v=$1
  check "$v: program files" same "$(LC_ALL=C ls "$inst" | tr '\n' ' ')" "KorviTal.exe launcher.json uninstall.exe "
  check "$v: the operator's launcher.json" cmp -s "$inst/launcher.json" "$work/launcher.json"
  local info
  info=$(probe version "$instW\\KorviTal.exe")
  check "$v: FileVersion" grep -qx "FileVersion=$v" <<<"$info"
  check "$v: ProductVersion" grep -qx "ProductVersion=$v" <<<"$info"
  check "$v: fixed version" grep -qx "fixed=$v.0" <<<"$info"
  for lnk in "$startLnkW" "$deskLnkW"; do
    check "$v: shortcut $lnk" same "$(probe shortcut "$lnk" | grep '^target=')" "target=$instW\\KorviTal.exe"
  done
  check "$v: DisplayName" same "$(regval DisplayName)" "Korvi-Tal"
  check "$v: DisplayVersion" same "$(regval DisplayVersion)" "$v"
  check "$v: Publisher" same "$(regval Publisher)" "$publisher"
  check "$v: DisplayIcon" same "$(regval DisplayIcon)" "$instW\\KorviTal.exe,0"
  check "$v: InstallLocation" same "$(regval InstallLocation)" "$instW"
  check "$v: UninstallString" same "$(regval UninstallString)" "\"$instW\\uninstall.exe\""
  check "$v: QuietUninstallString" same "$(regval QuietUninstallString)" "\"$instW\\uninstall.exe\" /S"
  check "$v: NoModify" same "$(regval NoModify)" "0x1"
  check "$v: NoRepair" same "$(regval NoRepair)" "0x1"
  local kib=$(($(regval EstimatedSize))) want=$(($(cat "$inst"/* | wc -c) / 1024))
  check "$v: EstimatedSize $kib KiB for $want" [ "$kib" -ge $((want - 4)) -a "$kib" -le $((want + 4)) ]
  check "$v: one uninstall entry" same \
    "$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | tr -d '\r' | grep -c 'DisplayName    REG_SZ    Korvi-Tal$')" 1
}

uninstalled() {  # uninstalled NAME: program files, shortcuts and entry gone
  check "$1: program files gone" bash -c '! ls "$0"/KorviTal.exe "$0"/launcher.json "$0"/uninstall.exe 2>/dev/null' "$inst"
  check "$1: start-menu shortcut gone" gone "$startLnkW"
  check "$1: desktop shortcut gone" gone "$deskLnkW"
  check "$1: uninstall entry gone" bash -c '! wine reg query "$0" >/dev/null 2>&1' "$key"
}

# The launcher's data as a player's machine has it, and what lies beside it.
data=("$local/Korvina/FlashPlayer.exe" "$local/Korvi-Tal-Launcher/accounts.json"
      "$local/Korvi-Tal-Launcher/WebView2/EBWebView/Local State")
others=("$local/Korvi-Tal-Other/keep.txt" "$local/keep.txt" "$local/Korvina.txt")
makeData() {
  for f in "${data[@]}" "${others[@]}"; do
    mkdir -p "$(dirname "$f")"
    [ -e "$f" ] || echo keep >"$f"
  done
}
dataKept() { for f in "${data[@]}"; do [ -f "$f" ] || { echo "  missing $f" >&2; return 1; }; done; }
dataGone() { [ ! -e "$local/Korvina" ] && [ ! -e "$local/Korvi-Tal-Launcher" ]; }
othersKept() { for f in "${others[@]}"; do [ -f "$f" ] || { echo "  missing $f" >&2; return 1; }; done; }

# The build's own executables carry the version and their names.
for exe in "$console" "$newExe"; do
  info=$(probe version "$(winpath "$exe")")
  name=$(basename "$exe" .exe)
  [ "$name" = launcher ] && description="Korvi-Tal launcher (console)" || description="Korvi-Tal launcher"
  for want in "ProductName=Korvi-Tal" "FileDescription=$description" "FileVersion=$version" \
              "ProductVersion=$version" "OriginalFilename=$name.exe" "CompanyName=$publisher" "translation=042a,1200"; do
    check "$name: $want" grep -qxF "$want" <<<"$info"
  done
  check "$name: LegalCopyright" grep -q "^LegalCopyright=." <<<"$info"
done
check "console -version" same "$(wine "$console" -version | tr -d '\r')" "Korvi-Tal launcher $version"

# A fresh prefix: the older build, then this one over it.
wine "$setupOld" /S
check "old install: exit 0" [ $? -eq 0 ]
installed "$oldVersion"
wine "$setup" /S
check "install over the old: exit 0" [ $? -eq 0 ]
installed "$version"
check "installed launcher is this build" cmp -s "$inst/KorviTal.exe" "$newExe"

# -version of the installed windowed launcher: a message box "Korvina", exit status 0.
wine "$inst/KorviTal.exe" -version >/dev/null 2>&1 &
shown=$!
check "-version box" same "$(probe box Korvina 30 "$(winpath "$work/shots")" version)" "Korvi-Tal launcher $version"
wait $shown
check "-version: exit 0" [ $? -eq 0 ]

# The wizard over this build; its last page starts the launcher, which fetches the projector from
# the operator's server and opens its classic window showing that server.
check "wizard" same "$(probe install "$(winpath "$setup")" "$(winpath "$work/shots")")" "exit=0"
check "launcher started from the finish page" same "$(probe server 90)" "Máy chủ  •  $origin"
check "the projector fetched into the launcher's data" cmp -s "$local/Korvina/FlashPlayer.exe" "$work/game/FlashPlayer.exe"
installed "$version"

# A running launcher is neither replaced nor removed.
before=$(sha256sum <"$inst/KorviTal.exe")
wine "$setupOld" /S
check "silent install while running fails" [ $? -ne 0 ]
check "running launcher not replaced" same "$(sha256sum <"$inst/KorviTal.exe")" "$before"
check "version unchanged while running" same "$(regval DisplayVersion)" "$version"
wine "$inst/uninstall.exe" /S "_?=$instW"
check "silent uninstall while running fails" [ $? -ne 0 ]
check "running launcher not removed" [ -f "$inst/KorviTal.exe" -a "$(regval DisplayName)" = Korvi-Tal ]
# The wizard asks the player to close it, and once closed goes on.
busy=$(probe install-busy "$(winpath "$setup")" "$(winpath "$work/shots")")
check "wizard while running: asks to close it" grep -qxF "box=Korvi-Tal đang chạy. Hãy đóng launcher rồi thử lại." <<<"$busy"
check "wizard while running: installs once closed" grep -qx "exit=0" <<<"$busy"
[ "$failed" -eq 0 ] || echo "$busy" >&2

# The silent uninstall keeps the data.
makeData
wine "$inst/uninstall.exe" /S
settle
uninstalled "silent uninstall"
check "silent uninstall: install folder gone" [ ! -e "$inst" ]
check "silent uninstall: data kept" dataKept

# The uninstaller's page with the data option ticked: exactly the data folders go.
wine "$setup" /S || check "reinstall" false
echo "the player's own" >"$inst/notes.txt"
check "uninstall wizard" probe uninstall "$instW\\uninstall.exe" "$(winpath "$work/shots")" purge
settle
uninstalled "uninstall with data"
check "uninstall with data: data gone" dataGone
check "uninstall with data: beside it kept" othersKept
check "uninstall with data: the player's file kept" [ -f "$inst/notes.txt" ]
rm -f "$inst/notes.txt"

# The same silently.
wine "$setup" /S || check "reinstall" false
makeData
wine "$inst/uninstall.exe" /S /PURGE
settle
uninstalled "/S /PURGE"
check "/S /PURGE: data gone" dataGone
check "/S /PURGE: beside it kept" othersKept

ls "$work"/shots/*.png 2>/dev/null | sed 's/^/screenshot: /'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
