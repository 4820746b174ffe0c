#!/usr/bin/env bash
# Runs one case of the document and lifetime tests: a file of steps carried
# out in order in one fresh work folder, so that several cuehost runs can
# share what the earlier ones wrote.
#
#   run_case.sh CUEHOST PLUGINS FIXTURES CASE WORK
#
# Each step begins with a line that starts with "== "; the lines up to the
# next step are its body. Lines before the first step are comments.
#
#   == copy FIXTURE NAME  copies the sound FIXTURE of the fixtures folder into
#                         the work folder as NAME: the rest of the line, kept
#                         as it is, so that NAME may hold blanks, quotes,
#                         backslashes or letters outside ASCII
#   == delete NAME        removes NAME from the work folder
#   == run                the body is a cuehost script, run in the work folder
#                         (so the work folder comes first in the search path,
#                         then the fixtures); it must end with exit status 0
#                         and print nothing on standard error, where the
#                         sanitizers report
#   == output             the body is exactly what the last run printed; every
#                         run must be followed by one
#   == file NAME          the body is exactly what the work folder's NAME holds
#   == same NAME1 NAME2   the work folder's NAME1 and NAME2 hold the same bytes
#                         (names without blanks; for binary files such as
#                         cue dumps)
#
# Blank lines at the end of a body are dropped, so that steps can be set
# apart; no body here needs to end in a blank line.
#
# As in the script tests, loads that run at once may end in any order, and
# so may the lines they print: an output body marks such a stretch with
# `-- any order` before it and `--` after it, and the lines between the two
# are compared as a set.
#
# The work folder is removed when the case passes and kept when it fails
# (unless RUN_CASE_DISCARD is set in the environment: for the driver's own
# tests, whose cases fail on purpose).

set -u

