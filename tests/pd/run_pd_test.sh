#!/bin/bash
# Runs stock Pure Data headless on the adapter's test patches.
#
#   run_pd_test.sh render  MODE FILE START_MS END_MS FIRST END CHANNELS [PLAYER [LENGTH]]
#       preloads cue 2 of FILE through the list's receive name, plays it
#       with PLAYER (tap: cuetap~, the default; play: cueplay~) into arrays
#       of LENGTH samples (2048), writes them with soundfiler and compares
#       them with libsndfile's decode of frames [FIRST, END). MODE is batch
#       (-batch) or realtime (no -batch: Pure Data's real-time scheduler).
#   run_pd_test.sh patch   NAME
#       runs tests/pd/NAME.pd and compares what it prints with NAME.expected;
#       wav16.wav, aiff16.aiff and a named pipe pipe.wav are beside it,
#       sounds/nested.wav below it, and far.aiff in a folder of the search
#       path.
#   run_pd_test.sh help FILE
#       opens the help patch FILE in the externals' folder: nothing may be
#       printed.
#   run_pd_test.sh relocated
#       the binaries copied into a folder lib/ beside a patch that makes
#       [lib/cuedex~ moved]: they work there.
#   run_pd_test.sh exports BINARY SETUP
#       BINARY exports SETUP and nothing else.
#   run_pd_test.sh embed
#       saves a patch with embedded cues, opens it again (the cues must come
#       back), then opens it with stock Pure Data without the externals
#       (no error may be printed).
#
# Environment: PD (the program), EXTERNALS (build/pd), TAPS (the folder of
# cuetap~), SOUNDS (pd_sounds), FIXTURES (its sounds), WORK (a fresh folder),
# SOURCE (tests/pd), PD_PRELOAD (a sanitizer's runtime, or nothing), VERSION
# (the project's version).
set -u
mode=$1; shift
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1

# What Pure Data prints, less the lines of its real-time watchdog and the
# line each of our classes prints when it is loaded ("cuedex~ 0.1.0
# (cuedex)", with this build's version: any other version line stays).
# In a sanitizer build PD_PRELOAD is the sanitizer's runtime, loaded into
# Pure Data (only), ahead of our externals.
run_pd() {
  timeout 60 env ${PD_PRELOAD:+LD_PRELOAD=$PD_PRELOAD} "$PD" -nogui -nosound -stderr -noprefs "$@" 2>&1 |
    grep -v -e '^watchdog:' -e "^cue[a-z]*~ ${VERSION//./\\.} (cuedex)\$"
  return "${PIPESTATUS[0]}"
}

fail() { echo "FAIL: $*"; exit 1; }

case $mode in
render)
  how=$1 file=$2 start=$3 end=$4 first=$5 last=$6 channels=$7 player=${8:-tap} length=${9:-2048}
  batch=-batch
  [ "$how" = realtime ] && batch=
  if [ "$player" = tap ]; then
    play_object="cuetap~ lst 2 $channels" play_message=start
  else
    play_object="cueplay~ lst $channels" play_message=2
  fi
  outs="" writes="" tables="" connects=""
  # Objects 0..12 are fixed; then the print of the list, the print of the
  # player and the table and tabwrite~ of each channel.
  for ((c = 0; c < channels; c++)); do
    w=$((16 + 2 * c))
    tables+="#X obj 500 $((10 + 30 * c)) table out$c $length;"$'\n'
    tables+="#X obj $((200 + 120 * c)) 200 tabwrite~ out$c;"$'\n'
    connects+="#X connect 4 0 $w 0;"$'\n'"#X connect 6 $c $w 0;"$'\n'
    writes+=" write -wave -bytes 4 $WORK/out$c.wav out$c \\,"
    outs+=" $WORK/out$c.wav"
  done
  writes=${writes% \\,}
  [ "$player" = tap ] || connects+="#X connect 6 $channels 14 0;"$'\n'
  cat > render.pd <<PATCH
