#!/usr/bin/env bash
# Whole-process benchmark of zanth: the real binary toggling a node, against the least a C
# program needs for the same work (reference_toggle.c), run after one another run by run.
#
#   bench/process/run.sh            builds the release binary and measures it
#   ZANTH=/path/to/zanth bench/process/run.sh    measures that binary instead
#
# Settings: RUNS (timed pairs, default 400), WARMUP (default 20), BENCH_DIR (where the node
# files go; default a fresh folder on /dev/shm, so that fdatasync costs next to nothing and the
# figures show the processes' own cost rather than the disk's).
#
# Prints the medians, the median ratio zanth / reference (goal: at most 1.15), the ratio of node
# 32767 in a 10 MB file to node 1 in a 317-byte file (goal: at most 1.05) and peak memory (the
# median of the runs' peak resident sizes, and the largest).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${RUNS:-400}
warmup=${WARMUP:-20}

if [[ -z "${ZANTH:-}" ]]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target zanth >/dev/null)
  ZANTH=$root/build/release/zanth
fi
ZANTH=$(realpath "$ZANTH")

tools=$root/build/process-bench
mkdir -p "$tools"
cc -O2 -Wall -Wextra -o "$tools/reference_toggle" "$here/reference_toggle.c"
cc -O2 -Wall -Wextra -o "$tools/process_timer" "$here/process_timer.c"

if [[ -n "${BENCH_DIR:-}" ]]; then
  mkdir -p "$BENCH_DIR"
  work=$(mktemp -d "$BENCH_DIR/zanth-bench.XXXXXX")
elif [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d /dev/shm/zanth-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
mkdir "$work/small" "$work/small-reference" "$work/large"
head -c 317 /dev/zero >"$work/small/nodes.dat"
head -c 317 /dev/zero >"$work/small-reference/nodes.dat"
# 32767 records: the largest node number in the largest file that still has a record count.
head -c $((32767 * 317)) /dev/zero >"$work/large/nodes.dat"

echo "zanth:      $ZANTH"
echo "reference:  $tools/reference_toggle"
echo "node files: $work ($(stat -f -c %T "$work"))"
echo "runs:       $runs timed pairs after $warmup warm-up pairs"
echo

value() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }
verdict() {
  [[ -n "$1" ]] || { echo "NOT MEASURED"; return; }
  awk -v value="$1" -v goal="$2" 'BEGIN { print (value <= goal ? "goal met" : "GOAL MISSED") }'
}

process=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/small" "$ZANTH" 1 "$work/small-reference" "$tools/reference_toggle" 1)
size=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/large" "$ZANTH" 32767 "$work/small" "$ZANTH" 1)

zanth_line=$(grep '^A ' <<<"$process")
reference_line=$(grep '^B ' <<<"$process")
large_line=$(grep '^A ' <<<"$size")
process_ratio=$(value ratio_median <<<"$process")
size_ratio=$(value ratio_median <<<"$size")

printf 'zanth, node 1 of a 317-byte file:        median %7s us  min %7s us  peak %5s KiB (max %5s)\n' \
  "$(value median_us <<<"$zanth_line")" "$(value min_us <<<"$zanth_line")" \
  "$(value peak_kib <<<"$zanth_line")" "$(value peak_max_kib <<<"$zanth_line")"
printf 'reference, the same work:                median %7s us  min %7s us  peak %5s KiB (max %5s)\n' \
  "$(value median_us <<<"$reference_line")" "$(value min_us <<<"$reference_line")" \
  "$(value peak_kib <<<"$reference_line")" "$(value peak_max_kib <<<"$reference_line")"
printf 'zanth, node 32767 of a 10 MB file:       median %7s us  min %7s us  peak %5s KiB (max %5s)\n' \
  "$(value median_us <<<"$large_line")" "$(value min_us <<<"$large_line")" \
  "$(value peak_kib <<<"$large_line")" "$(value peak_max_kib <<<"$large_line")"
echo
printf 'median ratio zanth / reference:          %s  (goal <= 1.15: %s)\n' \
  "$process_ratio" "$(verdict "$process_ratio" 1.15)"
printf 'median ratio node 32767 (10 MB) / node 1: %s  (goal <= 1.05: %s)\n' \
  "$size_ratio" "$(verdict "$size_ratio" 1.05)"
