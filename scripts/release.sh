#!/usr/bin/env bash
# Makes a release: the windowed launcher built with the operator's settings in a fresh build tree,
# its installer, and their checksums, in dist/.
#
#   scripts/release.sh --origin https://HOST[:PORT] --player-sha256 HEX [--config launcher.json]
#                      [--update-key KEY | --sign-key KEY.pem] [--company NAME] [--copyright TEXT]
#                      [--out DIR] [--build-dir DIR]
#
# Each setting may come from the environment instead: KT_SERVER_ORIGIN, KT_PLAYER_SHA256,
# KT_UPDATE_KEY, KT_COMPANY_NAME, KT_LEGAL_COPYRIGHT. Writes DIR (dist/ by default):
#   KorviTal-Setup-VERSION.exe  the per-user installer (with launcher.json when --config is given)
#   KorviTal.exe                the bare launcher, for those who want no installer
#   SHA256SUMS                  the checksums of both, for sha256sum -c
#   update/                     with --sign-key (the operator's Ed25519 private key; its public key
#                               becomes KT_UPDATE_KEY): the signed self-update to publish under the
#                               server's /download/, written by tools/sign-update.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

die() {
  echo "release: $*" >&2
  exit 2
}

origin=${KT_SERVER_ORIGIN:-} digest=${KT_PLAYER_SHA256:-} updateKey=${KT_UPDATE_KEY:-} signKey=""
company=${KT_COMPANY_NAME:-} copyright=${KT_LEGAL_COPYRIGHT:-}
config="" out="$root/dist" tree="$root/build/release"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  case $1 in
    --origin) origin=$2 ;;
    --player-sha256) digest=$2 ;;
    --config) config=$2 ;;
    --update-key) updateKey=$2 ;;
    --sign-key) signKey=$2 ;;
    --company) company=$2 ;;
    --copyright) copyright=$2 ;;
    --out) out=$2 ;;
    --build-dir) tree=$2 ;;
    *) die "unknown option $1 (see the head of scripts/release.sh)" ;;
  esac
  shift 2
done

# A release reaches its players over HTTPS only and always checks the projector it downloads.
[[ $origin == https://* ]] ||
  die "the server origin must be an HTTPS origin (https://host or https://host:port), not \"$origin\": set --origin or KT_SERVER_ORIGIN"
digest=$(tr -d '[:space:]' <<<"$digest")
[ -n "$digest" ] ||
  die "the projector's digest is empty: set --player-sha256 or KT_PLAYER_SHA256 to the SHA-256 (64 hexadecimal digits) of the projector the server hands out"
[[ $digest =~ ^[0-9A-Fa-f]{64}$ ]] || die "the projector's digest \"$digest\" is not 64 hexadecimal digits"
if [ -n "$config" ]; then
  [ -f "$config" ] || die "no launcher.json at $config"
  config=$(realpath "$config")
fi
if [ -n "$signKey" ]; then
  [ -f "$signKey" ] || die "no signing key at $signKey"
  signKey=$(realpath "$signKey")
  pub=$(openssl pkey -in "$signKey" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  [[ $pub =~ ^[0-9a-f]{64}$ ]] || die "$signKey is not an Ed25519 private key"
  [ -z "$updateKey" ] || [ "${updateKey,,}" = "$pub" ] || die "--update-key is not the public key of --sign-key"
  updateKey=$pub
fi
# The build tree is made afresh: only one that a release made (or nothing) is removed.
if [ -e "$tree" ] && [ -n "$(ls -A "$tree")" ] && [ ! -f "$tree/.korvi-tal-release" ]; then
  die "$tree is not a release build tree: choose another --build-dir"
fi
[ -z "$(git status --porcelain 2>/dev/null)" ] || echo "release: note: the working tree has changes that are not committed" >&2

scripts/setup.sh

settings=(-DKT_SERVER_ORIGIN="$origin" -DKT_PLAYER_SHA256="$digest")
[ -z "$company" ] || settings+=(-DKT_COMPANY_NAME="$company")
[ -z "$copyright" ] || settings+=(-DKT_LEGAL_COPYRIGHT="$copyright")
[ -z "$updateKey" ] || settings+=(-DKT_UPDATE_KEY="$updateKey")

rm -rf "$tree"
mkdir -p "$tree"
touch "$tree/.korvi-tal-release"
echo "release: building the Windows launcher in $tree"
cmake --preset windows -B "$tree" "${settings[@]}" >"$tree/configure.log" 2>&1 ||
  { cat "$tree/configure.log" >&2; die "configuring the build failed"; }
cmake --build "$tree" --target launcher_gui -j "${KT_RELEASE_JOBS:-$(nproc)}"

version=$(sed -n 's/^!define KT_VERSION "\(.*\)"$/\1/p' "$tree/installer/settings.nsh")
[ -n "$version" ] || die "no version in $tree/installer/settings.nsh"
mkdir -p "$out"
rm -rf "$out"/KorviTal-Setup-*.exe "$out/KorviTal.exe" "$out/SHA256SUMS" "$out/update"
if [ -n "$config" ]; then
  installer/make.sh "$tree/installer/settings.nsh" "$out" "$config"
else
  installer/make.sh "$tree/installer/settings.nsh" "$out"
fi
cp "$tree/cmd/launcher/KorviTal.exe" "$out/KorviTal.exe"
(cd "$out" && sha256sum "KorviTal-Setup-$version.exe" KorviTal.exe >SHA256SUMS)
if [ -n "$signKey" ]; then
  tools/sign-update.sh "$signKey" "$out/KorviTal.exe" "$version" "$out/update" >/dev/null ||
    die "signing the update failed"
fi
echo "release: Korvi-Tal $version for $origin in $out:"
(cd "$out" && ls -l "KorviTal-Setup-$version.exe" KorviTal.exe SHA256SUMS)
