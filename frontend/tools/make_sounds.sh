#!/usr/bin/env bash
# Remakes the two notification sounds from ffmpeg's sine source (kept small: mono, 48 kbit/s).
# The results are committed, so a normal build needs neither this script nor an MP3 encoder.
set -euo pipefail
out="$(dirname "$0")/../dist/sound"
mkdir -p "$out"
common=(-hide_banner -loglevel error -y -map_metadata -1 -fflags +bitexact -ac 1 -ar 22050 -b:a 48k -c:a libmp3lame)
# Message: two short rising tones.
ffmpeg -f lavfi -i "sine=frequency=880:duration=0.12" -f lavfi -i "sine=frequency=1320:duration=0.18" \
  -filter_complex "[0][1]concat=n=2:v=0:a=1,afade=t=out:st=0.2:d=0.1,volume=0.6" "${common[@]}" "$out/message.mp3"
# Bell: a decaying tone with an overtone, rung twice.
ffmpeg -f lavfi -i "sine=frequency=660:duration=1.2" -f lavfi -i "sine=frequency=1650:duration=1.2" \
  -filter_complex "[0][1]amix=inputs=2,afade=t=out:st=0.05:d=1.15,volume=0.8,aloop=loop=1:size=26460" "${common[@]}" "$out/bell.mp3"
