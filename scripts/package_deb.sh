#!/usr/bin/env bash
# Builds the project for release (build-package/, Release) and makes the
# Debian package of it with cpack: build-package/packages/cuedex_VERSION_ARCH.deb
# (cuehost in /usr/bin with its manual page, the plug-ins in
# /usr/lib/cuedex/plugins, the Pure Data folder in /usr/lib/pd/extra/cuedex).
# Install it with "sudo apt install ./build-package/packages/cuedex_*.deb".
# Prints the package's path.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
build=${CUEDEX_PACKAGE_BUILD:-$top/build-package}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCUEDEX_TESTS=OFF -DCUEDEX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/cuedex_*.deb
