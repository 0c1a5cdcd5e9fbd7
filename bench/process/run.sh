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

runs=${RUNS:-400}
warmup=${WARMUP:-20}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_toggle

mkdir "$work/small" "$work/small-reference" "$work/large"
head -c 317 /dev/zero >"$work/small/nodes.dat"
head -c 317 /dev/zero >"$work/small-reference/nodes.dat"
# 32767 records: the largest node number in the largest file that still has a record count.
head -c $((32767 * 317)) /dev/zero >"$work/large/nodes.dat"

describe_run

process=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/small" "$ZANTH" 1 "$work/small-reference" "$tools/reference_toggle" 1)
size=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/large" "$ZANTH" 32767 "$work/small" "$ZANTH" 1)

zanth_line=$(grep '^A ' <<<"$process")
reference_line=$(grep '^B ' <<<"$process")
large_line=$(grep '^A ' <<<"$size")
process_ratio=$(value ratio_median <<<"$process")
size_ratio=$(value ratio_median <<<"$size")

line "zanth, node 1 of a 317-byte file:" "$zanth_line"
line "reference, the same work:" "$reference_line"
line "zanth, node 32767 of a 10 MB file:" "$large_line"
echo
printf 'median ratio zanth / reference:          %s  (goal <= 1.15: %s)\n' \
  "$process_ratio" "$(verdict "$process_ratio" 1.15)"
printf 'median ratio node 32767 (10 MB) / node 1: %s  (goal <= 1.05: %s)\n' \
  "$size_ratio" "$(verdict "$size_ratio" 1.05)"
