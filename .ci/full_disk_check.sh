#!/usr/bin/env bash
# The node file on real disks at their last free block: small loop-mounted ext4, XFS and btrfs
# images, each holding a dense node file (every record of the largest file written), a sparse one
# (mostly holes) and two whose last record is partial, filled to the last block; then toggles,
# /OFF ALL and /ON ALL, first on the full disk, then with 4 MiB free, then with 40 MiB. Every run
# is judged after a remount, so that only what reached the disk counts: a run that exits 0 has
# made its whole change, one that exits non-zero has left the file byte for byte as it was, and
# each exits as the table below expects (the reservation refuses up front only what needs new
# blocks; a copy-on-write disk refuses a change its free space cannot hold twice over); and on
# ext4, 100 toggles of a written record make no journal commits of their own. Then the disks
# whose room the free space statfs tells misjudges, each from its last free block on in the
# same steps: XFS with a reflinked copy of the node file (its shared blocks are copied
# on the first write), a nodatacow btrfs file (overwritten in place) and one with a reflinked
# copy, a btrfs subvolume whose quota group is at its limit (statfs tells the disk's free space,
# not the group's), and an overlay whose upper layer has no room for the copy an open for writing
# makes there. Last, exFAT through FUSE, full: a write that the system refuses having accepted
# nothing leaves the file, and what a later run reads of it, as it was.
#
# Usage: .ci/full_disk_check.sh [ZANTH_BINARY]     (as root; default: build/release/zanth)
# Needs mkfs.ext4 (e2fsprogs), mkfs.xfs (xfsprogs), mkfs.btrfs and btrfs (btrfs-progs),
# mkfs.exfat (exfatprogs), mount.exfat-fuse (exfat-fuse), chattr, losetup, perl and the overlay
# file system. Every mount and loop device it makes is taken down again, also when it fails or
# is interrupted.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
zanth=$(realpath "${1:-$root/build/release/zanth}")
change="$here/node_change.pl"

say() { echo "full disk check: $*" >&2; }
if [[ $(id -u) -ne 0 ]]; then
  say "skipped: it needs root for its loop devices and mounts"
  exit 0
fi
[[ -x "$zanth" ]] || { say "no binary at $zanth"; exit 2; }
for tool in mkfs.ext4 mkfs.xfs mkfs.btrfs btrfs mkfs.exfat mount.exfat-fuse chattr losetup perl; do
  command -v "$tool" >/dev/null || { say "$tool not found"; exit 2; }
done

work=$(mktemp -d /tmp/zanth-full-disk.XXXXXX)
mount_points=()
loop_devices=()
take_down() {
  set +e
  local index
  for ((index = ${#mount_points[@]} - 1; index >= 0; index--)); do
    if mountpoint -q "${mount_points[index]}"; then
      umount "${mount_points[index]}" || umount -l "${mount_points[index]}"
    fi
  done
  for device in "${loop_devices[@]}"; do
    losetup -d "$device"
  done
  rm -rf "$work"
}
trap take_down EXIT
trap 'exit 130' INT TERM HUP

declare -A device_of type_of

# make_disk NAME TYPE SIZE: an image of SIZE on a loop device of its own, made by mkfs.TYPE and
# mounted at $work/NAME.
make_disk() {
  local name=$1 type=$2 size=$3 device
  truncate -s "$size" "$work/$name.img"
  case $type in
    ext4) mkfs.ext4 -q -F -m 0 -b 4096 "$work/$name.img" ;;
    xfs) mkfs.xfs -q -f -m reflink=1 "$work/$name.img" ;;
    btrfs) mkfs.btrfs -q -f "$work/$name.img" >/dev/null ;;
    exfat) mkfs.exfat "$work/$name.img" >/dev/null ;;
  esac
  device=$(losetup -f --show "$work/$name.img")
  loop_devices+=("$device")
  device_of[$name]=$device
  type_of[$name]=$type
  mkdir "$work/$name"
  mount_points+=("$work/$name")
  mount_disk "$name"
}

