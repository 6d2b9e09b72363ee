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
# The script's Vietnamese texts are written with their tone marks apart from the letters, as in
# NSIS's own Vietnamese language file: dialog fonts that lack some composed letters (a dot below,
# on Wine) still show every text.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$here/korvital.nsi" "$tmp/korvital.nsi" <<'PY'
import sys, unicodedata
tones = "\u0300\u0301\u0303\u0309\u0323"
def apart(ch):
    d = unicodedata.normalize("NFD", ch)
    marks = "".join(c for c in d if c in tones)
    return unicodedata.normalize("NFC", "".join(c for c in d if c not in tones)) + marks
text = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "w", encoding="utf-8").write("".join(apart(c) for c in text))
PY
makensis "${args[@]}" "$tmp/korvital.nsi"
