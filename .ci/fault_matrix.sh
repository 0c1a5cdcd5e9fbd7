#!/usr/bin/env bash
# The fault matrix: the real zanth binary toggling a node under libfiu's POSIX preload, on a
# whole file and on a partial last record, with each fault point failed
#   - always, and at random with fixed seeds;
#   - at its n-th call only, and from its n-th call on, for every call a run makes (the way
#     SQLite's I/O-error tests count through the calls);
#   - after short transfers: every pread or pwrite cut short and the n-th one refused;
# and, through strace, the calls libfiu does not reach: the lock refused as on a file system
# without locks, the reservation of disk space refused, the commit's sync refused once, a stale
# handle at the open, the count and the lock, and a SIGKILL at each system call of the toggle
# path.
# After every run: the process was not killed and did not hang, the node file is byte for byte
# what it was or carries the complete new record, and the exit status matches what was printed
# (0 with the report line, N with the report of run-time error N). A run that exits non-zero has
# left the node file byte for byte as it was, unless its report names the put-back, which was
# made to fail too. Standard error holds one line per report, with its number, and otherwise
# only the warning of a toggle without a lock. A failed console write loses output and nothing
# else, so there the toggle must have succeeded. After a kill, only the node file is judged.
#
# Usage: .ci/fault_matrix.sh [ZANTH_BINARY]     (default: build/release/zanth-shared-libc, the
# upstream build's objects linked against the shared C library, which the preload needs)
# Settings: FAULT_SEEDS (default "1 2 3 4 5 6 7 8"), FAULT_PROBABILITY (default 0.5).
# Needs fiu-run (Debian package fiu-utils), strace, perl and a C compiler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
zanth=$(realpath "${1:-$root/build/release/zanth-shared-libc}")
seeds=${FAULT_SEEDS:-1 2 3 4 5 6 7 8}
probability=${FAULT_PROBABILITY:-0.5}

command -v fiu-run >/dev/null || { echo "fault matrix: fiu-run not found (apt-get install fiu-utils)" >&2; exit 2; }
command -v strace >/dev/null || { echo "fault matrix: strace not found (apt-get install strace)" >&2; exit 2; }
[[ -x "$zanth" ]] || { echo "fault matrix: no binary at $zanth" >&2; exit 2; }
# The preload reaches only calls into a shared C library.
if ! readelf -d "$zanth" | grep -q 'NEEDED.*libc\.so'; then
  echo "fault matrix: $zanth does not link the C library dynamically" \
    "(a static build has zanth-shared-libc beside it)" >&2
  exit 2
fi
# A check that cannot fail proves nothing: make sure an injected fault really arrives.
if fiu-run -x -f "" -c "enable name=posix/io/oc/open" cat /etc/hostname >/dev/null 2>&1; then
  echo "fault matrix: libfiu's preload does not inject faults on this machine" >&2
  exit 2
fi

