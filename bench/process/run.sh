#!/usr/bin/env bash
# Whole-process benchmark of zanth: the real binary toggling a node, against the least a C
# program needs for the same calls (reference_toggle.c, linked as zanth is), both on one shared
# file, and the toggle of the last node of the largest file against the toggle of a one-record
# file.
#
#   bench/process/run.sh            builds the release binary and measures it
#   ZANTH=/path/to/zanth bench/process/run.sh    measures that binary instead
#   BUILD=/path/to/build bench/process/run.sh    builds the yardstick (and zanth) there
#   BASELINE=/path/to/zanth bench/process/run.sh    times zanth against that build as well
#
# Settings: ROUNDS (rounds per group, default 400), REPETITIONS (groups, default 3), WARMUP
# (untimed rounds first, default 20), SEED (of the shuffled order; default from the clock),
# BENCH_DIR (where the node files go; default a fresh folder on /dev/shm, so that fdatasync
# costs next to nothing and the figures show the processes' own cost rather than the disk's).
#
# Each round runs the three commands (four with a baseline) once in a shuffled order (process_timer.c). Prints each
# command's median wall time, fastest run, peak memory and minor faults, then the median of
# the per-round ratios zanth / yardstick (goal: at most 1.05) and node 32767 of a 10 MB file /
# node 1 of a 317-byte file (goal: at most 1.05), and zanth / baseline (for comparison), each with
# the lowest and highest of its groups.
set -euo pipefail

rounds=400
warmup=20
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_toggle

mkdir "$work/small" "$work/small-reference" "$work/small-baseline" "$work/large"
head -c 317 /dev/zero >"$work/small/nodes.dat"
# One file under two names (three with a baseline), so that each toggles the same record in the
# same page while the timer may shuffle them: on two files the pages' placement alone moved a
# ratio by up to 1.6 times.
ln "$work/small/nodes.dat" "$work/small-reference/nodes.dat"
ln "$work/small/nodes.dat" "$work/small-baseline/nodes.dat"
# 32767 records: the largest node number in the largest file that still has a record count.
head -c $((32767 * 317)) /dev/zero >"$work/large/nodes.dat"

describe_run

compared=()
if [[ -n "$baseline" ]]; then
  compared=(baseline "$work/small-baseline" "$baseline" 1 -- zanth baseline)
else
  compared=(--)
fi
time_commands \
  zanth "$work/small" "$measured_zanth" 1 \
  reference "$work/small-reference" "$work/bin/reference_toggle" 1 \
  large "$work/large" "$measured_zanth" 32767 \
  "${compared[@]}" zanth reference large zanth

command_line "zanth, node 1 of a 317-byte file:" zanth
command_line "yardstick, the same calls, the same file:" reference
command_line "zanth, node 32767 of a 10 MB file:" large
[[ -z "$baseline" ]] || command_line "baseline, node 1, the same file:" baseline
echo
ratio_line "median ratio zanth / yardstick:" zanth/reference 1.05
ratio_line "median ratio node 32767 (10 MB) / node 1:" large/zanth 1.05
[[ -z "$baseline" ]] || ratio_line "median ratio zanth / baseline:" zanth/baseline
echo "seed $(sed -n 's/^seed=//p' <<<"$figures")"
