#!/bin/bash
# Plays through a real JACK server: starts its own server (the dummy
# driver, no real-time scheduling) under a name of its own, runs cuehost
# with --audio jack, and checks that the server shows cuehost's ports,
# connected to the playback ports (or not, with --no-connect), and that the
# engine ran blocks at the server's rate and block size while a player
# played a cue through it; then, with cuehost fed line by line, that the
# engine plays on through a change of the server's cycle size, and that a
# server that goes away is said so, a new one (at another rate) is taken
# by the next dsp on, and a recording made at the old rate is closed then.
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
server=""
host=""
cleanup() {
    [ -n "$host" ] && kill "$host" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

# Starts a server at RATE with cycles of FRAMES and waits until it answers;
# exit 77 when none can start.
start_server() {
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r "$1" -p "$2" >>jackd.log 2>&1 &
    server=$!
    for _ in $(seq 1 100); do
        timeout 5 jack_lsp >/dev/null 2>&1 && return 0
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    echo "SKIPPED: the JACK server could not start:"
    cat jackd.log
    exit 77
}
start_server 48000 256


# cuehost plays for a second of real time; the ports are looked for while
# it does, until all three are there (they appear one at a time) and
# connected as they will be.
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
fail=0
for connect in yes no; do
    option=""
    [ $connect = no ] && option=--no-connect
    # Bounded, so that a host that never ends is a failure with its output,
    # not a test that runs out of time; jack_lsp is bounded for the same
    # reason (a client of a loaded server may hang).
    timeout -k 5 60 "$cuehost" --plugins "$plugins" -p "$fixtures" --audio jack $option play.cuehost >out.txt 2>&1 &
    host=$!
    ports="" links=""
    while kill -0 "$host" 2>/dev/null; do
        ports=$(timeout 5 jack_lsp 2>/dev/null | grep '^cuehost:' || true)
        links=$(timeout 5 jack_lsp -c 2>/dev/null || true)
        if [ "$(grep -c . <<<"$ports")" = 3 ]; then
            [ $connect = no ] && break
            grep -A1 -x 'cuehost:out_1' <<<"$links" | grep -q 'system:playback_1' &&
                grep -A1 -x 'cuehost:out_2' <<<"$links" | grep -q 'system:playback_2' && break
        fi
        sleep 0.02
    done
    wait "$host"
    status=$?
    host=""
    echo "cuehost $option: exit status $status; it printed:"
    cat out.txt
    echo "ports and connections seen while it ran:"
    echo "$links" | grep -A2 '^cuehost:' || true

    for p in cuehost:out_1 cuehost:out_2 cuehost:out_3; do
        if ! grep -qx "$p" <<<"$ports"; then
            echo "FAIL: $p was not shown by jack_lsp"
            fail=1
        fi
    done
    for k in 1 2; do
        if grep -A1 -x "cuehost:out_$k" <<<"$links" | grep -q "system:playback_$k"; then
            [ $connect = no ] && { echo "FAIL: out_$k was connected despite --no-connect"; fail=1; }
        else
            [ $connect = yes ] && { echo "FAIL: out_$k was not connected to system:playback_$k"; fail=1; }
        fi
    done
    [ "$status" = 0 ] || { echo "FAIL: exit status $status"; fail=1; }
    if ! grep -q '^audio state=on rate=48000 block=256 device=jack channels=3 .* cycle=256$' out.txt; then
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
done

# cuehost fed line by line through a pipe, its output watched.
mkfifo lines
timeout -k 5 90 "$cuehost" --plugins "$plugins" -p "$fixtures" --audio jack - <lines >live.txt 2>&1 &
host=$!
exec 3>lines
send() { printf '%s\n' "$@" >&3; }
# Waits (at most 30 s) until the output has a line matching the pattern.
await() {
    for _ in $(seq 1 1500); do
        grep -q -- "$1" live.txt && return 0
        kill -0 "$host" 2>/dev/null || break
        sleep 0.02
    done
    echo "FAIL: no line like \"$1\"; cuehost printed:"
    cat live.txt
    exit 1
}
# Blocks the engine has run, from the last audio line.
blocks() { grep '^audio state=' live.txt | tail -1 | sed 's/.* blocks=\([0-9]*\).*/\1/'; }

send "new testsig~ 2" "record rec.wav" "dsp on" "wait 0.3" "audio" "echo mark 1"
await '^mark 1$'
before=$(blocks)
timeout 10 jack_bufsize 128 >/dev/null 2>&1 || { echo "FAIL: jack_bufsize 128 was refused"; exit 1; }
send "wait 0.5" "audio" "echo mark 2"
await '^mark 2$'
grep -q '^audio state=on rate=48000 block=256 device=jack channels=2 .* cycle=128$' live.txt ||
    { echo "FAIL: audio does not show the new cycle"; cat live.txt; exit 1; }
after=$(blocks)
# 0.5 s at 48000 Hz is about 94 blocks of 256 frames.
[ $((after - before)) -ge 40 ] || { echo "FAIL: the engine ran $((after - before)) blocks in 0.5 s after the change"; exit 1; }

# The server goes away: cuehost says so, and its audio is off.
kill "$server"; wait "$server" 2>/dev/null; server=""
send "wait 1"
await 'error: host: audio: the JACK server shut the client down'
send "audio" "echo mark 3"
await '^mark 3$'
grep -q '^audio state=off .*device=jack' live.txt || { echo "FAIL: audio still on"; cat live.txt; exit 1; }
# A new server at another rate: the next dsp on takes it, and the recording
# made at 48000 Hz is closed there.
start_server 44100 256
send "dsp on" "wait 0.2" "audio" "dsp off" "echo mark 4"
await '^mark 4$'
grep -q '^error: host: record: the JACK server now runs at 44100 Hz, not at the recording.s 48000 Hz: rec.wav is closed$' live.txt ||
    { echo "FAIL: the recording was not closed at the change of rate"; cat live.txt; exit 1; }
grep -q '^audio state=on rate=44100 block=256 device=jack ' live.txt || { echo "FAIL: the new server was not taken"; cat live.txt; exit 1; }
send "quit"
exec 3>&-
wait "$host"; host=""
echo "cuehost fed line by line printed:"
cat live.txt
[ "$(soxi -r rec.wav)" = 48000 ] || { echo "FAIL: rec.wav is not at 48000 Hz"; exit 1; }
frames=$(soxi -s rec.wav)
# About 0.8 s at 48000 Hz recorded before the server went.
[ "$frames" -ge 30000 ] || { echo "FAIL: rec.wav holds $frames frames"; exit 1; }
# The sawtooth of testsig~ runs on without a break through the change of
# cycle: sample n of channel 1 is ((n % 64) - 32) / 32.
sox rec.wav -t dat - | awk '/^;/ { next }
    { want = ((n % 64) - 32) / 32; d = $2 - want; if (d * d > 1e-10) bad++; n++ }
    END { if (bad) { print "FAIL: " bad " of " n " frames off the sawtooth"; exit 1 } print n " frames on the sawtooth" }' ||
    exit 1
exit $fail
