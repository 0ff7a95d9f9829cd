#!/usr/bin/env bash
# Makes the seed corpus of audio_fuzz with the ffmpeg program: short tones in every format the
# audio job accepts, sounds whose channels or rate change between frames (files joined with
# cat), an absurd declared rate and files cut short. The seeds are committed; run this only to
# remake them (media_helper_test holds each one's answer).
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/audio_fuzz}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
# name, rate, channels, seconds, codec options
while read -r name rate channels seconds args; do
  # shellcheck disable=SC2086
  ff -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" -ac "$channels" \
    $args "$work/$name"
done <<'LIST'
tone.mp3 22050 1 0.1 -c:a libmp3lame -b:a 32k
tone.wav 8000 1 0.05 -c:a pcm_s16le
tone.flac 8000 1 0.05 -c:a flac
tone.ogg 8000 1 0.1 -c:a libvorbis
tone.aac 8000 1 0.1 -c:a aac -b:a 16k -f adts
tone.m4a 8000 1 0.1 -c:a aac -b:a 16k
six.flac 8000 6 0.02 -c:a flac
stereo.mp3 22050 2 0.1 -c:a libmp3lame -b:a 32k
mono.mp3 22050 1 0.1 -c:a libmp3lame -b:a 32k
low.mp3 8000 1 0.1 -c:a libmp3lame -b:a 8k
float.wav 8000 2 0.02 -c:a pcm_f32le
LIST
# The FLAC muxer leaves 8 KiB of padding after the metadata: taken out.
for f in tone.flac six.flac; do
  python3 - "$work/$f" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()
at, blocks = 4, []
while True:
    last, kind = b[at] & 0x80, b[at] & 0x7F
    length = int.from_bytes(b[at + 1:at + 4], "big")
    if kind != 1:
        blocks.append(bytearray(b[at:at + 4 + length]))
    at += 4 + length
    if last:
        break
for block in blocks:
    block[0] &= 0x7F
blocks[-1][0] |= 0x80
open(sys.argv[1], "wb").write(b[:4] + b"".join(blocks) + b[at:])
PY
done
for f in tone.mp3 tone.wav tone.flac tone.ogg tone.aac tone.m4a six.flac float.wav; do
  cp "$work/$f" "$out/$f"
done
# Joined files: the channel count, then the rate, changes at the joint.
cat "$work/stereo.mp3" "$work/mono.mp3" > "$out/stereo-then-mono.mp3"
cat "$work/mono.mp3" "$work/stereo.mp3" > "$out/mono-then-stereo.mp3"
cat "$work/mono.mp3" "$work/low.mp3" > "$out/rate-change.mp3"
# A WAV that declares 400,000,001 samples a second (and the byte rate to go with it).
python3 - "$work/tone.wav" "$out/absurd-rate.wav" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
at = b.find(b"fmt ") + 8
struct.pack_into("<II", b, at + 4, 400000001, 400000001 * 2)
open(sys.argv[2], "wb").write(b)
PY
# Cut short in the middle of their data.
for f in tone.flac tone.m4a tone.ogg; do
  head -c "$(( $(stat -c %s "$work/$f") / 2 ))" "$work/$f" > "$out/truncated-$f"
done
