#!/usr/bin/env bash
# Whole-process benchmark of zanth's node lists on the largest node file (32767 records, 10 MB):
# /LIST against the least a C program needs for the same output (reference_list.c), /OFF ALL
# and /ON ALL against /LIST, and the peak memory of each.
#
#   bench/process/actions.sh            builds the release binary and measures it
#   ZANTH=/path/to/zanth bench/process/actions.sh    measures that binary instead
#
# Settings: ROUNDS (rounds per group, default 150), REPETITIONS (groups, default 3), WARMUP
# (untimed rounds first, default 5), SEED (of the shuffled order; default from the clock),
# BENCH_DIR (where the node files go; default a fresh folder on /dev/shm, so that fdatasync
# costs next to nothing and the figures show the processes' own cost rather than the disk's).
#
# Each round runs the five commands once in a shuffled order (process_timer.c). Prints each
# command's median wall time, fastest run, peak memory and minor faults; the medians of the
# per-round ratios /LIST / reference (goal: at most 1.5), /OFF ALL / /LIST and /ON ALL / /LIST
# (goal: at most 2.0), each with the lowest and highest of its groups; the ratios of the median
# peak memory of /OFF ALL and /ON ALL to /LIST's (goal: at most 1.5); and the record-lock calls
# of one run of each change (with strace, when it is installed).
set -euo pipefail

rounds=150
warmup=5
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_list

mkdir "$work/list" "$work/reference" "$work/change" "$work/small"
# 32767 records: the largest file that still has a record count. Each command gets its own
# folder, so that the timer may shuffle them, except the two changes (below).
head -c $((32767 * 317)) /dev/zero >"$work/list/nodes.dat"
cp "$work/list/nodes.dat" "$work/reference/nodes.dat"
cp "$work/list/nodes.dat" "$work/change/nodes.dat"
head -c 317 /dev/zero >"$work/small/nodes.dat"

# The two outputs must be the same bytes, or the comparison means nothing.
if ! cmp -s <(cd "$work/list" && "$ZANTH" /LIST) <(cd "$work/reference" && "$reference" x); then
  echo "zanth /LIST and the reference write different bytes" >&2
  exit 2
fi
# The changes share one file and keep their order in every round: every record starts on, so
# each /OFF ALL finds all of them on after the /ON ALL before it, and the other way round, and
# every run of either writes all 32767 records.
(cd "$work/change" && "$ZANTH" "/ON ALL" >/dev/null)

describe_run

time_commands \
  list "$work/list" "$measured_zanth" /LIST \
  reference "$work/reference" "$reference" x \
  off "$work/change" "$measured_zanth" "/OFF ALL" \
  on "$work/change" "$measured_zanth" "/ON ALL" \
  small "$work/small" "$measured_zanth" /LIST \
  -- list reference off list on list

command_line "zanth /LIST, 32767 records:" list
command_line "reference, the same bytes:" reference
command_line "zanth /OFF ALL, 32767 records written:" off
command_line "zanth /ON ALL, 32767 records written:" on
command_line "zanth /LIST, one record:" small
echo
ratio_line "median ratio /LIST / reference:" list/reference 1.5
ratio_line "median ratio /OFF ALL / /LIST:" off/list 2.0
ratio_line "median ratio /ON ALL / /LIST:" on/list 2.0
peak_line "peak memory /OFF ALL / /LIST:" off/list 1.5
peak_line "peak memory /ON ALL / /LIST:" on/list 1.5
echo "seed $(sed -n 's/^seed=//p' <<<"$figures")"

echo
if command -v strace >/dev/null; then
  # Neighbouring records share one lock range: ALL takes one lock, every other node one each.
  scattered=$(seq -s, 1 2 99)
  for text in "/OFF ALL" "/ON ALL" "/OFF $scattered"; do
    trace=$work/trace
    (cd "$work/change" && strace -f -e trace=fcntl -o "$trace" "$ZANTH" "$text" >/dev/null)
    printf 'record-lock calls of one run of %-12s %s\n' "${text:0:12}:" \
      "$(grep -c F_OFD_SETLK "$trace")"
  done
else
  echo "record-lock calls: NOT MEASURED (strace is not installed)"
fi
