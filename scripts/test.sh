#!/usr/bin/env bash
# The tests: builds everything in build/ and runs the whole suite with ctest.
# Further arguments go to ctest (for instance -R cues). Exits with ctest's
# status.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUEDEX_SANITIZE=
cmake --build "$build" -j"$(nproc)"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
exit "$status"
