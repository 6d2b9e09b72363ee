#!/usr/bin/env bash
# Provides the static MinGW-w64 libraries of the Windows build: OpenSSL (libssl, libcrypto),
# libspng and pugixml, each built from Debian's own source package of the version of the
# installed -dev package, once, into a per-user cache outside the clone.
#
#   tools/windeps.sh OUT.cmake
#
# Writes OUT.cmake with KT_WIN_{OPENSSL,SPNG,PUGIXML}_{ROOT,VERSION} (each root holds include/
# and lib/). A cache entry is reused when its stamp matches; otherwise it is rebuilt in a work
# folder and renamed into place, so an interrupted run never leaves an entry that looks complete.
# Apt source entries are added and fetched only when a source package has to be downloaded.
#
# Environment:
#   XDG_CACHE_HOME                    cache base (default ~/.cache)
#   KT_WINDEPS_JOBS                   parallel jobs for the OpenSSL build (default: nproc, at most 8)
#   KT_WINDEPS_{OPENSSL,SPNG,PUGIXML}_VERSION
#                                     build this Debian source version instead of the installed
#                                     -dev package's (for when the archive no longer carries it)
set -euo pipefail

readonly recipe=1 # bump when the build steps below change: every cache entry is then rebuilt
readonly triple=x86_64-w64-mingw32
readonly cc="${triple}-gcc-posix"
readonly cxx="${triple}-g++-posix"
readonly ar="${triple}-ar"
readonly ranlib="${triple}-ranlib"
readonly sysroot="/usr/${triple}"
readonly apt_sources=/etc/apt/sources.list.d/korvi-tal-src.sources

# Libraries: -dev package, its source package, files an entry must hold.
readonly libs=(openssl spng pugixml)
declare -A dev_pkg=([openssl]=libssl-dev [spng]=libspng-dev [pugixml]=libpugixml-dev)
declare -A src_pkg=([openssl]=openssl [spng]=libspng [pugixml]=pugixml)
declare -A outputs=(
  [openssl]="lib/libssl.a lib/libcrypto.a include/openssl/ssl.h include/openssl/configuration.h"
  [spng]="lib/libspng.a include/spng.h"
  [pugixml]="lib/libpugixml.a include/pugixml.hpp include/pugiconfig.hpp")
declare -A version=() entry=()

say() { printf 'windeps: %s\n' "$*"; }
die() {
  printf 'windeps: error: %s\n' "$*" >&2
  exit 1
}

usage() {
  echo "usage: $0 OUT.cmake" >&2
  exit 2
}

