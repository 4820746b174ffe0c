#!/bin/bash
# One slow disk stalls nobody else, in real time, in both hosts.
#
#   run_slow_disk.sh cuehost     (CUEHOST: the program)
#   run_slow_disk.sh pd          (PD: the program, EXTERNALS: build/pd)
#
# Two FUSE mirrors (slow_mirror.py) are two devices of their own: on one,
# every read past a file's first 256 KiB takes 5 s; on the other it never
# comes back. 8 players play a local file for 20 s of real time, 4 play
# files on the 5-s device and 1 a file on the device that never answers.
# The local players must report no underrun; each slow one must report
# underruns; then the slow ones are stopped (each says done), their lists
# close their files and are freed (Pure Data: the patch holding them is
# closed), and the host quits: each of these must return promptly.
#
# Exit 77 (a skip) with the reason where FUSE cannot mount here.
# Environment: WORK (a fresh folder), SOURCE (tests/slowdisk), PYTHON
# (a python3 with the fuse module), PD_PRELOAD (a sanitizer's runtime).
set -u
mode=$1
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: FUSE cannot mount here: $*"; exit 77; }

PYTHON=${PYTHON:-/usr/bin/python3}
[ -e /dev/fuse ] || skip "no /dev/fuse"
command -v fusermount >/dev/null || skip "no fusermount (Debian's fuse3)"
"$PYTHON" -c 'import fuse' 2>/dev/null || skip "no fuse module for $PYTHON (Debian's python3-fuse)"

daemons=()
unmount_all() {
  # The daemon killed first: that ends the reads still waiting for it, so
  # that a process kept in its exit by them can go.
  for pid in "${daemons[@]}"; do { kill -9 "$pid" && wait "$pid"; } 2>/dev/null; done
  daemons=()
  for m in "$WORK/slow" "$WORK/dead"; do fusermount -u -z "$m" 2>/dev/null; done
}
trap unmount_all EXIT

mkdir -p local slow-src dead-src slow dead
sndfile-generate-chirp -from 100 -to 1000 -amp 0.5 44100 24 local/long.wav >/dev/null || fail "no sound made"
for i in 1 2 3 4; do cp local/long.wav "slow-src/s$i.wav"; done
cp local/long.wav dead-src/d.wav
mount_mirror() {  # SOURCE MOUNTPOINT DELAY
  "$PYTHON" "$SOURCE/slow_mirror.py" "$1" "$2" --delay "$3" --head 262144 >"$2.log" 2>&1 &
  daemons+=($!)
  for _ in $(seq 100); do
    mountpoint -q "$2" && return 0
    sleep 0.05
  done
  skip "the mirror did not mount: $(cat "$2.log")"
}
mount_mirror slow-src slow 5
mount_mirror dead-src dead never
[ "$(stat -c %d slow/s1.wav)" != "$(stat -c %d local/long.wav)" ] || fail "the mirror is no device of its own"

now() { date +%s.%N; }
# Waits (up to a minute) for a line matching PATTERN in out.txt, or for the
# host to end.
wait_for() {
  for _ in $(seq 1200); do
    grep -q "$1" out.txt && return 0
    kill -0 $host 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
elapsed_ok() {  # SINCE LIMIT WHAT
  awk -v a="$1" -v b="$(now)" -v l="$2" 'BEGIN { exit !(b - a < l) }' || fail "$3 took more than $2 s"
}

# Lists: loc1..loc8 on the local disk, slow1..slow4, dead1.
lists=()
files=()
for i in 1 2 3 4 5 6 7 8; do lists+=("loc$i"); files+=("$WORK/local/long.wav"); done
for i in 1 2 3 4; do lists+=("slow$i"); files+=("$WORK/slow/s$i.wav"); done
lists+=("dead1"); files+=("$WORK/dead/d.wav")

case $mode in
cuehost)
  {
    for k in "${!lists[@]}"; do echo "new cuedex~ ${lists[$k]}"; done
    for k in "${!lists[@]}"; do echo "new cueplay~ ${lists[$k]}"; done
    for k in "${!lists[@]}"; do echo "${lists[$k]} open ${files[$k]}"; done
    echo "sync 10"
    echo "dsp on"
    for k in "${!lists[@]}"; do echo "@$((k + 14)) 1"; done
    echo "wait 20"
    echo "echo PLAYED"
    for k in 8 9 10 11 12; do echo "@$((k + 14)) stop"; done
    echo "wait 0.5"
    echo "dsp off"
    echo "echo STOPPED"
    for k in 8 9 10 11 12; do
      echo "${lists[$k]} fclose ${files[$k]}"
      echo "free @$((k + 14))"
      echo "free @$((k + 1))"
    done
    echo "echo FREED"
    echo "quit"
  } >slow.cuehost
  start=$(now)
  "$CUEHOST" --audio none slow.cuehost >out.txt 2>&1 &
  host=$!
  # The end of the script, and of the host's stop, in the output.
  wait_for '^FREED'
  grep -q '^STOPPED' out.txt || { cat out.txt; fail "the script did not get through its plays"; }
  stopped_at=$(now)
  wait_for 'left behind' 
  ;;