#N canvas 0 0 800 500 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; lst preload 2 $file $start $end \; pd dsp 1;
#X obj 10 80 cuedex~ lst;
#X obj 10 110 route preload preload_error;
#X obj 10 140 t b b;
#X msg 100 170 $play_message;
#X obj 100 200 $play_object;
#X obj 10 250 delay $(( length * 1000 / 44100 + 100 ));
#X obj 10 280 t b b b;
#X msg 200 310 $writes;
#X obj 200 340 soundfiler;
#X msg 100 310 report;
#X msg 10 310 \; pd quit;
#X obj 300 110 print LIST;
#X obj 300 230 print PLAY;
$tables#X connect 0 0 1 0;
#X connect 2 0 3 0;
#X connect 3 0 4 0;
#X connect 3 1 13 0;
#X connect 3 2 13 0;
#X connect 4 1 5 0;
#X connect 5 0 6 0;
#X connect 4 0 7 0;
#X connect 7 0 8 0;
#X connect 8 2 9 0;
#X connect 9 0 10 0;
#X connect 8 1 11 0;
#X connect 8 0 12 0;
$connects
PATCH
  [ "$player" = tap ] && echo "#X connect 11 0 6 0;" >> render.pd
  cp "$FIXTURES/$file" . 2>/dev/null
  [ -f "$FIXTURES/._$file" ] && cp "$FIXTURES/._$file" .
  out=$(run_pd $batch -path "$EXTERNALS" -path "$TAPS" render.pd) || fail "pd ended with an error: $out"
  echo "$out"
  echo "$out" | grep -q '^error' && fail "errors printed"
  echo "$out" | grep -q "^LIST: preload_error" && fail "the preload failed"
  if [ "$player" = tap ]; then
    if [ -z "$batch" ]; then
      echo "$out" | grep -qx 'cuetap~: waited no' || fail "the tap waited in real time"
    else
      echo "$out" | grep -qx 'cuetap~: waited yes' || fail "the tap never waited in batch mode"
    fi
  elif [ -n "$batch" ]; then
    # In batch mode the player waits for every read: it never runs dry.
    echo "$out" | grep -q '^PLAY: underrun' && fail "the player ran dry in batch mode"
  fi
  # In real time the player's play comes with the preload's reply, at a
  # logical time somewhere inside a block: the play lands on that sample
  # while the tabwrite~ began at the block's edge, so the sound may begin
  # up to a block (less one frame) into the recording; exact from there.
  late=()
  [ -z "$batch" ] && [ "$player" != tap ] && late=(--late 63)
  "$SOUNDS" compare "${late[@]}" "$FIXTURES/$file" "$first" "$last" "$length" $outs || fail "the render differs"
  ;;
patch)
  name=$1
  cp "$SOURCE/$name.pd" . || exit 1
  cp "$FIXTURES"/wav16.wav "$FIXTURES"/aiff16.aiff . || exit 1
  # A folder below the patch's, and one that only the search path names.
  mkdir -p sounds elsewhere && cp wav16.wav sounds/nested.wav && cp aiff16.aiff elsewhere/far.aiff
  # A named pipe that no one writes to: opening it would wait for ever.
  mkfifo pipe.wav
  out=$(run_pd -batch -path "$EXTERNALS" -path "$TAPS" -path "$WORK/elsewhere" "$name.pd") ||
    fail "pd ended with an error: $out"
  echo "$out" | sed "s|$WORK|WORK|g" > got.txt
  diff -u "$SOURCE/$name.expected" got.txt || fail "output differs"
  ;;
embed)
  cp "$SOURCE/lists.pd" . && cp "$FIXTURES"/wav16.wav "$FIXTURES"/aiff16.aiff . || exit 1
  cp wav16.wav @odd.wav && cp aiff16.aiff "my file.aiff"
  # lists.pd holds the list alone; a driver patch fills it, turns embed on
  # and has Pure Data save it.
  cat > save.pd <<PATCH
