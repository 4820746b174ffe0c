#!/usr/bin/env bash
# make_dek.sh BUILD_DIR OUT_DIR VERSION
#
# Makes the Pure Data package of the externals built in BUILD_DIR, from the
# Pure Data folder as it installs (cmake --install, stripped, with the run
# paths of an installed tree):
# OUT_DIR/cuedex-vVERSION-(Linux-ARCH-32)-externals.dek, a zip
# holding one folder cuedex/ with both classes, the library they share
# (found beside them through their run path, $ORIGIN), the help patches,
# the sounds they play, the first-run example, a README and the licence;
# beside it the archive's .sha256 and the .dek.txt list of its objects, as
# Pure Data's package manager expects them.
#
# Debian's deken would make this archive with "deken package", but Debian
# ships only its bootstrap: its first run installs the program and its
# language (hy) from the Python package index, which a machine without that
# network cannot reach. So the archive is made here, named and laid out as
# deken names and lays out one: "-v" and the version, the architecture list
# in parentheses (Linux, the CPU as Debian names it, 32-bit floats), and
# "-externals.dek".
set -euo pipefail
if (($# != 3)); then
  echo "usage: make_dek.sh BUILD_DIR OUT_DIR VERSION" >&2
  exit 2
fi
build=$1 out=$2 version=$3
stage=$(mktemp -d "${TMPDIR:-/tmp}/cuedex-dek.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/root" --strip >/dev/null
pd_folder=$(dirname "$(find "$stage/root" -name 'cuedex~.pd_linux' -print -quit)")
[[ $pd_folder != . ]] || { echo "make_dek.sh: $build installs no Pure Data folder (is Pure Data's m_pd.h there?)" >&2; exit 1; }

files=(cuedex~.pd_linux cueplay~.pd_linux libcuedex_pd.so
  cuedex~-help.pd cueplay~-help.pd voice.aiff drums.wav first-cues.pd README.txt LICENSE.txt)
for f in "${files[@]}"; do
  [[ -f $pd_folder/$f ]] || { echo "make_dek.sh: the installed folder has no $f" >&2; exit 1; }
done
# The externals must find their library beside them, wherever the user puts
# the folder: their run path is $ORIGIN and nothing else.
for f in cuedex~.pd_linux cueplay~.pd_linux; do
  runpath=$(readelf -d "$pd_folder/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == '$ORIGIN' ]] || { echo "make_dek.sh: $f has run path '$runpath', not \$ORIGIN" >&2; exit 1; }
done

case $(uname -m) in
  x86_64) cpu=amd64 ;;
  i?86) cpu=i386 ;;
  aarch64) cpu=arm64 ;;
  armv7*) cpu=armv7 ;;
  *) cpu=$(uname -m) ;;
esac
name="cuedex-v$version-(Linux-$cpu-32)-externals.dek"

mkdir -p "$out"
out=$(cd "$out" && pwd)
mkdir "$stage/cuedex"
for f in "${files[@]}"; do cp "$pd_folder/$f" "$stage/cuedex/"; done
rm -f "$out/$name"
# Fixed times and order, so that the same build gives the same archive.
touch -d '2026-01-01 00:00:00 UTC' "$stage/cuedex" "$stage/cuedex/"*
(cd "$stage" && find cuedex -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$out/$name" -@)
(cd "$out" && sha256sum "$name" > "$name.sha256")
# The objects file: one class a line, a tab, what it does.
printf 'cuedex~\ta list of numbered cues of sound files, preloaded for instant starts\ncueplay~\tplays the cues of a cuedex~ list, streaming them from disk\n' > "$out/$name.txt"
echo "$out/$name"
