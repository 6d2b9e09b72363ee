#!/usr/bin/env bash
# wine-prefix.sh [--decorated]: settings of a test or demo Wine prefix (WINEPREFIX).
# Maps the Windows interface fonts the launcher names ("Segoe UI", "Microsoft Sans Serif", "Tahoma")
# to Open Sans (Debian's fonts-open-sans, with Vietnamese) in the Wine prefix WINEPREFIX, so that
# screenshots show text about as wide as a Windows player sees it. Of the two humanist sans fonts
# with Vietnamese that Debian has, Open Sans sets the status texts about 1% narrower than Noto Sans
# and 8% narrower than the DejaVu fallback (without the font the mapping is left out).
# With --decorated, Wine draws the windows' captions and frames itself, as Windows does, since
# Xvfb has no window manager to draw them.
set -euo pipefail
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
  printf 'REGEDIT4\r\n\r\n'
  if [[ $(fc-list : family 2>/dev/null || true) == *"Open Sans"* ]]; then
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    for face in "Segoe UI" "Microsoft Sans Serif" "Tahoma"; do printf '"%s"="Open Sans"\r\n' "$face"; done
    printf '\r\n'
  fi
  if [ "${1:-}" = --decorated ]; then
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Decorated"="N"\r\n'
  fi
} >"$reg"
wine regedit /S "$(winepath -w "$reg" 2>/dev/null || echo "$reg")" >/dev/null 2>&1
wineserver -w 2>/dev/null || true
