#!/usr/bin/env bash
# Makes the seed corpus of image_fuzz with the ffmpeg program: tiny pictures in every format the
# image job accepts, one that claims a size past the limits and ones cut short. The seeds are
# committed; run this only to remake them (media_helper_test holds each one's answer).
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/image_fuzz}
mkdir -p "$out"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
src() { echo "testsrc=size=$1:rate=1:duration=1"; }
# name, size, encoder options
while read -r name size args; do
  # shellcheck disable=SC2086
  ff -f lavfi -i "$(src "$size")" -frames:v 1 $args "$out/$name"
done <<'LIST'
one.png 1x1 -pix_fmt rgba
odd.png 7x5 -pix_fmt rgb24
gray.png 9x3 -pix_fmt gray
small.jpg 9x7 -pix_fmt yuvj420p
small.gif 6x4 -pix_fmt pal8
small.bmp 5x3 -pix_fmt bgr24
small.ico 16x16 -pix_fmt bgra -c:v bmp -f ico
LIST
# A header that claims 20000×20000 pixels: refused before a pixel is decoded.
python3 - "$out/odd.png" "$out/huge.png" <<'PY'
import struct, sys, zlib
b = bytearray(open(sys.argv[1], "rb").read())
struct.pack_into(">II", b, 16, 20000, 20000)
struct.pack_into(">I", b, 29, zlib.crc32(bytes(b[12:29])))
open(sys.argv[2], "wb").write(b)
PY
# Cut short in the middle of their data.
for f in odd.png small.jpg small.gif; do
  head -c "$(( $(stat -c %s "$out/$f") / 2 ))" "$out/$f" > "$out/truncated-$f"
done