pd)
  # The slow and dead lists and players in a patch of their own, which the
  # main patch opens and closes.
  {
    echo "#N canvas 0 0 400 300 12;"
    for k in 8 9 10 11 12; do echo "#X obj 10 $((k * 20)) cuedex~ ${lists[$k]};"; done
    for k in 8 9 10 11 12; do echo "#X obj 200 $((k * 20)) cueplay~ ${lists[$k]};"; done
    for k in 8 9 10 11 12; do echo "#X obj 200 $((k * 20 + 300)) print P$((k + 1));"; done
    for k in 0 1 2 3 4; do echo "#X connect $((k + 5)) 2 $((k + 10)) 0;"; done
    for k in 0 1 2 3 4; do echo "#X obj 10 $((k * 20 + 500)) r play; #X connect $((k + 15)) 0 $((k + 5)) 0;"; done
    for k in 0 1 2 3 4; do echo "#X obj 10 $((k * 20 + 600)) r stop; #X msg 60 $((k * 20 + 600)) stop; #X connect $((k * 2 + 20)) 0 $((k * 2 + 21)) 0; #X connect $((k * 2 + 21)) 0 $((k + 5)) 0;"; done
  } >far.pd
  opens=""
  for k in "${!lists[@]}"; do opens="$opens \\; ${lists[$k]} open ${files[$k]}"; done
  {
    echo "#N canvas 0 0 400 300 12;"
    echo "#X obj 10 10 loadbang;"                                   # 0
    echo "#X msg 10 40 \\; pd open far.pd $WORK;"                 # 1
    for k in 0 1 2 3 4 5 6 7; do echo "#X obj 10 $((k * 20 + 60)) cuedex~ ${lists[$k]};"; done      # 2..9
    for k in 0 1 2 3 4 5 6 7; do echo "#X obj 200 $((k * 20 + 60)) cueplay~ ${lists[$k]};"; done    # 10..17
    for k in 0 1 2 3 4 5 6 7; do echo "#X obj 400 $((k * 20 + 60)) print P$((k + 1));"; done        # 18..25
    echo "#X obj 10 300 delay 300;"                                 # 26
    echo "#X msg 10 330 $opens;"                                    # 27
    echo "#X obj 10 360 delay 1000;"                                # 28
    echo "#X msg 10 390 \\; pd dsp 1 \\; play 1;"                 # 29
    echo "#X obj 10 420 delay 20000;"                               # 30
    echo "#X msg 10 450 PLAYED;"                                    # 31
    echo "#X obj 10 480 print;"                                     # 32
    echo "#X msg 10 510 \\; stop bang;"                            # 33
    echo "#X obj 10 540 delay 500;"                                 # 34
    echo "#X msg 10 570 \\; pd dsp 0 \\; slow1 fclose $WORK/slow/s1.wav \\; slow2 fclose $WORK/slow/s2.wav \\; slow3 fclose $WORK/slow/s3.wav \\; slow4 fclose $WORK/slow/s4.wav \\; dead1 fclose $WORK/dead/d.wav \\; pd-far.pd menuclose 1;"  # 35
    echo "#X msg 10 600 STOPPED;"                                   # 36
    echo "#X msg 10 630 FREED;"                                     # 37
    echo "#X msg 10 660 \\; pd quit;"                               # 38
    echo "#X obj 10 690 r play;"                                    # 39
    for k in 0 1 2 3 4 5 6 7; do echo "#X connect 39 0 $((k + 10)) 0;"; done
    for k in 0 1 2 3 4 5 6 7; do echo "#X connect $((k + 10)) 2 $((k + 18)) 0;"; done
    echo "#X connect 0 0 1 0;"
    echo "#X connect 0 0 26 0;"
    echo "#X connect 26 0 27 0;"
    echo "#X connect 26 0 28 0;"
    echo "#X connect 28 0 29 0;"
    echo "#X connect 28 0 30 0;"
    echo "#X connect 30 0 31 0;"
    echo "#X connect 31 0 32 0;"
    echo "#X connect 30 0 33 0;"
    echo "#X connect 30 0 34 0;"
    echo "#X connect 34 0 36 0;"
    echo "#X connect 36 0 32 0;"
    echo "#X connect 34 0 35 0;"
    echo "#X connect 34 0 37 0;"
    echo "#X connect 37 0 32 0;"
    echo "#X connect 34 0 38 0;"
  } >main.pd
  start=$(now)
  env ${PD_PRELOAD:+LD_PRELOAD=$PD_PRELOAD} "$PD" -nogui -nosound -stderr -noprefs -path "$EXTERNALS" main.pd >out.txt 2>&1 &
  host=$!
  wait_for 'FREED'
  grep -q 'STOPPED' out.txt || { cat out.txt; fail "the patch did not get through its plays"; }
  stopped_at=$(now)
  ;;
