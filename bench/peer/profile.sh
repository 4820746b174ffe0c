#!/usr/bin/env bash
# Where a stream's time goes: runs the peer benchmark's cuehost and Pure Data
# players (lists of 16 and one list) once at N streams, keeps its folder, and
# for each run prints the system calls (reads, futex, writes, madvise), the
# context switches and page faults that perf counts, then the hottest
# symbols per thread and the hottest instructions of perform_voice.
#
#   bench/peer/profile.sh [N [SECONDS [BUILD]]]      # default 512 20 build-release
#
# Needs perf (Debian's linux-perf) and the right to use it (root, or
# kernel.perf_event_paranoid <= 1 and access to the tracepoints).
set -euo pipefail
n=${1:-512}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${3:-$root/build-release}" && pwd)
command -v perf >/dev/null || { echo "profile: no perf (apt-get install linux-perf)" >&2; exit 2; }

out=$("$here/peer_bench.py" --build "$build" --streams "$n" --seconds "$seconds" --rounds 1 \
        --variants ch16,chN,pd16,pdN --keep)
echo "$out" | sed -n '/^Speed 1:/,/^$/p'
folder=$(echo "$out" | sed -n 's/^peer_bench: kept //p')
[ -d "$folder" ] || { echo "profile: the benchmark kept no folder" >&2; exit 1; }
trap 'rm -rf "$folder"' EXIT
cd "$folder"

events=task-clock,context-switches,page-faults
for s in futex pread64 read write madvise; do
  events+=,syscalls:sys_enter_$s
done

run() {  # NAME COMMAND...
  local name=$1; shift
  echo
  echo "=== $name (N=$n, $seconds s)"
  perf stat -x, -e "$events" -- "$@" 2>&1 >/dev/null | awk -F, -v st="$n" -v s="$seconds" '
    $3 ~ /task-clock/ { printf "  cpu %.0f ms = %.1f us per stream per second\n", $1, $1 * 1000 / (st * s); next }
    $3 != "" { printf "  %-32s %10d  (%.2f per stream per second)\n", $3, $1, $1 / (st * s) }'
  perf record -q -F 1999 -e cpu-clock -o "$name.data" -- "$@" >/dev/null 2>&1
  echo "  hottest symbols (share of the process, by thread):"
  perf report -i "$name.data" --sort pid,sym --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -16 | sed 's/^/  /'
  echo "  hottest instructions of perform_voice (share of the routine):"
  perf annotate -i "$name.data" --stdio -s player::perform_voice 2>/dev/null |
    grep -E '^ +[0-9]+\.[0-9]+ +:' | sort -rn | head -5 | sed 's/^/  /'
}

for v in ch16 chN; do
  run "$v" "$build/bin/cuehost" --strict --block 64 -p . "${v}_$n.cuehost"
done
for v in pd16 pdN; do
  run "$v" pd -nogui -nosound -batch -noprefs -stderr -path "$build/pd" -open "${v}_$n.pd"
done
