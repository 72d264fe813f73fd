#!/usr/bin/env bash
# Draws the application's pictures from icons/icon.svg (the mark on its
# rounded square) and, for 16 and 24 px, from icons/icon-small.svg (the same
# picture simplified, so the gap between the two shapes survives), with
# rsvg-convert (Debian librsvg2-bin). The outputs are committed, so the
# build needs neither the tool nor a network:
#   ui/icon.png              256 px, served to the pages and the window icon
#   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256 px),
#   icons/icon.png (512 px), icons/16x16.png, icons/24x24.png
#                            the desktop icons installed by scripts/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg="$root/icons/icon.svg"
small="$root/icons/icon-small.svg"
command -v rsvg-convert >/dev/null || { echo "make-icons: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2; exit 1; }
draw() { rsvg-convert -w "$1" -h "$1" -f png -o "$2" "${3:-$svg}"; }
draw 256 "$root/ui/icon.png"
draw 32 "$root/icons/32x32.png"
draw 128 "$root/icons/128x128.png"
draw 256 "$root/icons/128x128@2x.png"
draw 512 "$root/icons/icon.png"
draw 16 "$root/icons/16x16.png" "$small"
draw 24 "$root/icons/24x24.png" "$small"
