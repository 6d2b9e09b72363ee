#!/usr/bin/env bash
# Signs a launcher build as the self-update that a game server publishes under /download/.
#
#   tools/sign-update.sh KEY.pem EXE VERSION [OUTDIR]
#
# KEY.pem is the operator's Ed25519 private key (made once with
# `openssl genpkey -algorithm ed25519 -out KEY.pem`; keep it off every server and out of every
# repository). Writes into OUTDIR (by default the current folder) KorviTal-VERSION.exe (a copy of
# EXE), launcher.json naming it with its SHA-256 and size and an expiry EXPIRES_DAYS days ahead
# (30 by default), and launcher.json.sig, the signature of launcher.json's exact bytes. Upload the
# three to the server's /download/. Prints the public key in the form the build setting
# KT_UPDATE_KEY takes.
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 KEY.pem EXE VERSION [OUTDIR]" >&2
  exit 2
fi
key=$1 exe=$2 version=$3 out=${4:-.}
days=${EXPIRES_DAYS:-30}

[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "$0: version \"$version\" must be numbers joined by dots, like 1.2.0" >&2; exit 2; }
[[ $days =~ ^[1-9][0-9]*$ ]] || { echo "$0: EXPIRES_DAYS must be a whole number of days" >&2; exit 2; }
[ -f "$exe" ] || { echo "$0: no file $exe" >&2; exit 1; }
size=$(stat -c %s "$exe")
if [ "$size" -lt 1048576 ] || [ "$size" -gt 67108864 ]; then
  echo "$0: $exe is $size bytes; an update must be 1 MiB to 64 MiB" >&2
  exit 1
fi
# The raw public key: the last 32 bytes of its DER form.
pub=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
if [ ${#pub} -ne 64 ] || ! openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -qi ed25519; then
  echo "$0: $key is not an Ed25519 private key" >&2
  exit 1
fi

mkdir -p "$out"
name="KorviTal-$version.exe"
cp "$exe" "$out/$name.tmp" && mv "$out/$name.tmp" "$out/$name"
sha=$(sha256sum "$out/$name" | cut -d ' ' -f 1)
expires=$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%SZ)
printf '{"version":"%s","path":"/download/%s","sha256":"%s","size":%s,"expires":"%s"}' \
  "$version" "$name" "$sha" "$size" "$expires" >"$out/launcher.json"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/launcher.json" -out "$out/launcher.json.sig"
openssl pkeyutl -verify -rawin -pubin -inkey <(openssl pkey -in "$key" -pubout) \
  -in "$out/launcher.json" -sigfile "$out/launcher.json.sig" >/dev/null
echo "$pub"
