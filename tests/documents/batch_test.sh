#!/usr/bin/env bash
# The README's command prompt example, run by cmd as a batch file under wine, reports the status
# of the failed run: its lines after "C:\BBS> " run with zanth.exe in a folder whose node file
# has three records, where the toggle of node 3 succeeds and /OFF 2-4 is an invalid node (1).
#
# Usage: batch_test.sh ZANTH_EXE README WINE_PREFIX WINE_SESSION_COMMAND...
# (the command of cmake/wine_session.sh, which may begin with env and its settings)
set -euo pipefail

zanth_exe=$(realpath "$1")
readme=$2
prefix=$3
shift 3
session=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$zanth_exe" "$work/zanth.exe"
head -c 951 /dev/zero >"$work/nodes.dat"
{
  printf '@echo off\r\n'
  awk '/^```bat$/ { inside = 1; next } /^```/ { inside = 0 }
       inside && sub(/^C:\\BBS> /, "") { gsub(/C:\\Tools\\zanth\\zanth\.exe/, "zanth.exe"); print $0 "\r" }' \
    "$readme"
} >"$work/example.bat"
if ! grep -q 'zanth.exe /OFF' "$work/example.bat"; then
  echo "no command prompt example of /OFF in $readme"
  exit 1
fi

# cmd ends with the status of its last command, here the failed run's; the lines tell.
actual=$(cd "$work" && { "${session[@]}" run "$prefix" cmd /c example.bat 2>/dev/null || true; } |
  tr -d '\r')
expected=$'\nZANTH v1.10 / Ferrowind / 10/26/1997\n\nNode 3 Availible\nfailed with 1'
if [[ "$actual" != "$expected" ]]; then
  echo "the README's batch lines:"
  cat "$work/example.bat"
  echo "wrote:"
  echo "$actual"
  echo "instead of:"
  echo "$expected"
  exit 1
fi
echo "the README's batch lines report the failed run's status 1"
