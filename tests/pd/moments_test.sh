#!/bin/bash
# Messages on their samples in stock Pure Data's batch mode: each row of the
# tables below is a mono [cueplay~] sent, by [delay]s from the [loadbang],
# the cue (at PLAY), "gain 0.5 5" (GAIN), "seek 200" (SEEK) and "stop 10"
# (STOP), at logical times inside blocks (44100 Hz, 64 frames a block), and
# recorded by its own [tabwrite~]. pd_sounds checks each recording with
# libsndfile's decode of the cue: silence, then the cue from its first frame
# on the sample PLAY falls on (the time times the rate, rounded down),
# exact; the gain's move, the seek's crossfade and the stop's fade each
# beginning on their own sample; the sound exact between them and silence
# after the stop.
#
# The rows cover the first frame of a block, the second, the middle, the
# last, and a hair (a five-hundredth of a frame) before the next block's
# start; plays in the first block, before any block of ours has run (the
# DSP is turned on by the same [loadbang]), and after; and, in a second
# patch, plays just after DSP is turned off and on again. Each patch runs
# RUNS times, every run alike.
#
# Environment as for run_pd_test.sh: PD, EXTERNALS, SOUNDS, FIXTURES, WORK,
# PD_PRELOAD.
set -u
runs=${1:-1}
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
cp "$FIXTURES/mono16.wav" . || exit 1
fail() { echo "FAIL: $*"; exit 1; }

cue_ms=100 gain=0.5 gain_ms=5 seek_ms=200 stop_ms=10 length=16384
# From the start: DSP on and the recordings from logical time 0.
#              PLAY     GAIN     SEEK      STOP        samples (frame in the block)
start_cases=(
  "0        74.0134  145.1587  218.4014"  # 0 (0)     3263 (63)  6401 (1)   9631 (31)
  "1.4512   74.0249  147.9932  220.5893"  # 63 (63)   3264 (0)   6526 (62)  9727 (63)
  "10.3     75.8617  148.034   221.6893"  # 454 (6)   3345 (17)  6528 (0)   9776 (48)
  "7.2562   77.6304  150.9295  222.0413"  # 319 (63)  3423 (31)  6655 (63)  9792 (0)
  "0.7      78.4014  152.0295  224.9093"  # 30 (30)   3457 (1)   6704 (48)  9918 (62)
  "3.0045   80.9184  153.0952  224.9773"  # 132 (4)   3568 (48)  6751 (31)  9921 (1)
)
# DSP off at 20 ms and on again at 40.1 ms (frame 1768, 40 of the block
# from 1728), the recordings from then: plays before the first block after
# it and after.
restart_cases=(
  "40.2     116.2245 190.1132  261.6893"  # 1772 (44) 5125 (5)   8383 (63)  11540 (20)
  "40.62    119.002  190.1247  264.093"   # 1791 (63) 5247 (63)  8384 (0)   11646 (62)
  "41.9     119.6939 191.9615  264.1338"  # 1847 (55) 5278 (30)  8465 (17)  11648 (0)
)

