#!/usr/bin/env bash
# A Linux zanth and zanth.exe under wine on one node file: each holds its record lock while the
# other tries, and the one that tries waits about a second and gives up with error 70, the file
# untouched; then both toggle the same node at once, many times, and no toggle is lost.
#
#   .ci/wine_lock_check.sh LINUX_ZANTH WINDOWS_ZANTH WINE_PREFIX
#
# A run holds its lock from before the read until the close; strace stretches the sync inside
# that window (fdatasync on Linux, the fsync of wine's FlushFileBuffers) to three seconds, so
# the other run meets the lock for certain. wine's LockFileEx and Linux's open-file-description
# locks see each other: the wineserver takes a POSIX lock on the same bytes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_zanth=$(realpath "$1")
windows_zanth=$(realpath "$2")
wine_prefix=$(realpath -m "$3")
session="$root/cmake/wine_session.sh"

work=$(mktemp -d)
trap '"$session" stop "$wine_prefix"; rm -rf "$work"' EXIT
cd "$work"

# As a command substitution gives them: the last line feed dropped.
banner=$'\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n'
refused="$banner"$'\r\nPermission denied in module ZANTH    at address 15A3:019E\r'
# zanth.exe's lock names no process; wine's is a POSIX lock that the wineserver holds, and the
# Linux zanth names that holder.
locked_by_another="zanth: nodes.dat: node 3 is held by another process (waited 1 s); try again later (error 70)"
locked_by_process="^zanth: nodes\.dat: node 3 is held by process ([0-9]+) \(waited 1 s\); try again later \(error 70\)$"
record=317
hold_microseconds=3000000

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

run_windows() {
  "$session" run "$wine_prefix" "$windows_zanth" "$@"
}

milliseconds() {
  echo $(($(date +%s%N) / 1000000))
}

# Waits until /proc/locks shows a lock of `kind` (OFDLCK or POSIX) on node 3's bytes.
wait_for_lock() {
  local kind=$1 inode
  inode=$(stat -c %i nodes.dat)
  local first=$((2 * record)) last=$((3 * record - 1))
  for _ in $(seq 100); do
    if grep -Eq "^[0-9]+: $kind +ADVISORY +WRITE +-?[0-9]+ [0-9a-f:]+:$inode $first $last\$" \
      /proc/locks; then
      return 0
    fi
    sleep 0.05
  done
  fail "no $kind lock on node 3 of nodes.dat appeared"
}

# `expected` as the reference: the node file toggled `count` times by the Linux zanth alone.
toggled_copy() {
  local count=$1
  rm -rf reference && mkdir reference && cp original reference/nodes.dat
  for _ in $(seq "$count"); do
    (cd reference && "$linux_zanth" 3 >/dev/null)
  done
  cp reference/nodes.dat expected
}

# Checks that a refused run took about a second and said so, on standard output and error.
check_refused() {
  local who=$1 status=$2 output=$3 elapsed=$4
  [[ $status -eq 70 ]] || fail "$who: exit status $status instead of 70"
  [[ $output == "$refused" ]] || fail "$who: output $(printf %q "$output")"
  local line
  line=$(<errors)
  if [[ $who == "Linux zanth" ]]; then
    [[ $line =~ $locked_by_process ]] || fail "$who: standard error $(printf %q "$line")"
    [[ $(cat "/proc/${BASH_REMATCH[1]}/comm" 2>/dev/null) == wineserver* ]] ||
      fail "$who: the lock's holder ${BASH_REMATCH[1]} is not the wineserver"
  else
    # zanth.exe ends its line on standard error in CR LF, as its standard output's lines.
    [[ $line == "$locked_by_another"$'\r' ]] || fail "$who: standard error $(printf %q "$line")"
  fi
  ((elapsed >= 1000 && elapsed < 3000)) || fail "$who: gave up after $elapsed ms"
  echo "$who waited $elapsed ms for the other's lock, then reported error 70"
}

"$session" start "$wine_prefix"
head -c $((5 * record)) /dev/urandom >original
printf '\0' | dd of=original bs=1 seek=$((2 * record)) conv=notrunc status=none
cp original nodes.dat

# The Linux zanth holds node 3; zanth.exe tries.
strace -f -qq -o /dev/null -e trace=fdatasync -e "inject=fdatasync:delay_enter=$hold_microseconds" \
  "$linux_zanth" 3 >linux.out &
holder=$!
wait_for_lock OFDLCK
started=$(milliseconds)
status=0
output=$(run_windows 3 2>errors) || status=$?
check_refused "zanth.exe" "$status" "$output" $(($(milliseconds) - started))
wait "$holder" || fail "the Linux zanth holding the lock failed"
[[ $(<linux.out) == "${banner}Node 3 Availible"$'\r' ]] || fail "Linux zanth: $(<linux.out)"
toggled_copy 1
cmp nodes.dat expected || fail "the file is not the Linux zanth's one toggle"

# zanth.exe holds node 3; the Linux zanth tries.
strace -f -qq -o /dev/null -e trace=fsync -e "inject=fsync:delay_enter=$hold_microseconds" \
  "$session" run "$wine_prefix" "$windows_zanth" 3 >windows.out &
holder=$!
wait_for_lock POSIX
started=$(milliseconds)
status=0
output=$("$linux_zanth" 3 2>errors) || status=$?
check_refused "Linux zanth" "$status" "$output" $(($(milliseconds) - started))
wait "$holder" || fail "zanth.exe holding the lock failed"
[[ $(<windows.out) == "${banner}Node 3 UnAvalible"$'\r' ]] || fail "zanth.exe: $(<windows.out)"
toggled_copy 2
cmp nodes.dat expected || fail "the file is not the two toggles"

# Both at once, ten times each: every run toggles, so twenty toggles leave node 3 as two do.
pids=()
for _ in $(seq 10); do
  "$linux_zanth" 3 >/dev/null &
  pids+=($!)
  run_windows 3 >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a toggle run side by side with the others failed"
done
cmp nodes.dat expected || fail "a toggle was lost among the twenty"
echo "twenty toggles side by side, ten from each side: none lost"
