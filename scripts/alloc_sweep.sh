#!/bin/sh
# The full allocation-failure sweep: builds cuehost_sweep in a build folder of
# its own and runs tests/sweep/sweep.cuehost once for every allocation number
# of its fault-free run, failing that allocation (see tests/sweep/).
#   scripts/alloc_sweep.sh [address|thread|plain] [--outside FILE,...]
# The first word picks the sanitizer (default address, which also checks
# that no run leaks); the rest goes to tests/sweep/alloc_sweep.py.
# CUEDEX_SWEEP_BUILD sets the build folder (default build-sweep-KIND/ in the
# checkout); CUEDEX_SWEEP_JOBS the runs at a time (default 4).
set -eu
kind=${1:-address}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${CUEDEX_SWEEP_BUILD:-$source_dir/build-sweep-$kind}
sanitize=$kind
[ "$kind" = plain ] && sanitize=

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUEDEX_SANITIZE="$sanitize" \
  -DCUEDEX_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target cuehost_sweep cuedex_plugin cueplay_plugin script_fixtures
"$build/bin/script_fixtures" "$build/tests/scripts/fixtures"

# Leaks are the sweep's to find; each run's own report is what it judges.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
exec python3 "$source_dir/tests/sweep/alloc_sweep.py" \
  --cuehost "$build/bin/cuehost_sweep" --plugins "$build/plugins" \
  --fixtures "$build/tests/scripts/fixtures" --script "$source_dir/tests/sweep/sweep.cuehost" \
  --source "$source_dir" --work "$build/sweep-work" --jobs "${CUEDEX_SWEEP_JOBS:-4}" "$@"
