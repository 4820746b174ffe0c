#!/usr/bin/env bash
# Builds the project for release (build-package/, Release) and makes the Pure
# Data package of it: build-package/packages/cuedex-vVERSION-(Linux-ARCH-32)-externals.dek
# (with its .sha256 and .dek.txt), which Pure Data's package manager
# installs (Help > Find externals, then "Install DEK file..."), or which a
# user unzips into the externals folder. Prints the archive's path.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
build=${CUEDEX_PACKAGE_BUILD:-$top/build-package}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCUEDEX_TESTS=OFF -DCUEDEX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
"$top/packaging/make_dek.sh" "$build" "$build/packages" "$version"
