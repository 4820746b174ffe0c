#!/bin/bash
# Three 200 ms cues played in a chain on "done" (tests/pd/chain.pd), in
# stock Pure Data's batch mode, RUNS times: every run writes the same
# samples and prints the same lines, and each "done" comes within one block
# (64 frames at 44100 Hz, 1.451 ms) of its cue's end in logical time. The
# patch prints the logical time from each play to its done (ELAPSED).
#
# Environment as for run_pd_test.sh: PD, EXTERNALS, FIXTURES, WORK, SOURCE,
# PD_PRELOAD.
set -u
runs=${1:-20}
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
cp "$SOURCE/chain.pd" "$FIXTURES/long16.wav" . || exit 1
fail() { echo "FAIL: $*"; exit 1; }
first_out="" first_sum=""
for ((i = 1; i <= runs; i++)); do
  rm -f out0.wav out1.wav
  out=$(timeout 60 env ${PD_PRELOAD:+LD_PRELOAD=$PD_PRELOAD} "$PD" -nogui -nosound -stderr -noprefs -batch \
          -path "$EXTERNALS" chain.pd 2>&1 | grep -v '^watchdog:') || fail "run $i: pd ended with an error: $out"
  echo "$out" | grep -q '^error' && fail "run $i: errors printed: $out"
  [ "$(echo "$out" | grep -c '^PLAY: done')" = 3 ] || fail "run $i: not three done lines: $out"
  sum=$(cat out0.wav out1.wav | md5sum) || fail "run $i: nothing written"
  if [ $i = 1 ]; then
    first_out=$out first_sum=$sum
    echo "$out"
    # Each play to its done: 200 ms within one block.
    echo "$out" | awk '/^ELAPSED:/ { n++; d = $2 - 200; if (d < 0) d = -d; if (d > 1.4513) bad = bad " " $2 }
                       END { if (n != 3 || bad != "") { print "elapsed out of bounds:" bad; exit 1 } }' ||
      fail "a done came later or earlier than one block from its cue's end"
  else
    [ "$out" = "$first_out" ] || fail "run $i printed otherwise: $out"
    [ "$sum" = "$first_sum" ] || fail "run $i wrote other samples"
  fi
done
echo "$runs runs alike"