mount_disk() {
  local name=$1
  case ${type_of[$name]} in
    exfat) mount.exfat-fuse "${device_of[$name]}" "$work/$name" >/dev/null ;;
    overlay)
      mount -t overlay overlay -o "lowerdir=$work/$name.lower,upperdir=$work/$name.upper/files" \
        -o "workdir=$work/$name.upper/work" "$work/$name"
      ;;
    *) mount "${device_of[$name]}" "$work/$name" ;;
  esac
}

# make_overlay NAME SIZE: an overlay at $work/NAME of the folder $work/NAME.lower, its upper
# layer on a tmpfs of SIZE at $work/NAME.upper, where the overlay keeps what is changed.
make_overlay() {
  local name=$1 size=$2
  mkdir "$work/$name.lower" "$work/$name.upper" "$work/$name"
  mount_points+=("$work/$name.upper")
  mount -t tmpfs -o "size=$size" tmpfs "$work/$name.upper"
  mkdir "$work/$name.upper/files" "$work/$name.upper/work"
  type_of[$name]=overlay
  mount_points+=("$work/$name")
  mount_disk "$name"
}

# Unmounted and mounted again, nothing of the file is left in the kernel's caches.
remount() {
  umount "$work/$1"
  mount_disk "$1"
}

free_blocks() { stat -f -c %a "$1"; }

# Takes every block the file system has left into the file `filler`: one reservation of nearly
# all, then ever smaller ones until a block more is refused. A file system that cannot reserve
# (exFAT through FUSE) is filled by writing.
fill_to_last_block() {
  local disk=$1 filler="$1/filler" size step
  if [[ ! -e "$filler" ]] && ! fallocate -l 4096 "$filler" 2>/dev/null; then
    dd if=/dev/zero of="$filler" bs=65536 oflag=append conv=notrunc status=none 2>/dev/null || true
    dd if=/dev/zero of="$filler" bs=512 oflag=append conv=notrunc status=none 2>/dev/null || true
    sync
    if dd if=/dev/zero of="$filler" bs=512 count=1 oflag=append conv=notrunc status=none \
         2>/dev/null; then
      say "$disk: still takes writes after the filler"
      return 1
    fi
    return 0
  fi
  size=$(stat -c %s "$filler")
  for _ in 1 2; do
    for step in 16777216 1048576 65536 4096; do
      while fallocate -o "$size" -l "$step" "$filler" 2>/dev/null; do
        size=$((size + step))
      done
    done
    # btrfs gives back what it held for the filler's writes once they are committed.
    sync
  done
  if fallocate -o "$size" -l 4096 "$filler" 2>/dev/null; then
    say "$disk: still has a free block after the filler"
    return 1
  fi
}

rows=0
failures=()
judge() {
  rows=$((rows + 1))
  if [[ -n "$2" ]]; then
    failures+=("$1: $2")
    echo "FAIL $1: $2"
  else
    echo "ok   $1"
  fi
}

# run_case DISK FILE ACTION EXPECTED: runs zanth with ACTION in DISK on FILE (as nodes.dat),
# remounts, and judges the file and the exit status. EXPECTED is 0, 61@N: error 61 from the
# reservation of node N's blocks, before anything is written, or 61@open: error 61 from the open.
run_case() {
  local disk=$1 file=$2 action=$3 expected=$4
  local name free
  free=$(free_blocks "$work/$disk")
  name="${type_of[$disk]} $file $action ($free blocks free)"
  local folder="$work/$disk/$file" expect_action status=0 problems=""
  case $action in
    /ON*) expect_action=on ;;
    /OFF*) expect_action=off ;;
    *) expect_action="toggle=$action" ;;
  esac
  cp "$folder/nodes.dat" "$work/before"
  perl "$change" expect "$work/before" "$expect_action" >"$work/expected"
  # shellcheck disable=SC2086 # the action's words are the command line
  (cd "$folder" && "$zanth" $action >"$work/stdout" 2>"$work/stderr" </dev/null) || status=$?
  remount "$disk"
  if ((status == 0)); then
    cmp -s "$folder/nodes.dat" "$work/expected" || problems+="exit 0 but the change is not on disk; "
  else
    cmp -s "$folder/nodes.dat" "$work/before" || problems+="exit $status and the file changed; "
  fi
  if [[ $expected == 0 ]]; then
    ((status == 0)) || problems+="exit $status: $(cat "$work/stderr"); "
  elif [[ $expected == 61@open ]]; then
    if ((status != 61)) || ! grep -q "^zanth: nodes\.dat: cannot open: " "$work/stderr"; then
      problems+="expected 61 from the open, got exit $status: $(cat "$work/stderr"); "
    fi
  else
    local node=${expected#61@}
    local line="^zanth: nodes\.dat: cannot reserve disk space for node ${node}[: ]"
    if ((status != 61)) || ! grep -q "$line" "$work/stderr"; then
      problems+="expected 61 from reserving node $node, got exit $status: $(cat "$work/stderr"); "
    fi
  fi
  judge "$name" "$problems"
}

