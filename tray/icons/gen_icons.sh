#!/usr/bin/env bash
# gen_icons.sh: draws the tray's five icon files from the SVG sources beside
# it. The .ico files are committed, so building needs no image tools; this
# script (rsvg-convert from librsvg2-bin, icotool from icoutils, both in
# scripts/setup.sh) rewrites them, and the tray tests run it with --check.
#
#   tray/icons/gen_icons.sh          rewrite tray/icons/*.ico from the sources
#   tray/icons/gen_icons.sh --check  fail when a committed .ico differs
#
# on, off, busy, error: 16, 20, 24, 32 and 48 px, 32-bit images.
# kestrune (the application icon, drawn from on.svg): the same plus 64 and
# 256 px; the 256 px image is stored as PNG.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
for tool in rsvg-convert icotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "gen_icons.sh: $tool is missing (apt-get install librsvg2-bin icoutils, or run scripts/setup.sh)" >&2
    exit 1
  fi
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

state_sizes=(16 20 24 32 48)
app_sizes=(16 20 24 32 48 64)
app_png_size=256

# render SVG SIZE: writes $tmp/<name>-<size>.png and prints its path.
render() {
  local out="$tmp/$(basename "$1" .svg)-$2.png"
  rsvg-convert --width "$2" --height "$2" --format png "$1" --output "$out"
  echo "$out"
}

# ico OUT SVG SIZES... [-- PNG_SIZE]: one icon file of 32-bit images.
ico() {
  local out=$1 svg=$2
  shift 2
  local args=() raw=""
  while [[ $# -gt 0 ]]; do
    if [[ $1 == -- ]]; then
      raw=$2
      break
    fi
    args+=("$(render "$svg" "$1")")
    shift
  done
  if [[ -n $raw ]]; then args+=("--raw=$(render "$svg" "$raw")"); fi
  icotool --create --bit-depth=32 --output="$out" "${args[@]}"
}

mkdir -p "$tmp/out"
for name in on off busy error; do
  ico "$tmp/out/$name.ico" "$here/$name.svg" "${state_sizes[@]}"
done
ico "$tmp/out/kestrune.ico" "$here/on.svg" "${app_sizes[@]}" -- "$app_png_size"

if [[ ${1:-} == --check ]]; then
  rc=0
  for f in "$tmp"/out/*.ico; do
    name=$(basename "$f")
    if ! cmp -s "$f" "$here/$name"; then
      echo "tray/icons/$name differs from what its SVG source draws: run tray/icons/gen_icons.sh" >&2
      rc=1
    fi
  done
  [[ $rc -eq 0 ]] && echo "tray icons match their sources"
  exit $rc
fi

cp "$tmp"/out/*.ico "$here/"
echo "wrote tray/icons/{on,off,busy,error,kestrune}.ico"
