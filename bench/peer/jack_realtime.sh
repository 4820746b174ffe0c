#!/bin/bash
# Real time under a JACK server: N players (default 1024) on lists of 16
# cues play 16 cached stereo files through cuehost --audio jack for SECONDS
# (default 20) of a server of its own (the dummy driver at 44.1 kHz, cycles
# of 64 frames, no real-time scheduling, as tests/audio/jack_test.sh starts
# it); prints cuehost's "audio" line before and after: `underruns` counts
# the frames players filled with silence for want of data, `late` the
# blocks that missed their deadline (a server without real-time scheduling
# on a shared machine misses a few whatever runs). A measurement, not a
# test.
#   bench/peer/jack_realtime.sh [BUILD] [N] [SECONDS]
set -u
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build-rel}
n=${2:-1024}
seconds=${3:-20}
work=$(mktemp -d)
trap 'kill $server 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
for f in $(seq 0 15); do
    sox -n -r 44100 -b 16 -c 2 "f$f.wav" synth $((seconds + 5)) sine $((110 + 17 * f)) sine $((97 + 23 * f)) gain -12
    cat "f$f.wav" >/dev/null
done
export JACK_DEFAULT_SERVER="cuedex-rt-$$" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 64 >jackd.log 2>&1 &
server=$!
for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
{
    lists=$(((n + 15) / 16))
    for j in $(seq 0 $((lists - 1))); do echo "new cuedex~ L$j"; done
    for i in $(seq 0 $((n - 1))); do echo "L$((i / 16)) preload $((i % 16 + 2)) f$((i % 16)).wav"; done
    for i in $(seq 0 $((n - 1))); do echo "new cueplay~ L$((i / 16))"; done
    echo sync
    echo "dsp on"
    echo "wait 0.5"
    echo audio
    for i in $(seq 0 $((n - 1))); do echo "@$((lists + 1 + i)) $((i % 16 + 2))"; done
    echo "wait $seconds"
    echo audio
    echo "dsp off"
    echo quit
} >play.cuehost
/usr/bin/time -f "cuehost: %e s wall, %U s user, %S s system" \
    "$build/bin/cuehost" --plugins "$build/plugins" --audio jack play.cuehost 2>&1 | grep -v "^$"
