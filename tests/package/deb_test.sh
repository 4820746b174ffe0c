#!/usr/bin/env bash
# The Debian package on this machine: made from this build with cpack,
# installed with dpkg -i, used (cuehost --version, the manual page, a script
# that renders a cue from the installed plug-ins and sounds, a help patch in
# stock Pure Data with no -path), then removed with dpkg -r, after which the
# folders it touched hold exactly what they held before.
#
#   deb_test.sh run       the test (as root with dpkg; otherwise skipped)
#   deb_test.sh cleanup   removes the package if a run installed it and did
#                         not get to remove it (ctest runs it after the test,
#                         whatever became of it)
#
# A machine that has a cuedex package, or any of its folders, already is left
# alone: the test is skipped. Environment: BUILD, WORK, VERSION, MARKER (the
# file that says "this test installed the package"), CHECK (sound_check),
# USER_TEST (pd_user.py and its fixed arguments, as words).
set -uo pipefail
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# dpkg, waited for while another process (apt, another dpkg) holds its lock:
# that is the machine being busy, not the package failing.
dpkg_run() {
  local out status waited=0
  while :; do
    out=$(timeout 120 dpkg "$@" 2>&1)
    status=$?
    if ((status != 0)) && grep -q 'lock' <<<"$out" && ((waited < 300)); then
      sleep 2
      waited=$((waited + 2))
      continue
    fi
    [[ -n $out ]] && echo "$out"
    return "$status"
  done
}

remove_ours() {
  if [[ -f $MARKER ]]; then
    echo "removing the cuedex package this test installed"
    dpkg_run --purge cuedex >/dev/null || { echo "FAIL: dpkg --purge cuedex failed"; return 1; }
    rm -f "$MARKER"
  fi
  return 0
}

# One test at a time on this machine installs the package, or looks where it
# would be installed, whichever ctest runs it. (Read access is enough for
# flock, so a lock file made by another user serves too.)
take_lock() {
  local lock=/tmp/cuedex-test-installed.lock
  (umask 000 && : >>"$lock") 2>/dev/null
  exec 9<"$lock" && flock -w 900 9 || fail "cannot take $lock"
}

if [[ ${1:-} == cleanup ]]; then
  [[ -f $MARKER ]] || exit 0
  take_lock
  remove_ours || exit 1
  exit 0
fi

((EUID == 0)) || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v dpkg-query >/dev/null || skip "no dpkg here"
take_lock
status=$(dpkg-query -W -f='${Status}' cuedex 2>/dev/null || true)
[[ -z $status || $status == "unknown ok not-installed" ]] || skip "a cuedex package is on this machine ($status); the test would change it"
for p in /usr/bin/cuehost /usr/lib/cuedex /usr/lib/pd/extra/cuedex /usr/share/man/man1/cuehost.1.gz /usr/share/doc/cuedex; do
  [[ ! -e $p ]] || skip "$p exists already; the test would change it"
done

rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
arch=$(dpkg --print-architecture)
deb=$BUILD/packages/cuedex_${VERSION}_$arch.deb
rm -f "$deb"
(cd "$BUILD" && timeout 120 cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD/cpack.log"; fail "cpack failed"; }
[[ -f $deb ]] || fail "cpack made no $deb: $(ls "$BUILD/packages")"

# Every folder the package puts files into, with everything below it.
touched=(/usr/bin /usr/lib/cuedex /usr/lib/pd /usr/share/man/man1 /usr/share/doc)
snapshot() { find "${touched[@]}" -xdev 2>/dev/null | LC_ALL=C sort; }
snapshot > before.txt

trap 'remove_ours' EXIT
touch "$MARKER"
dpkg_run -i "$deb" || fail "dpkg -i failed"

for f in /usr/bin/cuehost /usr/lib/cuedex/plugins/cuedex~.so /usr/lib/cuedex/plugins/cueplay~.so \
  /usr/share/man/man1/cuehost.1.gz /usr/share/doc/cuedex/copyright \
  /usr/lib/pd/extra/cuedex/{cuedex~.pd_linux,cueplay~.pd_linux,libcuedex_pd.so,cuedex~-help.pd,cueplay~-help.pd,voice.aiff,drums.wav,first-cues.pd,README.txt,LICENSE.txt}; do
  dpkg -L cuedex | grep -qxF "$f" || fail "the package does not own $f"
  [[ -f $f ]] || fail "$f was not installed"
done

got=$(cd / && timeout 10 cuehost --version) || fail "cuehost --version failed"
[[ $got == "cuehost $VERSION" ]] || fail "cuehost --version printed '$got'"

# The manual page, as man finds it.
if command -v man >/dev/null; then
  page=$(MANPAGER=cat MANWIDTH=80 timeout 20 man cuehost 2>&1) || fail "man cuehost: $page"
  for section in OPTIONS "SCRIPT COMMANDS" "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$page" || fail "man cuehost has no $section"
  done
fi

# A script run from a folder of its own, with nothing but the installed
# program, plug-ins and sounds: cue 2 rendered exactly.
mkdir script && cat > script/play.cuehost <<'SCRIPT'
new cuedex~ show
show preload 2 voice.aiff 0 1500
sync
new cueplay~ show
record out.wav
@2 2
render 2
record off
SCRIPT
out=$(cd script && timeout 60 cuehost --strict -p /usr/lib/pd/extra/cuedex play.cuehost) || fail "the script failed: $out"
echo "$out"
"$CHECK" /usr/lib/pd/extra/cuedex/voice.aiff 0 66150 script/out.wav || fail "the script's render is not cue 2"

# A help patch in stock Pure Data, with no -path: it finds the externals in
# its own folder, where Debian's puredata installs libraries.
$USER_TEST --work "$WORK/help" /usr/lib/pd/extra/cuedex/cueplay~-help.pd || fail "the installed help patch"

dpkg_run -r cuedex || fail "dpkg -r failed"
rm -f "$MARKER"
status=$(dpkg-query -W -f='${Status}' cuedex 2>/dev/null || true)
[[ -z $status || $status == *not-installed* ]] || fail "after dpkg -r the package is '$status'"
snapshot > after.txt
diff -u before.txt after.txt || fail "dpkg -r left the machine changed"
ls /var/lib/dpkg/info/cuedex.* 2>/dev/null && fail "dpkg still keeps files of cuedex"
echo PASS
