#!/usr/bin/env bash
# The demo: builds cuehost, the plug-ins and the demo's sound generator in
# build/, writes the demo sounds into build/demo-sounds and runs
# examples/demo.cuehost over them in build/, where its playing part renders
# build/demo-play.wav (its path is printed at the end). Exits with cuehost's
# status, which is nonzero when the run printed an error line (--strict):
# the demo itself provokes none, so one means something is broken.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"
sounds="$build/demo-sounds"

"$top/scripts/setup.sh"
echo "demo: building cuehost, the plug-in and make_demo_sounds in $build" >&2
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUEDEX_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target cuehost cueplay_plugin make_demo_sounds >/dev/null
"$build/bin/make_demo_sounds" "$sounds" >/dev/null
echo "demo: sounds written to $sounds; running examples/demo.cuehost" >&2
echo >&2
status=0
(cd "$build" && "$build/bin/cuehost" --strict -p "$sounds" "$top/examples/demo.cuehost") || status=$?
if [ -f "$build/demo-play.wav" ]; then
    echo >&2
    echo "demo: the played cues are in $build/demo-play.wav" >&2
fi
exit "$status"