[[ $# -eq 1 && -n $1 ]] || usage
out_file=$1

need_tools() {
  local missing=() t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  ((${#missing[@]} == 0)) || die "missing tools: ${missing[*]} (Debian packages: g++-mingw-w64-x86-64-posix, dpkg-dev, util-linux, perl, make)"
}

need_tools dpkg-query flock "$cc" "$cxx"

jobs=${KT_WINDEPS_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "KT_WINDEPS_JOBS must be a positive number"
((jobs <= 8)) || jobs=8 # the machines are shared

# --- versions --------------------------------------------------------------------------------

# Source package and version of an installed binary package, as "srcpkg version".
installed_source() {
  local line
  line=$(dpkg-query -W -f='${db:Status-Abbrev}|${source:Package}|${source:Version}' "$1" 2>/dev/null) ||
    die "$1 is not installed (the project's setup script installs it)"
  [[ $line == ii* ]] || die "$1 is not fully installed (dpkg status: ${line%%|*})"
  line=${line#*|}
  printf '%s %s\n' "${line%%|*}" "${line#*|}"
}

for lib in "${libs[@]}"; do
  src=$(installed_source "${dev_pkg[$lib]}")
  pkg=${src% *} ver=${src#* }
  [[ $pkg == "${src_pkg[$lib]}" ]] ||
    die "${dev_pkg[$lib]} comes from source package $pkg, expected ${src_pkg[$lib]}"
  override_var="KT_WINDEPS_${lib^^}_VERSION"
  if [[ -n ${!override_var:-} && ${!override_var} != "$ver" ]]; then
    say "warning: $pkg ${!override_var} chosen by $override_var; installed ${dev_pkg[$lib]} is $ver"
    ver=${!override_var}
  fi
  [[ $ver =~ ^[A-Za-z0-9.+:~-]+$ ]] || die "unexpected version of $pkg: '$ver'"
  version[$lib]=$ver
done

toolchain_id() {
  local v
  v=$(dpkg-query -W -f='${Package}=${Version} ' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev 2>/dev/null) ||
    v=$("$cc" --version | head -n 1)
  printf "%s %s" "$("$cc" -dumpmachine)" "${v% }"
}
toolchain=$(toolchain_id)

stamp_text() { # lib
  printf 'package=%s\nversion=%s\nrecipe=%s\ntoolchain=%s\n' \
    "${src_pkg[$1]}" "${version[$1]}" "$recipe" "$toolchain"
}

# --- cache and lock --------------------------------------------------------------------------

cache_base=${XDG_CACHE_HOME:-}
[[ $cache_base == /* ]] || cache_base="${HOME:?HOME is not set}/.cache"
cache="$cache_base/korvi-tal/windeps"
mkdir -p "$cache/logs"

exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another run to finish ($cache/.lock)"
  flock 9
fi

# Work folders of interrupted runs: nobody else uses them while we hold the lock.
rm -rf "$cache"/.work.*

work=""
cleanup() { [[ -z $work ]] || rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

has_outputs() { # lib dir
  local f
  for f in ${outputs[$1]}; do
    [[ -f $2/$f ]] || return 1
  done
}

todo=()
for lib in "${libs[@]}"; do
  entry[$lib]="$cache/${src_pkg[$lib]}-${version[$lib]}"
  if [[ -f ${entry[$lib]}/.windeps-stamp && "$(cat "${entry[$lib]}/.windeps-stamp")" == "$(stamp_text "$lib")" ]] &&
    has_outputs "$lib" "${entry[$lib]}"; then
    say "${src_pkg[$lib]} ${version[$lib]}: cached"
  else
    todo+=("$lib")
  fi
done

# --- sources ---------------------------------------------------------------------------------

source_known() { # pkg version
  apt-get source -qq --only-source --print-uris "$1=$2" >/dev/null 2>&1
}

apt_sources_text() {
  cat <<'EOF'
# Debian source packages for tools/windeps.sh of the Korvi-Tal launcher.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# Makes apt know the source packages to build; touches the network only when it does not yet.
ensure_sources() {
  local lib missing=()
  for lib in "${todo[@]}"; do
    source_known "${src_pkg[$lib]}" "${version[$lib]}" || missing+=("$lib")
  done
  ((${#missing[@]} > 0)) || return 0

  [[ $(id -u) -eq 0 ]] ||
    die "apt does not know source package ${src_pkg[${missing[0]}]} ${version[${missing[0]}]}; run as root so that $apt_sources is added and fetched"
  [[ -f /usr/share/keyrings/debian-archive-keyring.gpg ]] ||
    die "missing /usr/share/keyrings/debian-archive-keyring.gpg (Debian package debian-archive-keyring)"
  if [[ ! -f $apt_sources || "$(cat "$apt_sources")" != "$(apt_sources_text)" ]]; then
    apt_sources_text >"$apt_sources.tmp"
    mv -f "$apt_sources.tmp" "$apt_sources"
  fi
  say "fetching the Debian source index"
  # Only this file's lists are fetched; the other lists stay as they are.
  if ! apt-get update -o Dir::Etc::SourceList="$apt_sources" -o Dir::Etc::SourceParts=/nonexistent \
    -o APT::Get::List-Cleanup=false -o DPkg::Lock::Timeout=300 >"$cache/logs/apt-update.log" 2>&1; then
    tail -n 20 "$cache/logs/apt-update.log" >&2
    die "apt-get update failed (log: $cache/logs/apt-update.log)"
  fi

  for lib in "${missing[@]}"; do
    local pkg=${src_pkg[$lib]} ver=${version[$lib]} known
    source_known "$pkg" "$ver" && continue
    known=$(apt-cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -V -u | paste -sd ' ')
    die "Debian's archive does not carry source $pkg $ver (the version of the installed ${dev_pkg[$lib]}); it has: ${known:-none}. Install ${dev_pkg[$lib]} at one of these, or set KT_WINDEPS_${lib^^}_VERSION."
  done
}

# --- builds ----------------------------------------------------------------------------------
# Each runs inside the unpacked source tree and installs under $dest$prefix.

build_openssl() { # prefix dest
  # Static libraries only. no-dso: nothing is ever loaded from a DLL at run time (providers and
  # engines are built in). no-autoload-config: no openssl.cnf is read unless the program asks.
  # The compiled-in folders are the usual Windows ones, not paths of this machine.
  # (Given to make: Configure would take "C:/..." for a relative path and put the prefix before it.)
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  perl ./Configure mingw64 --cross-compile-prefix="${triple}-" CC=gcc-posix CXX=g++-posix \
    --prefix="$1" --libdir=lib no-shared no-dso no-module no-tests no-autoload-config
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev DESTDIR="$2" "${dirs[@]}"
  rmdir "${2:?}$1/bin" # made empty by install_dev for DLLs
}

build_spng() { # prefix dest
  # As Debian builds it: without the SIMD filters (enable_opt=false).
  "$cc" -O2 -DSPNG_STATIC -DSPNG_DISABLE_OPT -c spng/spng.c -o spng.o
  rm -f libspng.a
  "$ar" rcD libspng.a spng.o
  "$ranlib" -D libspng.a
  install -d "$2$1/include" "$2$1/lib"
  install -m 644 spng/spng.h "$2$1/include/"
  install -m 644 libspng.a "$2$1/lib/"
}

build_pugixml() { # prefix dest
  "$cxx" -O2 -c src/pugixml.cpp -o pugixml.o
  rm -f libpugixml.a
  "$ar" rcD libpugixml.a pugixml.o
  "$ranlib" -D libpugixml.a
  install -d "$2$1/include" "$2$1/lib"
  install -m 644 src/pugixml.hpp src/pugiconfig.hpp "$2$1/include/"
  install -m 644 libpugixml.a "$2$1/lib/"
}

build_one() { # lib
  local lib=$1 pkg=${src_pkg[$1]} ver=${version[$1]} prefix=${entry[$1]}
  local log="$cache/logs/$pkg-$ver.log" started=$SECONDS rc step
  work=$(mktemp -d "$cache/.work.XXXXXX")
  : >"$log"

  set +e
  (
    set -e
    cd "$work"
    echo "== apt-get source $pkg=$ver"
    apt-get source -q --only-source "$pkg=$ver"
    srcdirs=("$work/$pkg"-*/)
    [[ ${#srcdirs[@]} -eq 1 && -d ${srcdirs[0]} ]] || {
      echo "expected one unpacked source folder, found: ${srcdirs[*]}"
      exit 1
    }
    cd "${srcdirs[0]}"
    echo "== build into $prefix"
    "build_$lib" "$prefix" "$work/dest"
    has_outputs "$lib" "$work/dest$prefix" || {
      echo "the build did not install all of: ${outputs[$lib]}"
      exit 1
    }
    stamp_text "$lib" >"$work/dest$prefix/.windeps-stamp"
  ) >>"$log" 2>&1 </dev/null
  rc=$?
  set -e
  if ((rc != 0)); then
    step=$(sed -n 's/^== //p' "$log" | tail -n 1)
    echo "windeps: $pkg $ver: failed at: ${step:-start}; last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi

  if [[ -e $prefix ]]; then mv "$prefix" "$work/old"; fi
  mv -T "$work/dest$prefix" "$prefix"
  rm -rf "$work"
  work=""
  say "$pkg $ver: built in $((SECONDS - started))s"
}

if ((${#todo[@]} > 0)); then
  need_tools apt-get apt-cache dpkg-source perl make patch "$ar" "$ranlib" "${triple}-windres"
  [[ -f $sysroot/include/zlib.h && -f $sysroot/lib/libz.a ]] ||
    die "missing MinGW zlib in $sysroot (Debian package libz-mingw-w64-dev)"
  ensure_sources
  for lib in "${todo[@]}"; do build_one "$lib"; done
fi

# --- CMake file ------------------------------------------------------------------------------

cmake_quote() { # escapes \ " $ for a CMake quoted argument
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\$/\\\$}
  printf '"%s"' "$s"
}

cmake_text() {
  echo "# Written by tools/windeps.sh: static MinGW-w64 libraries built from Debian's source packages."
  for lib in "${libs[@]}"; do
    echo "set(KT_WIN_${lib^^}_ROOT $(cmake_quote "${entry[$lib]}"))"
    echo "set(KT_WIN_${lib^^}_VERSION $(cmake_quote "${version[$lib]}"))"
  done
  echo "# spng.h declares its functions dllimport unless this is defined."
  echo 'set(KT_WIN_SPNG_DEFINITIONS "SPNG_STATIC")'
  echo "# Windows libraries that libssl and libcrypto need, after them on the link line."
  echo 'set(KT_WIN_OPENSSL_SYSTEM_LIBS "ws2_32;crypt32;user32;advapi32")'
}

mkdir -p "$(dirname -- "$out_file")"
new_text=$(cmake_text)
# Left alone when unchanged, so that CMake does not configure again for nothing.
if [[ ! -f $out_file || "$(cat -- "$out_file")" != "$new_text" ]]; then
  printf '%s\n' "$new_text" >"$out_file.tmp.$$"
  mv -f -- "$out_file.tmp.$$" "$out_file"
fi
