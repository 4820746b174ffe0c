#!/bin/sh
# Builds the fuzz targets in a build folder of their own and runs each for
# SECONDS (default 60) from the committed corpus; fails on any crash.
#   fuzz/run.sh [SECONDS]
# CUEDEX_FUZZ_BUILD sets the build folder (default: build-fuzz/ in the checkout,
# so that two checkouts never share one).
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${CUEDEX_FUZZ_BUILD:-$source_dir/build-fuzz}

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCUEDEX_FUZZ=ON -DCUEDEX_TESTS=OFF -DCUEDEX_BENCH=OFF >/dev/null
cmake --build "$build" -j6 --target fuzz_sound_header fuzz_resource_fork

status=0
for pair in fuzz_sound_header:headers fuzz_resource_fork:forks; do
  target=${pair%%:*}
  corpus=${pair#*:}
  # New inputs go to a working folder; the committed corpus stays as it is.
  work="$build/corpus-$corpus"
  mkdir -p "$work" "$build/artifacts"
  echo "== $target, ${seconds}s"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$target-" "$work" "$here/corpus/$corpus"; then
    echo "== $target FAILED: see $build/artifacts/" >&2
    status=1
  fi
done
exit $status
