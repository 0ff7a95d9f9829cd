#!/usr/bin/env bash
# Makes the seed corpus of media_fuzz with the ffmpeg program: tiny and odd videos in every
# container the thumbnail path accepts. The seeds are committed; run this only to remake them.
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/media_fuzz}
mkdir -p "$out"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
src() { echo "testsrc=size=$1:rate=25:duration=0.2"; }
# name, size, container options
while read -r name size args; do
  # shellcheck disable=SC2086
  ff -f lavfi -i "$(src "$size")" $args "$out/$name"
done <<'LIST'
one.mp4 1x1 -c:v libx264 -pix_fmt yuv444p -preset ultrafast
two.webm 2x2 -c:v libvpx -pix_fmt yuv420p
odd.mkv 7x5 -c:v libx264 -pix_fmt yuv444p -preset ultrafast
wide.avi 33x3 -c:v mjpeg -pix_fmt yuvj422p
tall.flv 2x34 -c:v flv1 -pix_fmt yuv420p
small.ts 16x16 -c:v mpeg2video -pix_fmt yuv420p
small.mpg 16x16 -c:v mpeg1video -pix_fmt yuv420p
small.asf 16x8 -c:v wmv2 -pix_fmt yuv420p
small.ogv 12x12 -c:v libtheora -pix_fmt yuv444p
small.3gp 16x16 -c:v h263 -pix_fmt yuv420p -s 128x96
small.mov 9x9 -c:v mpeg4 -pix_fmt yuv420p
full.mp4 9x7 -c:v libx264 -pix_fmt yuv444p -preset ultrafast
LIST
# Turned by the container's display matrix: a quarter turn in an MP4.
cp "$out/small.mov" "$out/rotated.mp4"
python3 - "$out/rotated.mp4" <<'PY'
import struct, sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
at = b.find(b"tkhd")
m = at + 8 + (16 if b[at + 4] == 1 else 8) + 8 + (8 if b[at + 4] == 1 else 4) + 16
b[m:m + 36] = struct.pack(">9i", 0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000)
open(p, "wb").write(b)
PY
# Cut short in the middle of their data.
for f in odd.mkv small.ts two.webm; do
  head -c "$(( $(stat -c %s "$out/$f") / 2 ))" "$out/$f" > "$out/truncated-$f"
done
