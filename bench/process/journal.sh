#!/usr/bin/env bash
# Whole-process benchmark of a toggle on ext4, the most common disk, in a loop-mounted image:
# how many journal commits 100 toggles of a record whose blocks are written make (jbd2 counts
# its transactions in /proc/fs/jbd2/DEVICE/info; a toggle needs none of its own, since it
# overwrites blocks the file has and fdatasync does not wait for the timestamps), and a toggle's
# time there against an earlier build (BASELINE) and against the C yardstick of run.sh, all
# three on one shared file.
#
#   sudo bench/process/journal.sh                    builds the release binary and measures it
#   sudo BASELINE=/path/to/old/zanth bench/process/journal.sh    and times it against that one
#   ZANTH=... and BUILD=... as for run.sh
#
# Settings: ROUNDS (rounds per group, default 200), REPETITIONS (groups, default 3), WARMUP
# (untimed rounds first, default 10), SEED (of the shuffled order; default from the clock),
# IMAGE_DIR (where the 64 MiB image file goes; default TMPDIR or /tmp, so that the journal and
# the syncs reach the machine's disk).
#
# A loop mount needs root and a kernel that allows it; where either is missing, the benchmark
# says so in one line and ends with status 0. Prints the journal commits of 100 toggles for each
# program (goal for zanth: at most 5), each command's median wall time, fastest run, peak memory
# and minor faults, and the median of the per-round ratios zanth / baseline (goal: at most 0.80)
# and zanth / yardstick (for comparison), each with the lowest and highest of its groups.
set -euo pipefail

rounds=200
warmup=10
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" reference_toggle

not_measured() {
  echo "ext4 journal commits and toggle time: NOT MEASURED ($1)"
  exit 0
}
((EUID == 0)) || not_measured "a loop mount needs root"
command -v mkfs.ext4 >/dev/null || not_measured "mkfs.ext4 is not installed"

image_dir=$(mktemp -d "${IMAGE_DIR:-${TMPDIR:-/tmp}}/zanth-journal.XXXXXX")
mount_point=$image_dir/mount
mkdir "$mount_point"
cleanup() {
  if mountpoint -q "$mount_point"; then
    umount "$mount_point"
  fi
  rm -rf "$image_dir" "$work"
}
trap cleanup EXIT
truncate -s 64M "$image_dir/ext4.img"
# Inode tables and journal written now rather than by a kernel thread during the measurement.
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image_dir/ext4.img"
if ! error=$(mount -o loop "$image_dir/ext4.img" "$mount_point" 2>&1); then
  not_measured "no loop mount here: ${error//$'\n'/ }"
fi
device=$(basename "$(findmnt -n -o SOURCE "$mount_point")")
journal_info=/proc/fs/jbd2/$device-8/info
[[ -r "$journal_info" ]] || not_measured "$journal_info cannot be read"

programs=(zanth "$measured_zanth" yardstick "$work/bin/reference_toggle")
if [[ -n "$baseline" ]]; then
  programs+=(baseline "$baseline")
fi
# One record, its block written and committed; one folder per program, each holding the same
# file under its own name.
head -c 317 /dev/zero >"$mount_point/nodes.dat"
for ((index = 0; index < ${#programs[@]}; index += 2)); do
  mkdir "$mount_point/${programs[index]}"
  ln "$mount_point/nodes.dat" "$mount_point/${programs[index]}/nodes.dat"
done
sync

commits() { awk 'NR == 1 { print $1 }' "$journal_info"; }

echo "zanth:      $ZANTH ($(link_kind "$ZANTH"))"
echo "yardstick:  reference_toggle.c ($(link_kind "$work/bin/reference_toggle" "$tools/reference_toggle"))"
if [[ -n "$baseline" ]]; then
  echo "baseline:   $(realpath "$BASELINE") ($(link_kind "$baseline"))"
fi
echo "node file:  ext4 (4 KiB blocks) on $device, image in $image_dir ($(stat -f -c %T "$image_dir"))"
echo
for ((index = 0; index < ${#programs[@]}; index += 2)); do
  name=${programs[index]}
  sync
  before=$(commits)
  for ((toggle = 0; toggle < 100; ++toggle)); do
    (cd "$mount_point/$name" && "${programs[index + 1]}" 1 >/dev/null)
  done
  made=$(($(commits) - before))
  if [[ "$name" == zanth ]]; then
    printf '%-48s %s  (goal <= 5: %s)\n' "journal commits of 100 toggles, zanth:" "$made" \
      "$(verdict "$made" 5)"
  else
    printf '%-48s %s\n' "journal commits of 100 toggles, $name:" "$made"
  fi
done
echo
echo "rounds:     $repetitions groups of $rounds, after $warmup warm-up rounds, each round's order shuffled"
echo

timed=()
for ((index = 0; index < ${#programs[@]}; index += 2)); do
  timed+=("${programs[index]}" "$mount_point/${programs[index]}" "${programs[index + 1]}" 1)
done
ratios=(zanth yardstick)
[[ -n "$baseline" ]] && ratios+=(zanth baseline)
time_commands "${timed[@]}" -- "${ratios[@]}"

command_line "zanth, node 1, on ext4:" zanth
command_line "yardstick, the same calls, the same file:" yardstick
if [[ -n "$baseline" ]]; then
  command_line "baseline, the same file:" baseline
fi
echo
if [[ -n "$baseline" ]]; then
  ratio_line "median ratio zanth / baseline:" zanth/baseline 0.80
else
  echo "median ratio zanth / baseline:                   NOT MEASURED (set BASELINE)"
fi
ratio_line "median ratio zanth / yardstick:" zanth/yardstick
echo "seed $(sed -n 's/^seed=//p' <<<"$figures")"
