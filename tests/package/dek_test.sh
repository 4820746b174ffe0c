#!/usr/bin/env bash
# The Pure Data package as a user gets it: made from this build by
# packaging/make_dek.sh, named as Pure Data's package manager names it,
# unpacked into an empty folder that stands for the user's externals folder,
# then used by stock Pure Data with only that folder on its path (-nostdpath
# -path): both help patches open without an error and play what they show.
# Then the same folder as the user's own externals folder of a fresh home
# (~/.local/lib/pd/extra, where Pure Data 0.53 looks on Linux), and the
# first-run example, copied into a folder of the user's own, finds the
# externals and its sounds through its [declare -path cuedex] (Pure Data
# resolves a relative declared path in the patch's folder and in its
# standard folders, not in the -path ones).
#
# Environment: BUILD (the build folder), SOURCE (the checkout), WORK (a fresh
# folder), VERSION, USER_TEST (pd_user.py and its fixed arguments, as words).
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
# Pure Data's standard folders, searched below, are where the Debian
# package's test installs the externals: never at the same time.
# (Read access is enough for flock, so a lock file made by another user
# serves too.)
lock=/tmp/cuedex-test-installed.lock
(umask 000 && : >>"$lock") 2>/dev/null
exec 9<"$lock" && flock -w 900 9 || fail "cannot take $lock"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK"

case $(uname -m) in x86_64) cpu=amd64 ;; aarch64) cpu=arm64 ;; *) cpu=$(uname -m) ;; esac
name="cuedex-v$VERSION-(Linux-$cpu-32)-externals.dek"
"$SOURCE/packaging/make_dek.sh" "$BUILD" "$WORK/out" "$VERSION"
[[ -f out/$name ]] || fail "no out/$name: $(ls out)"
(cd out && sha256sum -c "$name.sha256") || fail "the checksum does not match"
grep -qP '^cuedex~\t' "out/$name.txt" && grep -qP '^cueplay~\t' "out/$name.txt" || fail "the objects file lacks a class"

# One folder, cuedex/, holding exactly what a user needs.
listing=$(unzip -Z1 "out/$name" | LC_ALL=C sort | tr '\n' ' ')
want="cuedex/LICENSE.txt cuedex/README.txt cuedex/cuedex~-help.pd cuedex/cuedex~.pd_linux cuedex/cueplay~-help.pd cuedex/cueplay~.pd_linux cuedex/drums.wav cuedex/first-cues.pd cuedex/libcuedex_pd.so cuedex/voice.aiff "
[[ $listing == "$want" ]] || fail "the archive holds: $listing"

mkdir externals mine
(cd externals && unzip -q "../out/$name")
for f in externals/cuedex/*.pd_linux; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == '$ORIGIN' ]] || fail "$f finds its library through '$runpath'"
done
grep -q "BSD 3-Clause" externals/cuedex/LICENSE.txt || fail "no licence"

ext=$WORK/externals
for help in cuedex~-help.pd cueplay~-help.pd; do
  $USER_TEST --work "$WORK/run-$help" --nostdpath --path "$ext" --declare cuedex "$ext/cuedex/$help" ||
    fail "$help in the unpacked package"
done
mkdir -p home/.local/lib/pd
cp -r "$ext" home/.local/lib/pd/extra
cp "$ext/cuedex/first-cues.pd" mine/
HOME=$WORK/home $USER_TEST --work "$WORK/run-example" --sounds "$ext/cuedex" "$WORK/mine/first-cues.pd" ||
  fail "the example in a folder of the user's own"
echo PASS
