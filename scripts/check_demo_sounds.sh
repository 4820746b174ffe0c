#!/usr/bin/env bash
# Checks the demo's sound generator against an independent reader: writes the
# demo sounds into a temporary folder with make_demo_sounds and reads each
# back with libsndfile's sndfile-info (the Sound Designer II file through its
# AppleDouble resource fork). Usage: check_demo_sounds.sh MAKE_DEMO_SOUNDS
set -euo pipefail

generator=${1:?usage: check_demo_sounds.sh MAKE_DEMO_SOUNDS}
command -v sndfile-info >/dev/null || { echo "check_demo_sounds: sndfile-info is missing (sndfile-programs)" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/cuedex-demo-sounds.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$generator" "$dir" >/dev/null

# file, sample rate, channels, frames
expected=(
  "tone_a440.aiff 44100 1 88200"
  "chord_c_major.wav 44100 2 132300"
  "arpeggio_24bit.wav 48000 1 96000"
  "clicks_120bpm.aifc 22050 1 88200"
  "pad_fl32.aifc 48000 2 96000"
  "bell_mulaw.au 8000 1 16000"
  "low_tone.snd 22050 1 33075"
  "chord_d_minor.sd2 44100 2 88200"
)

failures=0
for row in "${expected[@]}"; do
  read -r file rate channels frames <<<"$row"
  info=$(sndfile-info "$dir/$file" 2>&1 || true)
  # The last lines of sndfile-info's report hold what libsndfile made of the file.
  got_rate=$(grep -E '^Sample Rate *:' <<<"$info" | tail -n 1 | awk '{print $NF}')
  got_channels=$(grep -E '^Channels *:' <<<"$info" | tail -n 1 | awk '{print $NF}')
  got_frames=$(grep -E '^Frames *:' <<<"$info" | tail -n 1 | awk '{print $NF}')
  if [[ "$got_rate $got_channels $got_frames" != "$rate $channels $frames" ]]; then
    echo "check_demo_sounds: $file: want rate $rate, $channels channels, $frames frames;" \
      "libsndfile read rate ${got_rate:-?}, ${got_channels:-?} channels, ${got_frames:-?} frames" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "check_demo_sounds: all ${#expected[@]} sounds read back as written"
exit $((failures > 0))
