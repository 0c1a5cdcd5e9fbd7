#!/usr/bin/env bash
# zanth.exe run from a shell with its standard output closed (`>&-`), under wine: a listing fails
# with 57 and says why, a toggle keeps its status 0, makes its change and says that its report
# was lost; each line on standard error ends in CR LF.
#
# Usage: closed_output_test.sh ZANTH_EXE WINE_PREFIX WINE_SESSION_COMMAND...
# (the command of cmake/wine_session.sh, which may begin with env and its settings)
set -euo pipefail

zanth_exe=$(realpath "$1")
prefix=$2
shift 2
session=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$zanth_exe" "$work/zanth.exe"
head -c 634 /dev/zero >"$work/nodes.dat"
failures=0

# Runs zanth.exe with the arguments, standard output closed; sets status and errors (its one
# line, the LF of its CR LF taken off).
run_closed() {
  status=0
  (cd "$work" && "${session[@]}" run "$prefix" ./zanth.exe "$@" >&- 2>"$work/errors") || status=$?
  errors=$(<"$work/errors")
}

expect() {
  local what=$1 actual=$2 expected=$3
  if [[ "$actual" != "$expected" ]]; then
    echo "$what: $actual instead of $expected"
    failures=$((failures + 1))
  fi
}

# The line starts and ends so; between the two stands the system's reason, in wine's words.
expect_line() {
  local what=$1 start=$2 end=$3
  if [[ "$errors" != "$start"*"$end"$'\r' ]]; then
    echo "$what: standard error holds $(printf '%q' "$errors")"
    failures=$((failures + 1))
  fi
}

run_closed /LIST
expect "/LIST >&-: status" "$status" 57
expect_line "/LIST >&-" "zanth: standard output: cannot write the list: " " (error 57)"

run_closed 2
expect "2 >&-: status" "$status" 0
expect_line "2 >&-" "zanth: standard output: cannot write the report: " " (the change is made)"
expect "2 >&-: node 2's flag" "$(od -An -tx1 -j 317 -N 1 "$work/nodes.dat" | tr -d ' ')" 01

if ((failures > 0)); then
  exit 1
fi
echo "zanth.exe with standard output closed: the listing fails with 57, the toggle is made"
