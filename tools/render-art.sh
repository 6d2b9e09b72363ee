#!/usr/bin/env bash
# Renders the artwork sources in art/ to the pictures the build embeds: the classic window's skin
# (8-bit RGBA PNG, cmd/launcher/game/skin/), the web page's picture (RGB PNG, cmd/launcher/web/page/art.png)
# and the program's icon (cmd/launcher/launcher.ico). Run by hand after changing a source; needs
# rsvg-convert (librsvg2-bin), ImageMagick and Python 3. The build itself renders nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

skin=cmd/launcher/game/skin
mkdir -p "$skin" cmd/launcher/web/page
for name in login-background login-button login-minimize login-close play-icon-min play-icon-max play-icon-close; do
  rsvg-convert "art/$name.svg" -o "$tmp/$name.png"
  # Always 8-bit RGBA, whatever the picture holds, and no time stamps.
  convert "$tmp/$name.png" -strip -define png:exclude-chunks=date,time PNG32:"$skin/$name.png"
done
# Restore and maximise share one picture.
cp "$skin/play-icon-max.png" "$skin/play-icon-restore.png"

rsvg-convert art/web-art.svg -o "$tmp/web-art.png"
convert "$tmp/web-art.png" -background black -alpha remove -alpha off -strip \
  -define png:exclude-chunks=date,time PNG24:cmd/launcher/web/page/art.png

entries=()
for size in 16 24 32 48 64 128 256; do
  rsvg-convert art/icon.svg -w "$size" -h "$size" -o "$tmp/icon-$size.png"
  if [ "$size" = 256 ]; then
    convert "$tmp/icon-$size.png" -strip -define png:exclude-chunks=date,time PNG32:"$tmp/icon-$size.final.png"
    entries+=("$size:png:$tmp/icon-$size.final.png")
  else
    convert "$tmp/icon-$size.png" -depth 8 "rgba:$tmp/icon-$size.rgba"
    entries+=("$size:rgba:$tmp/icon-$size.rgba")
  fi
done
python3 tools/make_ico.py cmd/launcher/launcher.ico "${entries[@]}"
echo "render-art: done"