#N canvas 0 0 400 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; pd open lists.pd $WORK;
#X obj 10 70 delay 50;
#X msg 10 100 \\; lst embed 1 \\; lst preload 2 wav16.wav 10 50 \\; lst preload 3 aiff16.aiff 12.345678 0 1 1.1 \\; lst preload 5 @odd.wav 0 20 0 0.5 \\; lst preload 6 my\\ file.aiff 1 2;
#X obj 10 130 delay 50;
#X msg 10 160 \\; lst print \\; pd-lists.pd menusave \\; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
#X connect 2 0 4 0;
#X connect 4 0 5 0;
PATCH
  out=$(run_pd -batch -path "$EXTERNALS" save.pd) || fail "saving: pd ended with an error: $out"
  echo "$out"
  echo "--- saved:"; cat lists.pd
  grep -q '@preload' lists.pd || fail "no cues in the saved patch"
  grep -q '@=12.3456783' lists.pd || fail "a start time lost digits"
  grep -q '@@odd.wav' lists.pd || fail "a name beginning with @ was not kept"
  cp lists.pd saved_copy.pd
  cat > reopen.pd <<PATCH
#N canvas 0 0 400 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; pd open lists.pd $WORK;
#X obj 10 70 delay 50;
#X msg 10 100 \\; lst print \\; lst cuedump \\; pd-lists.pd menusave \\; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
PATCH
  out=$(run_pd -batch -path "$EXTERNALS" reopen.pd) || fail "reopening: pd ended with an error: $out"
  echo "--- reopened:"; echo "$out"
  # The reports come as the reads end, and a cue with a back buffer reads
  # twice, so their order is not fixed: they are compared as a set, the
  # listing after them line by line.
  by_set() { { grep '^OUT: preload' "$1" | sort; grep -v '^OUT: preload' "$1"; } > "$2"; }
  echo "$out" | grep -v '^saved to:' > got_raw.txt
  by_set got_raw.txt got.txt
  by_set "$SOURCE/embed_reopen.expected" want.txt
  diff -u want.txt got.txt || fail "the cues did not come back"
  # Saved again, each cue line is its own again: the values came back exact
  # (the list's order is reversed, as every reload reverses it).
  echo "--- saved again:"; cat lists.pd
  grep -qF 'cuedex~ lst @preload 2 wav16.wav 10 50 0 1 @preload 3 aiff16.aiff @=12.3456783 0 1 1.1 @preload 5 @@odd.wav 0 20 0 0.5 @preload 6 my\ file.aiff 1 2 0 1 @embed 1;' lists.pd ||
    fail "the cues saved again are not the cues saved"
  # Stock Pure Data without the externals: the box cannot be made, and
  # nothing is reported as an error.
  out=$(run_pd -batch -open saved_copy.pd -send "pd quit") || fail "without externals: pd ended with an error: $out"
  echo "--- without the externals:"; echo "$out"
  echo "$out" | grep -qi 'error' && fail "stock Pure Data reported an error"
  ;;
help)
  # A help patch opens beside the binaries, as Pure Data opens it, without
  # an error.
  out=$(cd "$EXTERNALS" && run_pd -batch -path "$EXTERNALS" -open "$1" -send "pd quit") || fail "pd ended with an error: $out"
  echo "$out"
  [ -z "$out" ] || fail "opening $1 printed something"
  ;;
relocated)
  # The binaries copied together into a folder of the patch, and the class
  # typed with that folder: the externals find their library beside them.
  mkdir -p lib && cp "$EXTERNALS"/*.pd_linux "$EXTERNALS"/libcuedex_pd.so lib/ && cp "$FIXTURES"/wav16.wav . || exit 1
  cat > moved.pd <<'PATCH'
#N canvas 0 0 400 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; moved preload 2 wav16.wav 0 10;
#X obj 10 70 lib/cuedex~ moved;
#X obj 10 100 print OUT;
#X obj 200 10 delay 10;
#X msg 200 40 \; moved print \; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 4 0;
#X connect 2 0 3 0;
#X connect 4 0 5 0;
PATCH
  out=$(run_pd -batch moved.pd) || fail "pd ended with an error: $out"
  echo "$out"
  [ "$out" = $'OUT: preload 2 wav16.wav 0 10 0 1\ncuedex~ moved cues:\n  2 wav16.wav start 0.00 end 10.00' ] ||
    fail "the moved externals did not work"
  ;;
exports)
  # An external exports its setup routine and nothing else, so that the
  # plug-in's main and its other routines never meet another binary's.
  got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
  [ "$got" = "$2 " ] || fail "$1 exports: $got"
  ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
echo PASS