# give_back FILLER FROM TO: the filler gives back what step TO (4MiB, 40MiB) leaves free, having
# left what step FROM (full, or a smaller step) left.
give_back() {
  local filler=$1 from=$2 to=$3 megabytes
  megabytes=${to%MiB}
  [[ $from == full ]] || megabytes=$((megabytes - ${from%MiB}))
  truncate -s "-${megabytes}M" "$filler"
  sync
}

# run_steps DISK FILLER ROW...: runs each ROW, "FREE FILE ACTION EXPECTED", on DISK, which starts
# at its last free block; before a row with more FREE than the one before, the filler gives it
# back. FILE is a folder of DISK that holds nodes.dat.
run_steps() {
  local disk=$1 filler=$2 freed=full row fields
  shift 2
  for row in "$@"; do
    read -r -a fields <<<"$row"
    if [[ ${fields[0]} != "$freed" ]]; then
      give_back "$filler" "$freed" "${fields[0]}"
      freed=${fields[0]}
    fi
    run_case "$disk" "${fields[1]}" "${fields[*]:2:${#fields[@]}-3}" "${fields[-1]}"
  done
}

# What each run must end in, by disk: 0, or 61@N where the reservation refuses node N. On ext4
# and XFS only holes and the part past the end need new blocks; on btrfs every change does, so
# a full disk refuses all of them, and 4 MiB free holds a toggle but not a change of 10 MB.
cases=(
  # free   file              action    ext4     xfs      btrfs
  "full    dense-a           3         0        0        61@3"
  "full    dense-a           /OFF ALL  0        0        61@1"
  "full    sparse            3         0        0        61@3"
  "full    sparse            1000      61@1000  61@1000  61@1000"
  "full    sparse            65        61@65    61@65    61@65"
  "full    sparse            /OFF ALL  0        0        61@1"
  "full    sparse            /ON ALL   61@65    61@65    61@53"
  "full    partial-in-block  3         0        0        61@3"
  "full    partial-new-block 13        61@13    61@13    61@13"
  "full    partial-new-block 1         0        0        61@1"
  "full    partial-new-block /OFF ALL  61@13    61@13    61@1"
  "4MiB    dense-b           /OFF ALL  0        0        61@1"
  "4MiB    sparse            1000      0        0        0"
  "4MiB    partial-new-block 13        0        0        0"
  "40MiB   dense-b           /OFF ALL  0        0        0"
  "40MiB   dense-b           /ON ALL   0        0        0"
)
files=(dense-a dense-b sparse partial-in-block partial-new-block)