# make_patch NAME OFF_MS ON_MS CASES...: NAME.pd, whose DSP goes on at the
# loadbang, and, with OFF_MS, off then and on again at ON_MS, when the
# recordings begin (at the loadbang otherwise), all done by 450 ms.
# Objects 0 to 7: the
# loadbang, its message, the list, the end (write the tables, then quit),
# the soundfiler, the delay that starts the recordings and its message.
# Then per row: the player, its table, its tabwrite~, its print, and a delay
# and a message for each of the four moves.
make_patch() {
  local name=$1 off=$2 on=$3; shift 3
  local objects="" connects="" writes="" n=8 c x p k move at message play gain_at seek_at stop_at
  for ((c = 0; c < $#; c++)); do
    read -r play gain_at seek_at stop_at <<< "${@:c+1:1}"
    x=$((20 + 110 * c))
    p=$n
    objects+="#X obj $x 300 cueplay~ lst 1;"$'\n'
    objects+="#X obj 700 $((10 + 30 * c)) table out$c $length;"$'\n'
    objects+="#X obj $x 340 tabwrite~ out$c;"$'\n'
    objects+="#X obj $x 370 print P$c;"$'\n'
    connects+="#X connect $p 0 $((p + 2)) 0;"$'\n'"#X connect $p 1 $((p + 3)) 0;"$'\n'"#X connect 6 0 $((p + 2)) 0;"$'\n'
    n=$((n + 4))
    k=0
    for move in "$play 2" "$gain_at gain $gain $gain_ms" "$seek_at seek $seek_ms" "$stop_at stop $stop_ms"; do
      read -r at message <<< "$move"
      objects+="#X obj $x $((100 + 50 * k)) delay $at;"$'\n'"#X msg $x $((125 + 50 * k)) $message;"$'\n'
      connects+="#X connect 0 0 $n 0;"$'\n'"#X connect $n 0 $((n + 1)) 0;"$'\n'"#X connect $((n + 1)) 0 $p 0;"$'\n'
      n=$((n + 2))
      k=$((k + 1))
    done
    writes+=" write -wave -bytes 4 out$c.wav out$c \\,"
  done
  writes=${writes% \\,}
  # Without a restart the recordings start at once, and the restart's
  # messages go to nothing.
  local restart="\\; pd dsp 0" resume="\\; pd dsp 1" record_at=$on
  [ -n "$off" ] || { restart="" resume="" off=0 record_at=0; }
  cat > "$name.pd" <<PATCH
#N canvas 0 0 900 500 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; lst preload 2 mono16.wav $cue_ms 0 \\; pd dsp 1;
#X obj 10 70 cuedex~ lst;
#X obj 10 440 delay 450;
#X msg 10 470 $writes \\; pd quit;
#X obj 200 500 soundfiler;
#X obj 400 440 delay $record_at;
#X msg 400 470 $resume;
$objects#X obj 600 440 delay $off;
#X msg 600 470 $restart;
#X connect 0 0 1 0;
#X connect 0 0 3 0;
#X connect 3 0 4 0;
#X connect 4 0 5 0;
#X connect 0 0 $n 0;
#X connect $n 0 $((n + 1)) 0;
#X connect 0 0 6 0;
#X connect 6 0 7 0;
$connects
PATCH
}

make_patch start "" "" "${start_cases[@]}"
make_patch restart 20 40.1 "${restart_cases[@]}"

# run_patch NAME ORIGIN_MS CASES...: RUNS runs of NAME.pd, alike, the first
# one's recordings checked.
run_patch() {
  local name=$1 origin=$2; shift 2
  local first_out="" first_sum="" i c out status sum play gain_at seek_at stop_at
  for ((i = 1; i <= runs; i++)); do
    rm -f out*.wav
    out=$(timeout 120 env ${PD_PRELOAD:+LD_PRELOAD=$PD_PRELOAD} "$PD" -nogui -nosound -stderr -noprefs -batch \
            -path "$EXTERNALS" "$name.pd" 2>&1 | grep -v -e '^watchdog:' -e '^cue[a-z]*~ [0-9.]* (cuedex)$')
    status=${PIPESTATUS[0]}
    [ "$status" = 0 ] || fail "$name, run $i: pd ended with status $status: $out"
    echo "$out" | grep -q '^error' && fail "$name, run $i: errors printed: $out"
    for ((c = 0; c < $#; c++)); do
      [ "$(echo "$out" | grep -c "^P$c: done 2")" = 1 ] || fail "$name, run $i: player $c did not say done once: $out"
    done
    sum=$(cat out*.wav | md5sum) || fail "$name, run $i: nothing written"
    if [ "$i" = 1 ]; then
      first_out=$out first_sum=$sum
      echo "--- $name"
      echo "$out"
      for ((c = 0; c < $#; c++)); do
        read -r play gain_at seek_at stop_at <<< "${@:c+1:1}"
        echo "player $c: ${*:c+1:1}"
        "$SOUNDS" moments mono16.wav "out$c.wav" "$cue_ms" "$play" "$gain_at" "$gain" "$gain_ms" "$seek_at" \
          "$seek_ms" "$stop_at" "$stop_ms" "$origin" || fail "$name, player $c: a move is off its sample"
      done
    else
      [ "$out" = "$first_out" ] || fail "$name, run $i printed otherwise: $out"
      [ "$sum" = "$first_sum" ] || fail "$name, run $i wrote other samples"
    fi
  done
}

run_patch start 0 "${start_cases[@]}"
run_patch restart 40.1 "${restart_cases[@]}"
echo "PASS ($runs runs alike)"
