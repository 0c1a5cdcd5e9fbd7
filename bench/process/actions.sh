#!/usr/bin/env bash
# Whole-process benchmark of zanth's node lists on the largest node file (32767 records, 10 MB):
# /LIST against the least a C program needs for the same output (reference_list.c), /OFF ALL
# and /ON ALL against a C program that reads, changes and writes the same records with one
# fdatasync under the same lock (reference_change.c), both linked as zanth is; and the peak
# memory of each.
#
#   bench/process/actions.sh            builds the release binary and measures it
#   ZANTH=/path/to/zanth bench/process/actions.sh    measures that binary instead
#   BUILD=/path/to/build bench/process/actions.sh    builds the yardsticks (and zanth) there
#   BASELINE=/path/to/zanth bench/process/actions.sh    times zanth against that build as well
#
# Settings: ROUNDS (rounds per group, default 150), REPETITIONS (groups, default 3), WARMUP
# (untimed rounds first, default 5), SEED (of the shuffled order; default from the clock),
# BENCH_DIR (where the node files go; default a fresh folder on /dev/shm, so that fdatasync
# costs next to nothing and the figures show the processes' own cost rather than the disk's).
#
# Each round runs the seven commands (ten with a baseline) once in a shuffled order (process_timer.c). Prints each
# command's median wall time, fastest run, peak memory and minor faults; the medians of the
# per-round ratios /LIST / its yardstick (goal: at most 1.15), /OFF ALL and /ON ALL / theirs
# (goal: at most 1.20), /OFF ALL and /ON ALL / /LIST (goal: at most 2.0), each with the lowest
# and highest of its groups; the ratios of the median peak memory of /OFF ALL and /ON ALL to
# /LIST's (goal: at most 1.5); and the record-lock calls of one run of each change (with strace,
# when it is installed).
set -euo pipefail

rounds=150
warmup=5
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_list reference_change

mkdir "$work/list" "$work/list-reference" "$work/change" "$work/small" "$work/check"
# 32767 records: the largest file that still has a record count. Each program compared with
# another reads or writes the very same file as it, so that both meet the same pages: on two
# files the pages' placement alone moved a ratio from 1.02 to 1.60 between runs. The listings
# share one file under two names, which the timer may shuffle freely.
head -c $((32767 * 317)) /dev/zero >"$work/list/nodes.dat"
ln "$work/list/nodes.dat" "$work/list-reference/nodes.dat"
cp "$work/list/nodes.dat" "$work/change/nodes.dat"
head -c 317 /dev/zero >"$work/small/nodes.dat"

# The yardsticks must write the same bytes as zanth, to standard output and to the node file,
# or the comparison means nothing: each change is made on two copies of a file of random bytes.
if ! cmp -s <(cd "$work/list" && "$ZANTH" /LIST) <(cd "$work/list" && "$work/bin/reference_list" x)
then
  echo "zanth /LIST and its yardstick write different bytes" >&2
  exit 2
fi
mkdir "$work/check/zanth" "$work/check/reference"
head -c $((32767 * 317)) /dev/urandom >"$work/check/zanth/nodes.dat"
cp "$work/check/zanth/nodes.dat" "$work/check/reference/nodes.dat"
for text in "/ON ALL" "/OFF ALL"; do
  if ! cmp -s <(cd "$work/check/zanth" && "$ZANTH" "$text") \
    <(cd "$work/check/reference" && "$work/bin/reference_change" "$text") ||
    ! cmp -s "$work/check/zanth/nodes.dat" "$work/check/reference/nodes.dat"; then
    echo "zanth $text and its yardstick write different bytes" >&2
    exit 2
  fi
done
rm -r "$work/check"

# The changes share one file and keep their order in every round: every record starts on, so
# each /OFF ALL finds all of them on after the /ON ALL before it, and the other way round, and
# every run of either writes all 32767 records. Each program follows the other's write once and
# its own once in every round.
(cd "$work/change" && "$ZANTH" "/ON ALL" >/dev/null)

describe_run

compared=(--)
if [[ -n "$baseline" ]]; then
  mkdir "$work/list-baseline"
  ln "$work/list/nodes.dat" "$work/list-baseline/nodes.dat"
  compared=(
    baseline_list "$work/list-baseline" "$baseline" /LIST
    baseline_off "$work/change" "$baseline" "/OFF ALL"
    baseline_on "$work/change" "$baseline" "/ON ALL"
    -- list baseline_list off baseline_off on baseline_on)
fi
time_commands \
  list "$work/list" "$measured_zanth" /LIST \
  reference_list "$work/list-reference" "$work/bin/reference_list" x \
  off "$work/change" "$measured_zanth" "/OFF ALL" \
  on "$work/change" "$measured_zanth" "/ON ALL" \
  reference_off "$work/change" "$work/bin/reference_change" "/OFF ALL" \
  reference_on "$work/change" "$work/bin/reference_change" "/ON ALL" \
  small "$work/small" "$measured_zanth" /LIST \
  "${compared[@]}" list reference_list off reference_off on reference_on off list on list

command_line "zanth /LIST, 32767 records:" list
command_line "yardstick, the same bytes, the same file:" reference_list
command_line "zanth /OFF ALL, 32767 records written:" off
command_line "yardstick /OFF ALL, the same file:" reference_off
command_line "zanth /ON ALL, 32767 records written:" on
command_line "yardstick /ON ALL, the same file:" reference_on
command_line "zanth /LIST, one record:" small
echo
ratio_line "median ratio /LIST / yardstick:" list/reference_list 1.15
ratio_line "median ratio /OFF ALL / yardstick:" off/reference_off 1.20
ratio_line "median ratio /ON ALL / yardstick:" on/reference_on 1.20
ratio_line "median ratio /OFF ALL / /LIST:" off/list 2.0
ratio_line "median ratio /ON ALL / /LIST:" on/list 2.0
peak_line "peak memory /OFF ALL / /LIST:" off/list 1.5
peak_line "peak memory /ON ALL / /LIST:" on/list 1.5
if [[ -n "$baseline" ]]; then
  ratio_line "median ratio /LIST / baseline's:" list/baseline_list
  ratio_line "median ratio /OFF ALL / baseline's:" off/baseline_off
  ratio_line "median ratio /ON ALL / baseline's:" on/baseline_on
fi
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