# The fault points of the POSIX preload that the tool's run reaches.
points=(
  posix/io/oc/open
  posix/io/oc/close
  posix/io/rw/pread
  posix/io/rw/pread/reduce
  posix/io/rw/pwrite
  posix/io/rw/pwrite/reduce
  posix/io/sync/fdatasync
  posix/io/rw/ftruncate
  posix/io/rw/write
  posix/io/rw/write/reduce
  libc/mm/malloc
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each run gets what `fiu-run -x` sets up (its run-time preload with the POSIX preload, the
# commands in FIU_ENABLE, no control fifo), with fixed_seed.so in front so that a row fails the
# same way every time, and fault_nth.so for the rows that count through the calls. Setting it
# here rather than through fiu-run keeps the wrappers (timeout, env) out of reach of the faults.
fiu_library=$(dirname "$(readlink -f "$(command -v fiu-run)")")/../lib/fiu
[[ -f "$fiu_library/fiu_posix_preload.so" ]] || fiu_library=/usr/lib/fiu
cc -O2 -shared -fPIC -o "$work/fixed_seed.so" "$here/fixed_seed.c" -ldl
cc -O2 -shared -fPIC -o "$work/fault_nth.so" "$here/fault_nth.c" -ldl
preload="$work/fixed_seed.so $work/fault_nth.so $fiu_library/fiu_run_preload.so"
preload+=" $fiu_library/fiu_posix_preload.so"

# Two node files, both toggled at node 3: five whole records whose node 3 is unavailable (0x00),
# and two whole records plus 159 bytes of a third whose flag is 0xAD, so that the write extends
# the file to 951 bytes. The bytes follow a pattern, so a byte out of place shows.
perl -e 'my @b = map { ($_ * 37 + 11) % 256 } 0 .. 1584; $b[634] = 0; print pack("C*", @b)' \
  >"$work/whole.dat"
perl -e 'print pack("C*", map { ($_ * 37 + 11) % 256 } 0 .. 792)' >"$work/partial.dat"

# The expected file after the toggle of node 3, computed here rather than by the tool.
expect_toggle() {
  perl -e '
    local $/; open(my $in, "<:raw", $ARGV[0]) or die; my $file = <$in>;
    my $offset = 2 * 317;
    $file .= "\0" x ($offset + 317 - length $file) if length $file < $offset + 317;
    my $flag = substr($file, $offset, 1) eq "\0" ? "\x01" : "\x00";
    my $record = substr($file, $offset, 317);
    substr($record, 0, 1) = $flag;
    substr($record, 225, 1) = $flag;
    substr($record, $_, 1) = "\0" for 116, 153, 190, 226;
    substr($record, 221, 4) = "\0" x 4;
    substr($record, 263, 4) = "\0" x 4;
    substr($record, 267, 4) = "\xFF" x 4;
    substr($file, $offset, 317) = $record;
    print $file;' "$1"
}
expect_toggle "$work/whole.dat" >"$work/whole.expected"
expect_toggle "$work/partial.dat" >"$work/partial.expected"
declare -A report_line=([whole]="Node 3 Availible" [partial]="Node 3 UnAvalible")

rows=0
failed_rows=0
failures=()

# A run folder whose node file is a fresh copy of FIXTURE.
fresh_run_folder() {
  rm -rf "$work/run"
  mkdir "$work/run"
  cp "$work/$1.dat" "$work/run/nodes.dat"
}

# Runs the binary on a fresh copy of FIXTURE with the preloads and the given environment
# (FIU_ENABLE, FIU_PRNG_SEED, FAULT_*); leaves its exit status in $status.
run_zanth() {
  local fixture=$1
  shift
  fresh_run_folder "$fixture"
  status=0
  (cd "$work/run" && timeout -s KILL 30 env FIU_CTRL_FIFO="" FIU_PRNG_SEED=1 FIU_ENABLE="" \
     LD_PRELOAD="$preload" "$@" "$zanth" 3 >"$work/stdout" 2>"$work/stderr" </dev/null) \
    2>"$work/shell-messages" || status=$?
}

# run_row NAME FIXTURE OUTPUT_MAY_BE_LOST ENVIRONMENT...: one run, judged.
run_row() {
  local name=$1 fixture=$2 output_may_be_lost=$3
  shift 3
  run_zanth "$fixture" "$@"
  rows=$((rows + 1))
  local problems=""
  if ((status >= 128)); then
    problems="killed by signal $((status - 128))"
    ((status != 137)) || problems+=" (or hung and timed out)"
  elif ((status == 125)) && grep -q fault_nth "$work/stderr"; then
    problems="the fault could not be armed: $(cat "$work/stderr")"
  else
    problems=$(perl "$here/fault_check.pl" "$status" "$work/stdout" "$work/$fixture.dat" \
      "$work/$fixture.expected" "$work/run/nodes.dat" "${report_line[$fixture]}" \
      "$output_may_be_lost" "$work/stderr") || true
  fi
  judged "$name" "$fixture" "$problems"
}

# judged NAME FIXTURE PROBLEMS: counts and prints the row.
judged() {
  local name=$1 fixture=$2 problems=$3
  if [[ -n "$problems" ]]; then
    failed_rows=$((failed_rows + 1))
    failures+=("$(printf '%-56s %-8s exit %3s: %s' "$name" "$fixture" "$status" "${problems//$'\n'/; }")")
    printf 'FAIL %-56s %-8s exit %3s\n' "$name" "$fixture" "$status"
  else
    printf 'ok   %-56s %-8s exit %3s\n' "$name" "$fixture" "$status"
  fi
}

# How many times POINT is reached in a run without faults under the given environment.
count_calls() {
  local fixture=$1 point=$2
  shift 2
  rm -f "$work/count"
  run_zanth "$fixture" FAULT_POINT="$point" FAULT_CALL=0 FAULT_COUNT_FILE="$work/count" "$@"
  if [[ -s "$work/count" ]]; then cat "$work/count"; else echo 0; fi
}

lost_output() { [[ "$1" == posix/io/rw/write ]] && echo 1 || echo 0; }

# Runs the binary on a fresh copy of FIXTURE under strace with the given options; leaves its
# exit status in $status. strace ends as its tracee ended, a kill included.
run_traced() {
  local fixture=$1
  shift
  fresh_run_folder "$fixture"
  status=0
  (cd "$work/run" && timeout -s KILL 30 strace -f -qq "$@" "$zanth" 3 >"$work/stdout" \
     2>"$work/stderr" </dev/null) 2>"$work/shell-messages" || status=$?
}

# traced_row NAME FIXTURE STRACE_OPTIONS...: one run under strace, judged as the others; when
# `expected_status` is set, the run must also end with that exit status.
expected_status=
traced_row() {
  local name=$1 fixture=$2
  shift 2
  run_traced "$fixture" -o /dev/null "$@"
  rows=$((rows + 1))
  local problems
  if ((status >= 128)); then
    problems="killed by signal $((status - 128))"
  else
    problems=$(perl "$here/fault_check.pl" "$status" "$work/stdout" "$work/$fixture.dat" \
      "$work/$fixture.expected" "$work/run/nodes.dat" "${report_line[$fixture]}" 0 \
      "$work/stderr") || true
  fi
  if [[ -n "$expected_status" && "$status" != "$expected_status" ]]; then
    problems="${problems:+$problems; }exit $status, not $expected_status"
  fi
  judged "$name" "$fixture" "$problems"
}

# killed_row NAME FIXTURE SYSTEM_CALL N: the run killed on entering its N-th SYSTEM_CALL; the
# node file must be as it was or carry the complete new record.
killed_row() {
  local name=$1 fixture=$2 system_call=$3 call=$4
  run_traced "$fixture" -o /dev/null -e trace="$system_call" \
    -e inject="$system_call:signal=SIGKILL:when=$call"
  rows=$((rows + 1))
  local problems
  if ((status != 137)); then
    problems="not killed (exit $status)"
  else
    problems=$(perl "$here/fault_check.pl" "$status" "$work/stdout" "$work/$fixture.dat" \
      "$work/$fixture.expected" "$work/run/nodes.dat" "${report_line[$fixture]}" 0 \
      "$work/stderr" killed) || true
  fi
  judged "$name" "$fixture" "$problems"
}

# The system calls of a run without faults from the open of the node file on, each as NAME N:
# the N-th call of that name in the whole run.
toggle_path_calls() {
  local fixture=$1
  run_traced "$fixture" -o "$work/trace"
  perl -ne '
    next unless /^(?:\d+\s+)?([a-z0-9_]+)\(/;
    my $name = $1;
    $seen{$name}++;
    $on = 1 if $name =~ /^open/ && /"nodes\.dat"/;
    print "$name $seen{$name}\n" if $on;' "$work/trace"
}

for fixture in whole partial; do
  run_row "no fault" "$fixture" 0

  # Each point failed always, and at random with fixed seeds.
  for point in "${points[@]}"; do
    run_row "$point always" "$fixture" "$(lost_output "$point")" \
      FIU_ENABLE="enable name=$point"
    for seed in $seeds; do
      run_row "$point p=$probability seed=$seed" "$fixture" "$(lost_output "$point")" \
        FIU_PRNG_SEED="$seed" FIU_ENABLE="enable_random name=$point,probability=$probability"
    done
  done

  # Each point failed at its n-th call, for every call a run makes: once (a transient fault) and
  # from then on (a persistent one).
  for point in "${points[@]}"; do
    calls=$(count_calls "$fixture" "$point")
    for ((call = 1; call <= calls; call++)); do
      for mode in once persistent; do
        run_row "$point call $call/$calls $mode" "$fixture" "$(lost_output "$point")" \
          FAULT_POINT="$point" FAULT_CALL="$call" FAULT_MODE="$mode"
      done
    done
  done

  # A short transfer followed by a refusal: every transfer cut short, and the n-th one refused
  # once. This reaches the read-on after a short read and the write-back of the original bytes
  # after a short write.
  for transfer in pread pwrite; do
    reduce="enable name=posix/io/rw/$transfer/reduce"
    calls=$(count_calls "$fixture" "posix/io/rw/$transfer" FIU_ENABLE="$reduce")
    for ((call = 1; call <= calls + 1; call++)); do
      run_row "$transfer/reduce always + $transfer call $call/$calls once" "$fixture" 0 \
        FIU_ENABLE="$reduce" FAULT_POINT="posix/io/rw/$transfer" FAULT_CALL="$call" FAULT_MODE=once
    done
  done

  # What only strace reaches: no lock manager, no space to set aside, a file system that cannot
  # set it aside, and one refused sync of the commit.
  for fault in fcntl:error=ENOLCK fcntl:error=EOPNOTSUPP fcntl:error=EINVAL fcntl:error=ENOSYS \
               fallocate:error=ENOSPC fallocate:error=EDQUOT fallocate:error=EOPNOTSUPP \
               fallocate:error=EIO fdatasync:error=EDQUOT:when=1 fdatasync:error=EIO:when=1 \
               fdatasync:error=EIO; do
    traced_row "strace $fault" "$fixture" -e trace="${fault%%:*}" -e inject="$fault"
  done

  # A handle gone stale, as another machine's replacement of the file leaves it on a network
  # file system, at the open, the record count or the lock: given up once for a fresh open, and
  # error 71 when the fresh one is stale too. The node file's own calls are the first of their
  # names from its open on.
  read -r open_call length_call lock_call < <(toggle_path_calls "$fixture" | perl -ane '
    $first{$F[0]} //= $F[1];
    END { print "$first{openat} $first{lseek} $first{fcntl}\n" }')
  for fault in "openat:error=ESTALE:when=$open_call 0" "lseek:error=ESTALE:when=$length_call 0" \
               "fcntl:error=ESTALE:when=$lock_call 0" "openat:error=ESTALE:when=$open_call+ 71" \
               "fcntl:error=ESTALE:when=$lock_call+ 71"; do
    expected_status=${fault#* }
    fault=${fault% *}
    traced_row "strace $fault" "$fixture" -e trace="${fault%%:*}" -e inject="$fault"
  done
  expected_status=

  # A SIGKILL on entering each system call from the open of the node file to the end.
  while read -r system_call call; do
    killed_row "SIGKILL at $system_call call $call" "$fixture" "$system_call" "$call"
  done < <(toggle_path_calls "$fixture")
done

echo
if ((failed_rows > 0)); then
  echo "Failed rows:"
  printf '  %s\n' "${failures[@]}"
  echo
fi
echo "fault matrix: $((rows - failed_rows)) passed, $failed_rows failed"
((failed_rows == 0))
