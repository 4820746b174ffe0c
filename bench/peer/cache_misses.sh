#!/usr/bin/env bash
# What a block's data costs the cache: runs the peer benchmark's cuehost
# players on lists of 16 (speed 1, and 0.9 with the default sinc) once at N
# streams for a second of audio under valgrind's cache simulation, with a
# last level the size and ways of this machine's second (as the system
# tells them; 512 KiB and 8 ways where it does not): what misses there
# comes from the shared cache or memory. Prints the data-read
# misses in all and per player block, then the source lines that miss most.
# The simulation is the same on every run, where the machine's own timings
# move by a fifth from one minute to the next.
#
#   bench/peer/cache_misses.sh [N [BUILD [LEVEL_BYTES]]]   # default 256 build-release, the second level
#
# Needs valgrind; a build with line tables (-g) names the lines.
set -euo pipefail
n=${1:-256}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${2:-$root/build-release}" && pwd)
# The second-level cache of this machine's first processor, as the system
# tells it (512 KiB, 8 ways where it does not).
l2=/sys/devices/system/cpu/cpu0/cache/index2
level=524288 ways=8
if [ -r "$l2/size" ] && [ "$(cat "$l2/level" 2>/dev/null)" = 2 ]; then
  size=$(cat "$l2/size")
  bytes=
  case $size in
    *K) bytes=$(( ${size%K} * 1024 )) ;;
    *M) bytes=$(( ${size%M} * 1048576 )) ;;
  esac
  # The ways only with the size they go with.
  if [ -n "$bytes" ] && [ -r "$l2/ways_of_associativity" ]; then
    level=$bytes ways=$(cat "$l2/ways_of_associativity")
  fi
fi
level=${3:-$level}
command -v valgrind >/dev/null || { echo "cache_misses: no valgrind (apt-get install valgrind)" >&2; exit 2; }

out=$("$here/peer_bench.py" --build "$build" --streams "$n" --seconds 1 --rounds 1 --variants ch16,ch16s --keep)
folder=$(echo "$out" | sed -n 's/^peer_bench: kept //p')
[ -d "$folder" ] || { echo "cache_misses: the benchmark kept no folder" >&2; exit 1; }
trap 'rm -rf "$folder"' EXIT
cd "$folder"

blocks=$(( n * 44100 / 64 ))
for v in ch16 ch16s; do
  script="${v}_$n.cuehost"
  echo
  echo "=== $v (N=$n, 1 s; ${level}-byte last level, $ways ways)"
  valgrind --tool=cachegrind --cache-sim=yes --D1=32768,8,64 --LL="$level,$ways,64" \
    --cachegrind-out-file="$v.cg" "$build/bin/cuehost" --strict --block 64 -p . "$script" >/dev/null 2>"$v.log"
  misses=$(sed -n 's/.*LLd misses: *\([0-9,]*\) *(\s*\([0-9,]*\) rd.*/\2/p' "$v.log" | tr -d ,)
  echo "  data-read misses: $misses, $(awk -v m="$misses" -v b="$blocks" 'BEGIN { printf "%.1f", m / b }') per player block"
  cg_annotate --auto=yes --show=DLmr --sort=DLmr "$v.cg" 2>/dev/null |
    grep -E '^ *[0-9][0-9,]{3,} ' | grep -v -e '=>' -e ' /' -e 'PROGRAM TOTALS' -e 'events annotated' |
    awk '{ k = $1; gsub(",", "", k); print k "\t" $0 }' | sort -rn | cut -f2- | head -12
done
