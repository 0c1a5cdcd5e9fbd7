#!/usr/bin/env bash
# Whole-process benchmark of zanth's node lists on the largest node file (32767 records, 10 MB):
# /LIST against the least a C program needs for the same output (reference_list.c), and
# /OFF ALL and /ON ALL against /LIST, run after one another run by run.
#
#   bench/process/actions.sh            builds the release binary and measures it
#   ZANTH=/path/to/zanth bench/process/actions.sh    measures that binary instead
#
# Settings: RUNS (timed pairs, default 200), WARMUP (default 10), BENCH_DIR (where the node
# files go; default a fresh folder on /dev/shm, so that fdatasync costs next to nothing and the
# figures show the processes' own cost rather than the disk's).
#
# Prints the medians, the median ratio /LIST / reference (goal: at most 1.5), the ratios of the
# /OFF ALL and /ON ALL medians to the /LIST median (goal: at most 3), peak memory (the median of
# the runs' peak resident sizes, and the largest) of /LIST on the 10 MB file and on a one-record
# file, and the record-lock calls of one run of each change (with strace, when it is installed).
set -euo pipefail

runs=${RUNS:-200}
warmup=${WARMUP:-10}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_list

mkdir "$work/list" "$work/change" "$work/small"
# 32767 records: the largest file that still has a record count. A list only reads, so the
# tool and the reference share one file; the changes get their own.
head -c $((32767 * 317)) /dev/zero >"$work/list/nodes.dat"
head -c $((32767 * 317)) /dev/zero >"$work/change/nodes.dat"
head -c 317 /dev/zero >"$work/small/nodes.dat"

# The two outputs must be the same bytes, or the comparison means nothing.
if ! cmp -s <(cd "$work/list" && "$ZANTH" /LIST) <(cd "$work/list" && "$tools/reference_list" x); then
  echo "zanth /LIST and the reference write different bytes" >&2
  exit 2
fi

describe_run

listing=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/list" "$ZANTH" /LIST "$work/list" "$tools/reference_list" x)
# Each /OFF ALL finds every record on after the /ON ALL before it, and the other way round, so
# every run of either writes all 32767 records.
changes=$("$tools/process_timer" "$runs" "$warmup" \
  "$work/change" "$ZANTH" "/OFF ALL" "$work/change" "$ZANTH" "/ON ALL")
memory=$("$tools/process_timer" "$((runs / 4 + 1))" 2 \
  "$work/list" "$ZANTH" /LIST "$work/small" "$ZANTH" /LIST)

list_line=$(grep '^A ' <<<"$listing")
reference_line=$(grep '^B ' <<<"$listing")
off_line=$(grep '^A ' <<<"$changes")
on_line=$(grep '^B ' <<<"$changes")
list_median=$(value median_us <<<"$list_line")
list_ratio=$(value ratio_median <<<"$listing")
off_ratio=$(ratio "$(value median_us <<<"$off_line")" "$list_median")
on_ratio=$(ratio "$(value median_us <<<"$on_line")" "$list_median")

line "zanth /LIST, 32767 records:" "$list_line"
line "reference, the same bytes:" "$reference_line"
line "zanth /OFF ALL, 32767 records written:" "$off_line"
line "zanth /ON ALL, 32767 records written:" "$on_line"
line "zanth /LIST, 10 MB file (memory):" "$(grep '^A ' <<<"$memory")"
line "zanth /LIST, one record (memory):" "$(grep '^B ' <<<"$memory")"
echo
printf 'median ratio /LIST / reference:           %s  (goal <= 1.5: %s)\n' \
  "$list_ratio" "$(verdict "$list_ratio" 1.5)"
printf 'ratio of medians /OFF ALL / /LIST:        %s  (goal <= 3: %s)\n' \
  "$off_ratio" "$(verdict "$off_ratio" 3)"
printf 'ratio of medians /ON ALL / /LIST:         %s  (goal <= 3: %s)\n' \
  "$on_ratio" "$(verdict "$on_ratio" 3)"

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
