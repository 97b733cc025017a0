#!/usr/bin/env bash
# Renders the page icon from its drawing: src/server/page/icon.svg -> icon.png (512 x 512, RGB
# without alpha). Needs rsvg-convert (Debian librsvg2-bin); run it after changing the drawing
# and commit both files.
set -euo pipefail
cd "$(dirname "$0")/../.."
page=src/server/page
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rsvg-convert --width 512 --height 512 --output "$work/icon-rgba.png" "$page/icon.svg"
python3 tools/kit/flatten_png.py "$work/icon-rgba.png" "$page/icon.png" "#234d38"
