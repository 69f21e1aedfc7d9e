#!/usr/bin/env bash
# Draws the installer's own art with ImageMagick primitives: the 472x245 window skin (baseline
# JPEG) and the two icons. Usage: make-art.sh OUTDIR
# The skin must hold no pure red pixel: the window region leaves out pure red, and the skin is
# meant to fill the whole rectangle. The script checks that after encoding.
set -euo pipefail
out=${1:?usage: make-art.sh OUTDIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Skin: a deep blue-green gradient, soft rings, a stylised Z mark, a title bar strip for
# dragging (top 20 px) and a darker well behind the progress line and the percentage.
convert -size 472x245 gradient:'#0e2a3a-#06161f' \
  -fill none -stroke '#1d4d63' -strokewidth 3 \
  -draw 'circle 390,150 470,150' -draw 'circle 390,150 440,150' \
  -stroke '#16394a' -strokewidth 2 -draw 'circle 60,40 140,40' \
  -stroke none -fill '#0b1f2b' -draw 'rectangle 0,0 471,20' \
  -fill '#163b4d' -draw 'rectangle 0,20 471,21' \
  -fill '#4dd4a2' -draw 'polygon 196,60 276,60 276,74 222,120 276,120 276,134 196,134 196,120 250,74 196,74' \
  -fill '#2a8f6f' -draw 'polygon 196,134 276,134 276,138 196,138' \
  -fill '#081a24' -draw 'roundrectangle 130,166 342,206 8,8' \
  -fill '#2a5a70' -draw 'roundrectangle 422,5 461,22 4,4' \
  -fill '#9fd8e8' -draw 'rectangle 433,13 450,15' \
  -fill '#1a4456' -draw 'rectangle 14,222 314,232' \
  "$tmp/skin.png"
convert "$tmp/skin.png" -strip -interlace none -quality 92 -sampling-factor 2x2 \
  -colorspace sRGB -type TrueColor "JPEG:$out/skin.jpg"

if [ "$(convert "$out/skin.jpg" -fill black +opaque '#FF0000' -fill white -opaque '#FF0000' \
  -format '%[fx:maxima.r]' info:)" != "0" ]; then
  echo "make-art.sh: the skin has a pure red pixel" >&2
  exit 1
fi

# Icons: a rounded tile with the Z mark on a transparent ground, 32 bits per pixel.
mark() { # size file
  local s=$1 r=$(($1 / 6)) m=$(($1 / 5))
  convert -size "${s}x${s}" xc:none -fill '#0e2a3a' \
    -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $r,$r" -fill '#4dd4a2' \
    -draw "polygon $m,$m $((s - m)),$m $((s - m)),$((m + s / 8)) $((m + s / 4)),$((s - m - s / 8)) $((s - m)),$((s - m - s / 8)) $((s - m)),$((s - m)) $m,$((s - m)) $m,$((s - m - s / 8)) $((s - m - s / 4)),$((m + s / 8)) $m,$((m + s / 8))" \
    -define png:color-type=6 "PNG32:$2"
}
mark 48 "$tmp/i48.png"
mark 32 "$tmp/i32.png"
mark 16 "$tmp/i16.png"
# BMP-style entries (not PNG) so every Windows version can read them.
convert "$tmp/i48.png" "$tmp/i32.png" "$tmp/i16.png" -define icon:format=bmp "ICO:$out/window.ico"
convert "$tmp/i16.png" -define icon:format=bmp "ICO:$out/tray.ico"