if [ $# -ne 5 ]; then
    echo "usage: run_case.sh CUEHOST PLUGINS FIXTURES CASE WORK" >&2
    exit 2
fi
cuehost=$1
plugins=$2
fixtures=$3
case_file=$4
work=$5
case_name=$(basename -- "$case_file")

if [ ! -r "$case_file" ]; then
    echo "run_case.sh: cannot read $case_file" >&2
    exit 2
fi
rm -rf -- "$work"
mkdir -p -- "$work" || exit 2

failures=0
fail() {
    printf '%s: %s\n' "$case_name" "$*" >&2
    failures=$((failures + 1))
}

# Names given to copy and delete stay inside the work folder.
plain_name() {
    case $1 in
        "" | */* | . | ..) return 1 ;;
    esac
    return 0
}

# Standard input with the lines of each "-- any order" stretch sorted.
settle() {
    local inside=0 line
    local -a stretch=()
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "$inside" = 1 ] && [ "$line" = "--" ]; then
            if [ ${#stretch[@]} -gt 0 ]; then printf '%s\n' "${stretch[@]}" | LC_ALL=C sort; fi
            printf -- '--\n'
            stretch=()
            inside=0
        elif [ "$inside" = 1 ]; then
            stretch+=("$line")
        else
            printf '%s\n' "$line"
            if [ "$line" = "-- any order" ]; then inside=1; fi
        fi
    done
    if [ ${#stretch[@]} -gt 0 ]; then printf '%s\n' "${stretch[@]}" | LC_ALL=C sort; fi
}

runs=0
awaiting_output=0

# A run that hangs is cut off rather than left to the test's own time limit,
# so that the steps after it still report.
limit=()
if command -v timeout >/dev/null 2>&1; then limit=(timeout 120); fi

# Writes the body (the array `body`) to a file: each line ended by a newline.
write_body() {
    : >"$1"
    if [ ${#body[@]} -gt 0 ]; then printf '%s\n' "${body[@]}" >"$1"; fi
}

do_step() {
    local header=$1
    local made want
    if [[ $header =~ ^==\ copy\ ([^ ]+)\ (.+)$ ]]; then
        local from=${BASH_REMATCH[1]} to=${BASH_REMATCH[2]}
        if ! plain_name "$to"; then
            fail "copy: $to is not a plain file name"
        elif ! cp -- "$fixtures/$from" "$work/$to"; then
            fail "copy: cannot copy $from to $to"
        fi
    elif [[ $header =~ ^==\ delete\ (.+)$ ]]; then
        local name=${BASH_REMATCH[1]}
        if ! plain_name "$name"; then
            fail "delete: $name is not a plain file name"
        elif [ ! -e "$work/$name" ]; then
            fail "delete: $name is not in the work folder"
        else
            rm -f -- "$work/$name"
        fi
    elif [ "$header" = "== run" ]; then
        if [ "$awaiting_output" = 1 ]; then fail "run $runs has no output step"; fi
        runs=$((runs + 1))
        write_body "$work/run$runs.cuehost"
        (cd -- "$work" && exec "${limit[@]}" "$cuehost" --plugins "$plugins" -p "$fixtures" "run$runs.cuehost") \
            >"$work/run$runs.out" 2>"$work/run$runs.err" </dev/null
        local rc=$?
        if [ "$rc" != 0 ]; then fail "run $runs: exit status $rc"; fi
        if [ -s "$work/run$runs.err" ]; then
            fail "run $runs printed on standard error:"
            cat -- "$work/run$runs.err" >&2
        fi
        awaiting_output=1
    elif [ "$header" = "== output" ]; then
        if [ "$runs" = 0 ] || [ "$awaiting_output" = 0 ]; then
            fail "an output step must follow a run"
            return
        fi
        awaiting_output=0
        want="$work/run$runs.expected"
        made="$work/run$runs.out"
        write_body "$want"
        if grep -qx -- '-- any order' "$want"; then
            if [ "$(settle <"$want")" != "$(settle <"$made")" ]; then
                fail "run $runs: the output differs (- expected, + printed; lines between '-- any order' and '--' may come in any order):"
                diff -u -- "$want" "$made" >&2
            fi
        elif ! cmp -s -- "$want" "$made"; then
            fail "run $runs: the output differs (- expected, + printed):"
            diff -u -- "$want" "$made" >&2
        fi
    elif [[ $header =~ ^==\ file\ (.+)$ ]]; then
        local name=${BASH_REMATCH[1]}
        want="$work/expected.$runs.$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_')"
        write_body "$want"
        if ! plain_name "$name" || [ ! -f "$work/$name" ]; then
            fail "file: $name was not written"
        elif ! cmp -s -- "$want" "$work/$name"; then
            fail "file: $name differs (- expected, + written):"
            diff -u -- "$want" "$work/$name" >&2
        fi
    elif [[ $header =~ ^==\ same\ ([^ ]+)\ ([^ ]+)$ ]]; then
        local one=${BASH_REMATCH[1]} two=${BASH_REMATCH[2]}
        if ! plain_name "$one" || [ ! -f "$work/$one" ]; then
            fail "same: $one was not written"
        elif ! plain_name "$two" || [ ! -f "$work/$two" ]; then
            fail "same: $two was not written"
        elif ! cmp -- "$work/$one" "$work/$two" >&2; then
            fail "same: $one and $two differ"
        fi
    else
        fail "cannot read the step: $header"
    fi
}

mapfile -t lines <"$case_file"
header=""
body=()
finish_step() {
    [ -n "$header" ] || return 0
    # Blank lines at the end only set steps apart.
    while [ ${#body[@]} -gt 0 ] && [ -z "${body[-1]}" ]; do unset 'body[-1]'; done
    do_step "$header"
}
for line in "${lines[@]}"; do
    if [[ $line == "== "* ]]; then
        finish_step
        header=$line
        body=()
    elif [ -n "$header" ]; then
        body+=("$line")
    fi
done
finish_step
if [ "$awaiting_output" = 1 ]; then fail "run $runs has no output step"; fi
if [ "$runs" = 0 ]; then fail "the case has no run step"; fi

if [ "$failures" -gt 0 ]; then
    if [ -n "${RUN_CASE_DISCARD:-}" ]; then
        rm -rf -- "$work"
    else
        echo "$case_name: $failures failure(s); the work folder is kept: $work" >&2
    fi
    exit 1
fi
rm -rf -- "$work"
exit 0
