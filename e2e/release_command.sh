#!/usr/bin/env bash
# The release command: it refuses a plain-HTTP origin and an empty projector digest, and on a test
# origin and digest builds a fresh tree and writes the installer, the bare launcher and matching
# checksums. The build tree (some 2 GB) is removed at the end.
#
#   release_command.sh VERSION WORKDIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
root=$(realpath "$(dirname "$0")/..")
version=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work/tree"' EXIT
digest=0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789abcdef
origin=https://game.test:8443
release() {  # release NAME ARGS...: sets rc and err
  local name=$1
  shift
  KT_RELEASE_JOBS=${KT_RELEASE_JOBS:-4} "$root/scripts/release.sh" --out "$work/$name" --build-dir "$work/tree" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  err=$(cat "$work/$name.err")
}
has() { [[ $1 == *"$2"* ]] || { echo "  \"$2\" not in: $1" >&2; return 1; }; }
empty() { [ -z "$(ls -A "$1" 2>/dev/null)" ]; }

for bad in http://game.test:8443 game.test ""; do
  release http --origin "$bad" --player-sha256 "$digest"
  check "origin \"$bad\": refused" [ "$rc" -ne 0 ]
  check "origin \"$bad\": says why" has "$err" "must be an HTTPS origin"
  check "origin \"$bad\": nothing written" empty "$work/http"
done
for bad in "" "   "; do
  release nodigest --origin "$origin" --player-sha256 "$bad"
  check "digest \"$bad\": refused" [ "$rc" -ne 0 ]
  check "digest \"$bad\": says why" has "$err" "the projector's digest is empty"
  check "digest \"$bad\": nothing written" empty "$work/nodigest"
done
release shortdigest --origin "$origin" --player-sha256 0123
check "short digest: refused" [ "$rc" -ne 0 ]
check "short digest: says why" has "$err" "is not 64 hexadecimal digits"

printf '{"server":"%s"}\n' "$origin" >"$work/launcher.json"
release dist --origin "$origin" --player-sha256 "$digest" --config "$work/launcher.json"
check "release: exit 0" [ "$rc" -eq 0 ]
[ "$rc" -eq 0 ] || cat "$work/dist.out" "$work/dist.err" >&2
dist=$work/dist
check "release: the three files" [ "$(LC_ALL=C ls "$dist" | tr '\n' ' ')" = "KorviTal-Setup-$version.exe KorviTal.exe SHA256SUMS " ]
check "release: checksums match" bash -c 'cd "$0" && sha256sum --quiet -c SHA256SUMS' "$dist"
check "release: checksums of both" [ "$(cut -d' ' -f3 "$dist/SHA256SUMS" | tr '\n' ' ')" = "KorviTal-Setup-$version.exe KorviTal.exe " ]
# The bare launcher carries the operator's origin and digest in its configuration record.
record=$(tail -c 4096 "$dist/KorviTal.exe" | tr -d '\0')
check "bare launcher: origin in its record" has "$record" "\"server\":\"$origin\""
check "bare launcher: digest in its record" has "$record" "\"player_sha256\":\"${digest,,}\""
check "bare launcher: record's magic at its end" [ "$(tail -c 8 "$dist/KorviTal.exe")" = KRVNCFG1 ]
check "installer: a Windows program" [ "$(head -c 2 "$dist/KorviTal-Setup-$version.exe")" = MZ ]

# With the operator's signing key: the same build carries its public key, and update/ holds the
# self-update to publish, signed over launcher.json's exact bytes.
openssl genpkey -algorithm ed25519 -out "$work/sign.pem" 2>/dev/null
openssl pkey -in "$work/sign.pem" -pubout -out "$work/sign.pub" 2>/dev/null
pub=$(openssl pkey -in "$work/sign.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
release other --origin "$origin" --player-sha256 "$digest" --sign-key "$work/sign.pem" --update-key "$digest"
check "signing key and another update key: refused" [ "$rc" -ne 0 ]
check "signing key and another update key: says why" has "$err" "is not the public key of --sign-key"
release signed --origin "$origin" --player-sha256 "$digest" --sign-key "$work/sign.pem"
check "signed release: exit 0" [ "$rc" -eq 0 ]
[ "$rc" -eq 0 ] || cat "$work/signed.out" "$work/signed.err" >&2
up=$work/signed/update
check "signed release: the update's three files" [ "$(LC_ALL=C ls "$up" 2>/dev/null | tr '\n' ' ')" = "KorviTal-$version.exe launcher.json launcher.json.sig " ]
check "signed release: the signature holds" openssl pkeyutl -verify -rawin -pubin -inkey "$work/sign.pub" \
  -in "$up/launcher.json" -sigfile "$up/launcher.json.sig"
check "signed release: the update is the bare launcher" cmp -s "$up/KorviTal-$version.exe" "$work/signed/KorviTal.exe"
record=$(tail -c 4096 "$work/signed/KorviTal.exe" | tr -d '\0')
check "signed release: the public key in the record" has "$record" "\"update_key\":\"$pub\""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