started=$SECONDS
# XFS takes no file system under 300 MB; btrfs none under 114 MB.
for disk_type in ext4:128M xfs:300M btrfs:256M; do
  type=${disk_type%%:*}
  disk=$type
  make_disk "$disk" "$type" "${disk_type#*:}"
  for file in "${files[@]}"; do
    mkdir "$work/$disk/$file"
    perl "$change" make "${file%-[ab]}" "$work/$disk/$file/nodes.dat"
  done
  sync
  fill_to_last_block "$work/$disk"
  remount "$disk"
  column=$(( $(printf '%s\n' ext4 xfs btrfs | grep -nx "$type" | cut -d: -f1) + 2 ))
  freed=full
  for row in "${cases[@]}"; do
    read -r -a fields <<<"$row"
    free=${fields[0]} file=${fields[1]}
    # The action is one word or two; the disks' columns follow it.
    if [[ ${fields[2]} == /* && ${#fields[@]} -eq 7 ]]; then
      action="${fields[2]} ${fields[3]}"
      expected=${fields[column + 1]}
    else
      action=${fields[2]}
      expected=${fields[column]}
    fi
    if [[ $free != "$freed" ]]; then
      give_back "$work/$disk/filler" "$freed" "$free"
      freed=$free
    fi
    run_case "$disk" "$file" "$action" "$expected"
  done
done
echo "--- ext4, XFS and btrfs took $((SECONDS - started)) s"

# ext4: a toggle of a written record asks for no space, so it starts no journal transaction of
# its own; a reservation over the record's blocks made one commit a toggle. The journal commits
# by itself every 5 s, which 100 toggles may meet once.
journal_info=$(echo /proc/fs/jbd2/"$(basename "${device_of[ext4]}")"-*/info)
commits() { read -r count _ <"$journal_info" && echo "$count"; }
sync
before_toggles=$(commits)
for _ in {1..100}; do
  (cd "$work/ext4/dense-b" && "$zanth" 3 >/dev/null 2>&1 </dev/null)
done
made=$(($(commits) - before_toggles))
problems=""
((made <= 5)) || problems="$made journal commits"
judge "ext4 dense-b: 100 toggles of a written record, $made journal commits" "$problems"

# XFS, a reflinked copy beside the node file: every block of the node file is shared, so that a
# change needs new blocks for the copies, as on a copy-on-write disk, and is refused before its
# first write without room for them. The copy stays as it was.
make_disk xfs-reflink xfs 300M
mkdir "$work/xfs-reflink/reflinked"
perl "$change" make dense "$work/xfs-reflink/reflinked/nodes.dat"
cp --reflink=always "$work/xfs-reflink/reflinked/nodes.dat" "$work/xfs-reflink/copy"
cp "$work/xfs-reflink/copy" "$work/copy-before"
sync
fill_to_last_block "$work/xfs-reflink"
remount xfs-reflink
run_steps xfs-reflink "$work/xfs-reflink/filler" \
  "full    reflinked  3         61@3" \
  "full    reflinked  /OFF ALL  61@1" \
  "4MiB    reflinked  3         0" \
  "4MiB    reflinked  /OFF ALL  61@1" \
  "40MiB   reflinked  /OFF ALL  0" \
  "40MiB   reflinked  /ON ALL   0"
problems=""
cmp -s "$work/xfs-reflink/copy" "$work/copy-before" || problems="the copy has changed"
judge "xfs reflinked copy after the changes" "$problems"

# btrfs, nodatacow (chattr +C on the folders, which their new files take): a file overwritten in
# place needs no room on a full disk, and one whose blocks a reflinked copy shares needs room
# for those blocks once.
make_disk btrfs-nocow btrfs 256M
for file in nocow nocow-reflinked; do
  mkdir "$work/btrfs-nocow/$file"
  chattr +C "$work/btrfs-nocow/$file"
  perl "$change" make dense "$work/btrfs-nocow/$file/nodes.dat"
done
cp --reflink=always "$work/btrfs-nocow/nocow-reflinked/nodes.dat" \
  "$work/btrfs-nocow/nocow-reflinked/copy"
sync
fill_to_last_block "$work/btrfs-nocow"
remount btrfs-nocow
run_steps btrfs-nocow "$work/btrfs-nocow/filler" \
  "full    nocow            3         0" \
  "full    nocow            /OFF ALL  0" \
  "full    nocow            /ON ALL   0" \
  "full    nocow-reflinked  3         61@3" \
  "full    nocow-reflinked  /OFF ALL  61@1" \
  "4MiB    nocow-reflinked  3         0" \
  "40MiB   nocow-reflinked  /OFF ALL  0"

# btrfs, a subvolume whose quota group has a limit of 64 MiB, filled to it, on a disk with room:
# a copy-on-write change needs its blocks twice within the group's limit.
make_disk btrfs-quota btrfs 256M
btrfs quota enable "$work/btrfs-quota"
btrfs subvolume create "$work/btrfs-quota/limited" >/dev/null
btrfs qgroup limit 64M "$work/btrfs-quota/limited"
mkdir "$work/btrfs-quota/limited/dense"
perl "$change" make dense "$work/btrfs-quota/limited/dense/nodes.dat"
sync
fill_to_last_block "$work/btrfs-quota/limited"
remount btrfs-quota
run_steps btrfs-quota "$work/btrfs-quota/limited/filler" \
  "full    limited/dense  3         0" \
  "full    limited/dense  /OFF ALL  61@1" \
  "4MiB    limited/dense  3         0" \
  "4MiB    limited/dense  /OFF ALL  61@1" \
  "40MiB   limited/dense  /OFF ALL  0" \
  "40MiB   limited/dense  /ON ALL   0"

# An overlay whose upper layer, a tmpfs, is full: an open for writing copies the file up there
# first, and without room for the copy the open is refused as a full disk. With room, the copy
# takes the change and the lower layer stays as it was.
make_overlay overlay 48M
mkdir "$work/overlay.lower/dense"
perl "$change" make dense "$work/overlay.lower/dense/nodes.dat"
cp "$work/overlay.lower/dense/nodes.dat" "$work/lower-before"
fill_to_last_block "$work/overlay.upper"
remount overlay
# A listing opens the file for reading only, which copies nothing up.
problems=""
listed=$(cd "$work/overlay/dense" && "$zanth" /LIST 3 2>&1 | tr -d '\r' | tail -n 1) ||
  problems="/LIST 3 failed: $listed"
[[ -n $problems || $listed == "Node 3 Availible" ]] || problems="/LIST 3 says \"$listed\""
judge "overlay dense /LIST 3 (upper layer full)" "$problems"
run_steps overlay "$work/overlay.upper/filler" \
  "full    dense  3         61@open" \
  "full    dense  /OFF ALL  61@open" \
  "40MiB   dense  3         0"
problems=""
cmp -s "$work/overlay.lower/dense/nodes.dat" "$work/lower-before" ||
  problems="the lower layer has changed"
judge "overlay's lower layer after the changes" "$problems"
echo "--- the disks that statfs misjudges took $((SECONDS - started)) s"

# exFAT through FUSE, full: node 168's record ends past the last cluster the file has, so its
# write is refused having accepted nothing; the kernel's cache must not keep the refused bytes,
# or a /LIST would show node 168 off and a second /OFF would write nothing and exit 0.
make_disk exfat exfat 16M
mkdir "$work/exfat/partial-168"
perl "$change" make partial-168 "$work/exfat/partial-168/nodes.dat"
sync
fill_to_last_block "$work/exfat"
remount exfat
folder="$work/exfat/partial-168"
cp "$folder/nodes.dat" "$work/before"
for attempt in 1 2; do
  status=0
  (cd "$folder" && "$zanth" /OFF 168 >"$work/stdout" 2>"$work/stderr" </dev/null) || status=$?
  problems=""
  ((status == 61)) || problems+="exit $status, not 61: $(cat "$work/stderr"); "
  cmp -s "$folder/nodes.dat" "$work/before" || problems+="the file as read now has changed; "
  listed=$(cd "$folder" && "$zanth" /LIST 168 | tr -d '\r' | tail -n 1)
  [[ $listed == "Node 168 Availible" ]] || problems+="/LIST 168 says \"$listed\"; "
  judge "exfat (FUSE) partial-168 /OFF 168, attempt $attempt, as read before a remount" \
    "$problems"
done
remount exfat
problems=""
cmp -s "$folder/nodes.dat" "$work/before" || problems="the file on disk has changed"
judge "exfat (FUSE) partial-168 after a remount" "$problems"
run_case exfat partial-168 1 0

echo
if ((${#failures[@]} > 0)); then
  echo "Failed:"
  printf '  %s\n' "${failures[@]}"
  echo
fi
echo "full disk check: $((rows - ${#failures[@]})) passed, ${#failures[@]} failed in $((SECONDS - started)) s"
((${#failures[@]} == 0))