*)
  fail "no such mode $mode"
  ;;
esac

# Quitting may leave the process in its exit while a read of the dead
# device is inside the system (the kernel lets it go when the device
# answers, or here when its daemon is killed); what counts is that the host
# got through its stop: the stop's own line in cuehost, the patch closed
# and "; pd quit" reached in Pure Data.
sleep 1
elapsed_ok "$stopped_at" 4 "stopping, closing, freeing and quitting"
unmount_all
for _ in $(seq 200); do
  kill -0 $host 2>/dev/null || break
  sleep 0.05
done
kill -0 $host 2>/dev/null && { kill -9 $host; fail "the host did not end once the devices were gone"; }
wait $host
status=$?
grep -v '^watchdog:' out.txt | sed "s|$WORK|WORK|g" >got.txt
echo "--- output"
cat got.txt
echo "---"

# cuehost: "@N: underrun 1 FRAMES" of players @14..@26 (lists @1..@13);
# Pure Data: "PN: underrun 1 FRAMES".
player_of() {  # LINE -> the list number 1..13
  case $mode in
  cuehost) sed -n 's/^@\([0-9]*\): .*/\1/p' <<<"$1" | awk '{ print $1 - 13 }' ;;
  pd) sed -n 's/^P\([0-9]*\): .*/\1/p' <<<"$1" ;;
  esac
}
declare -A underruns done_said
while IFS= read -r line; do
  n=$(player_of "$line")
  [ -n "$n" ] || continue
  case $line in
  *": underrun 1 "*) underruns[$n]=1 ;;
  *": done 1"*) done_said[$n]=1 ;;
  esac
done <got.txt
for n in 1 2 3 4 5 6 7 8; do
  [ -z "${underruns[$n]:-}" ] || fail "local player $n underran"
done
for n in 9 10 11 12 13; do
  [ -n "${underruns[$n]:-}" ] || fail "slow player $n never said underrun"
  [ -n "${done_said[$n]:-}" ] || fail "slow player $n did not say done when stopped"
done
grep -q 'PLAYED' got.txt || fail "the plays did not run their 20 s"
# Errors: only what a device that does not answer makes the host say.
if grep '^error: \|^error:' got.txt | grep -v 'does not answer\|a read failed' | grep -q .; then
  fail "unexpected error lines"
fi
[ "$mode" = cuehost ] && [ "$status" -ne 0 ] && [ "$status" -ne 1 ] && fail "cuehost ended with $status"
echo "PASS: 8 local players without underrun, 5 slow ones said so and stopped; the end took $(awk -v a="$stopped_at" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
exit 0
