#!/usr/bin/env bash
# Makes the bundle icons that the application context names (apps/desktop/icons/: 32x32.png,
# 128x128.png, 128x128@2x.png, icon.icns, icon.ico) from the brand mark site/mark.png: the mark
# on a white tile with rounded corners, as the window icon shows it. Run once after the mark
# changes and commit the result; the build does not run it.
# Needs ImageMagick (convert) and icnsutils (png2icns).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/apps/desktop/icons}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The master at 1024 pixels: a white tile inset by 1/32 with corners of 7/32 (the window
# icon's proportions), the mark scaled to 70% of the side and centred on it.
convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 32,32 991,991 224,224" "$work/tile.png"
convert "$top/site/mark.png" -resize 720x720 "$work/mark.png"
convert "$work/tile.png" "$work/mark.png" -gravity center -composite "$work/master.png"

size() {  # size file
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -define png:color-type=6 -strip "$2"
}
for px in 16 24 32 48 64 128 256 512 1024; do size "$px" "$work/$px.png"; done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"
png2icns "$out/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" "$work/1024.png" >/dev/null
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" "$work/128.png" "$work/256.png" \
  -type TrueColorAlpha -define png:color-type=6 "$out/icon.ico"
echo "bundle icons written to $out"
