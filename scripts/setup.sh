#!/usr/bin/env bash
# Makes sure the Debian packages that building, testing, benchmarking and
# fuzzing need are installed (the SuperCollider server and language and
# NumPy serve bench/peer/peer_bench.py, the players beside their peers). As
# root it installs the missing ones; as anyone else it names the command to
# run and fails. Quick when nothing is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev sndfile-programs
  libsamplerate0-dev libsoxr-dev sox
  clang libclang-rt-14-dev
  jackd2 libjack-jackd2-dev
  puredata-core puredata-dev
  fuse3 python3-fuse
  python3 dpkg-dev zip unzip groff-base man-db deken
  supercollider-server supercollider-language python3-numpy
)

if ! command -v dpkg-query >/dev/null 2>&1; then
  # Not Debian: let CMake say what it cannot find.
  echo "setup: no dpkg-query here; make sure these (or their equivalents) are installed: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID != 0)); then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with:" >&2
  echo "sudo apt-get install -y ${missing[*]}"
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
