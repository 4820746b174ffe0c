#!/bin/bash
# Plays through a real JACK server: starts its own server (the dummy
# driver, no real-time scheduling) under a name of its own, runs cuehost
# with --audio jack, and checks that the server shows cuehost's ports and
# that the engine ran blocks at the server's rate and block size while a
# player played a cue through it.
#   jack_test.sh CUEHOST TEST_PLUGIN_DIR FIXTURES WORK
# Exit 77 (skipped) only when no JACK server can be started at all.
set -u
cuehost=$1
plugins=$2
fixtures=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

if ! command -v jackd >/dev/null; then
    echo "SKIPPED: jackd is not installed (scripts/setup.sh installs jackd2)"
    exit 77
fi
export JACK_DEFAULT_SERVER="cuedex-test-$$-$RANDOM"
export JACK_NO_START_SERVER=1

# With no server of that name running, dsp on is refused with an error line
# and the script goes on.
printf 'dsp on\naudio\n' >none.cuehost
"$cuehost" --plugins "$plugins" --audio jack none.cuehost >none.txt 2>none.err
want='error: cuehost: dsp on: cannot connect to a JACK server
audio state=off rate=44100 block=64 device=jack channels=2 blocks=0 late=0 underruns=0'
if [ "$(cat none.txt)" != "$want" ]; then
    echo "FAIL: without a server cuehost printed:"
    cat none.txt
    exit 1
fi
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >jackd.log 2>&1 &
server=$!
cleanup() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}
trap cleanup EXIT

up=0
for _ in $(seq 1 100); do
    if jack_lsp >/dev/null 2>&1; then
        up=1
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then break; fi
    sleep 0.1
done
if [ "$up" != 1 ]; then
    echo "SKIPPED: the JACK server could not start:"
    cat jackd.log
    exit 77
fi

# cuehost plays for a second of real time; the ports are looked for while
# it does.
cat >play.cuehost <<'SCRIPT'
new testsig~ 3
new cuedex~ L
L open f.aiff
sync
new cueplay~ L
dsp on
@3 1
audio
wait 1
audio
dsp off
SCRIPT
"$cuehost" --plugins "$plugins" -p "$fixtures" --audio jack play.cuehost >out.txt 2>&1 &
host=$!
ports=""
# Looked for as long as cuehost runs, however slowly the machine starts it.
while kill -0 "$host" 2>/dev/null; do
    ports=$(jack_lsp 2>/dev/null | grep '^cuehost:' || true)
    [ -n "$ports" ] && break
    sleep 0.02
done
wait "$host"
status=$?
echo "cuehost exit status $status; it printed:"
cat out.txt
echo "ports seen while it ran:"
echo "$ports"

fail=0
for p in cuehost:out_1 cuehost:out_2 cuehost:out_3; do
    if ! grep -qx "$p" <<<"$ports"; then
        echo "FAIL: $p was not shown by jack_lsp"
        fail=1
    fi
done
[ "$status" = 0 ] || { echo "FAIL: exit status $status"; fail=1; }
if ! grep -q '^audio state=on rate=48000 block=256 device=jack channels=3 ' out.txt; then
    echo "FAIL: the engine did not take the server's rate and block size"
    fail=1
fi
last=$(grep '^audio state=on' out.txt | tail -1 | sed 's/.* blocks=\([0-9]*\).*/\1/')
if [ -z "$last" ] || [ "$last" -lt 10 ]; then
    echo "FAIL: the server ran ${last:-no} blocks of cuehost's"
    fail=1
fi
if grep -q '^error: ' out.txt; then
    echo "FAIL: error lines"
    fail=1
fi
exit $fail
