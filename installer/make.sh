#!/usr/bin/env bash
# Builds the installer KorviTal-Setup-VERSION.exe with makensis.
#
#   installer/make.sh SETTINGS OUTDIR [LAUNCHER_JSON]
#
# SETTINGS: the settings.nsh a Windows build tree wrote (installer/settings.nsh in it);
# LAUNCHER_JSON: the operator's launcher.json to install beside the launcher.
set -euo pipefail
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: installer/make.sh SETTINGS OUTDIR [LAUNCHER_JSON]" >&2; exit 2; }
here=$(dirname "$(realpath "$0")")
settings=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
args=(-V2 -INPUTCHARSET UTF8 "-DKT_SETTINGS=$settings" "-DKT_OUTDIR=$out" "-DKT_WIZARD_BMP=$here/wizard.bmp")
if [ $# -eq 3 ]; then
  [ -f "$3" ] || { echo "installer/make.sh: no file $3" >&2; exit 1; }
  args+=("-DKT_CONFIG=$(realpath "$3")")
fi
exec makensis "${args[@]}" "$here/korvital.nsi"
