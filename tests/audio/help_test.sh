#!/bin/bash
# Each small program answers --help (and -h) with its usage on standard
# output and exit status 0, and does nothing else: no folder named --help,
# no benchmark run. A missing or extra argument is a usage error (status 2).
#   help_test.sh WORK PROGRAM...
set -u
work=$1; shift
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail=0
for program in "$@"; do
    [ -n "$program" ] || continue
    name=$(basename "$program")
    for flag in --help -h; do
        out=$(timeout 10 "$program" $flag 2>err.txt)
        status=$?
        [ $status = 0 ] || { echo "FAIL: $name $flag: exit status $status"; fail=1; }
        [[ $out == "usage: $name"* ]] || { echo "FAIL: $name $flag printed: $out"; fail=1; }
        [ -s err.txt ] && { echo "FAIL: $name $flag wrote to standard error:"; cat err.txt; fail=1; }
        [ -e "./$flag" ] && { echo "FAIL: $name $flag made a file named $flag"; fail=1; }
    done
    timeout 10 "$program" one two >/dev/null 2>err.txt
    status=$?
    [ $status = 2 ] || { echo "FAIL: $name one two: exit status $status"; fail=1; }
    [ -e one ] && { echo "FAIL: $name one two made one"; fail=1; }
    echo "$name: ok"
done
exit $fail
