#!/usr/bin/env bash
# One node file shared by two machines through CephFS: a cluster of one monitor, one OSD (BlueStore
# on a sparse file in the work folder) and one metadata server in a network namespace of its own,
# and two ceph-fuse clients in namespaces of their own standing for two machines, all joined by a
# bridge on a private range that exists only inside these namespaces.
#
# The clients are mounted as docs/sharing.md recommends, with the kernel's page cache and the
# client's own object cache off (fuse_disable_pagecache, client_oc), and the file system's session
# settings are the ones it gives. Through clients with their defaults, a locked update is lost
# now and then, zanth's toggles among them: a short round on such a pair is run for the record
# and its losses printed, not judged.
#
# While toggles of nodes 1-3, /ON and /OFF of nodes 4-5 and a cooperating program's additions to
# nodes 1-6 run from both clients at once, each round meets one fault at a moment drawn from a
# seed (printed; ZANTH_CEPH_SEED=N repeats a run):
#   - the metadata server killed and started again;
#   - the OSD stopped (SIGSTOP) for a few seconds;
#   - the OSD killed and started again;
#   - client A's ceph-fuse killed while it holds a record's lock, and mounted again.
# Judged from the bytes the OSD holds, read with rados: every toggle that exited 0 counted once
# and no other (the flag's parity, the reports' count), /ON and /OFF ranges switched together and
# left as the last run set them, the additions exact, every other byte as it was; every status
# truthful; every run ended within the bound below. /ON ALL and /OFF ALL and /LIST from both
# clients are judged on a second file. Every process, mount, namespace and file the check makes is
# removed when it ends, however it ends, and what an earlier run killed part-way left is removed
# at the start.
#
# Usage: .ci/ceph_check.sh [ZANTH_BINARY]     (default: build/release/zanth; as root)
#        ZANTH_CEPH_LOGS=FOLDER keeps the daemons' logs and each run's line there;
#        ZANTH_CEPH_ROUNDS="default mds-restart osd-stop osd-restart client-kill" (or some).
# Needs ceph-mon, ceph-osd, ceph-mds, ceph-fuse, ceph-common, fuse3, iproute2, util-linux, perl and
# a C compiler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/engine_checks.sh"
root=$(cd "$here/.." && pwd)
zanth=$(realpath "${1:-$root/build/release/zanth}")

[[ $EUID -eq 0 ]] || { echo "ceph check: must run as root" >&2; exit 2; }
[[ -x "$zanth" ]] || { echo "ceph check: no binary at $zanth" >&2; exit 2; }
for tool in ceph-mon ceph-osd ceph-mds ceph-fuse ceph rados monmaptool ip nsenter cc \
  perl timeout; do
  command -v "$tool" >/dev/null || { echo "ceph check: $tool not found" >&2; exit 2; }
done

readonly record=317
# A run that has not ended this long after it began counts as a failure. The longest stall a
# fault here causes is a killed client's: the caps it held stay with the metadata server until
# its session times out (session_timeout, 30 s below), and the other client's runs wait
# meanwhile (measured: 34 s). An OSD killed and started again stalls runs up to 21 s.
readonly run_bound=60
seed=${ZANTH_CEPH_SEED:-$(od -An -tu2 -N2 /dev/urandom | tr -d ' ')}
echo "ceph check: seed $seed"
RANDOM=$seed

# --- What an earlier run that was killed outright left: its mounts, daemons and namespaces.
# Each run's folder holds its shell's pid; a folder whose shell is gone is swept.
for old in /tmp/zanth-ceph.*; do
  [[ -s "$old/owner" ]] || continue
  owner=$(cat "$old/owner")
  kill -0 "$owner" 2>/dev/null && continue
  echo "ceph check: removing what run $owner left in $old"
  # Its processes: the daemons and the cooperating program name the folder, the workload's
  # loops and runs work in it or in its mounts.
  for process in /proc/[0-9]*; do
    if [[ "$(readlink "$process/cwd" 2>/dev/null)/" == "$old"/* ]] ||
      tr '\0' ' ' 2>/dev/null < "$process/cmdline" | grep -qF "$old/"; then
      kill -KILL "${process#/proc/}" 2>/dev/null
    fi
  done
  # Read whole first: the list shifts as mounts go.
  mapfile -t old_mounts < <(awk -v old="$old/" 'index($2, old) == 1 {print $2}' /proc/mounts)
  for mount_point in "${old_mounts[@]}"; do
    umount -l "$mount_point" 2>/dev/null
  done
  for name in $(ip netns list | awk '{print $1}' | grep -E "^zanth-ceph-$owner-"); do
    ip netns delete "$name"
  done
  left=0
  for entry in "$old"/* "$old"/.[!.]*; do
    [[ -e "$entry" && "$entry" != "$old/owner" ]] || continue
    rm -rf "$entry" 2>/dev/null || left=1
  done
  # The owner's pid goes only with the rest, so that what could not be removed is tried again.
  ((left)) || rm -rf "$old"
done

work=$(mktemp -d /tmp/zanth-ceph.XXXXXX)
echo $$ > "$work/owner"
prefix=zanth-ceph-$$
server_ns=$prefix-s
conf=$work/ceph.conf
subnet=10.77.23
server_address=$subnet.1
namespaces=()
mounts=()

stop_pid_file() {  # PID_FILE...: TERM, a moment to finish, then KILL
  local pid_file pid
  for pid_file in "$@"; do
    [[ -s "$pid_file" ]] || continue
    pid=$(cat "$pid_file" 2> /dev/null) || continue
    kill -CONT "$pid" 2>/dev/null  # a stopped OSD would hold the TERM back
    kill "$pid" 2>/dev/null
  done
  for pid_file in "$@"; do
    [[ -s "$pid_file" ]] || continue
    pid=$(cat "$pid_file" 2> /dev/null) || continue
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

teardown() {
  local status=$?
  set +e
  local running
  mapfile -t running < <(jobs -p)
  ((${#running[@]})) && kill "${running[@]}" 2>/dev/null
  for mount in "${mounts[@]}"; do
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
  done
  stop_pid_file "$work"/run/client.*.pid
  ((${#running[@]})) && wait 2>/dev/null
  stop_pid_file "$work"/run/mds.*.pid "$work"/run/osd.*.pid "$work"/run/mon.*.pid
  for name in "${namespaces[@]}"; do
    ip netns delete "$name"
  done
  if [[ -n "${ZANTH_CEPH_LOGS:-}" ]]; then
    mkdir -p "$ZANTH_CEPH_LOGS" && cp -r "$work"/log "$work"/logs-* "$ZANTH_CEPH_LOGS"/
  fi
  rm -rf "$work"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cc -O2 -Wall -Wextra -Werror -o "$work/record_peer" "$here/record_peer.c"
peer=$work/record_peer

# --- The network: the servers on a bridge in their namespace, each client on a veth pair to it.
make_namespace() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}
make_namespace "$server_ns"
ip -n "$server_ns" link add bridge type bridge
ip -n "$server_ns" addr add "$server_address/24" dev bridge
ip -n "$server_ns" link set bridge up
client_number=1
for client in a b; do
  make_namespace "$prefix-$client"
  client_number=$((client_number + 1))
  ip link add "zc$$$client" type veth peer name eth0 netns "$prefix-$client"
  ip link set "zc$$$client" netns "$server_ns"
  ip -n "$server_ns" link set "zc$$$client" master bridge up
  ip -n "$prefix-$client" addr add "$subnet.$client_number/24" dev eth0
  ip -n "$prefix-$client" link set eth0 up
done
in_namespace() {  # NAMESPACE COMMAND...
  local name=$1
  shift
  nsenter --net="/run/netns/$name" "$@"
}

# --- The cluster. Every path a daemon or a client would take from the machine's folders is in
# the work folder; the checks below need no authentication, so none is set up.
mkdir -p "$work"/{run,log,crash,mon/a,osd/0,mds/a}
fsid=$(cat /proc/sys/kernel/random/uuid)
cat > "$conf" <<EOF
[global]
fsid = $fsid
mon_host = v2:$server_address:3300
public_network = $subnet.0/24
ms_bind_ipv6 = false
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
keyring = $work/keyring
run_dir = $work/run
admin_socket = $work/run/\$name.asok
pid_file = $work/run/\$name.pid
log_file = $work/log/\$name.log
crash_dir = $work/crash
mon_cluster_log_file = default=$work/log/\$cluster.\$channel.log cluster=$work/log/\$cluster.log
mon_data = $work/mon/\$id
osd_data = $work/osd/\$id
mds_data = $work/mds/\$id
# One OSD holds every object once.
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
# The monitor refuses to run on a disk below 5% free; the machine's disk is not the check's.
mon_data_avail_crit = 0
mon_data_avail_warn = 0
osd_objectstore = bluestore
bluestore_block_create = true
# Sparse: the file takes only what is written, but a small device fills with its own
# database's logs (1 GiB was full after a restart and a few thousand writes).
bluestore_block_size = 10737418240
osd_memory_target = 939524096
[client]
log_file = $work/log/\$name.\$pid.log
admin_socket = $work/run/\$name.\$pid.asok
pid_file = $work/run/\$name.pid
EOF
# The command line tools run in the server's namespace and give up rather than wait forever.
ceph_cli() { in_namespace "$server_ns" timeout -k 5 60 ceph -c "$conf" --connect-timeout 30 "$@"; }
start_mon() { in_namespace "$server_ns" ceph-mon -c "$conf" -i a; }
start_osd() { in_namespace "$server_ns" ceph-osd -c "$conf" -i 0 2>> "$work/log/osd-start.log"; }
start_mds() { in_namespace "$server_ns" ceph-mds -c "$conf" -i a >/dev/null; }

monmaptool --create --fsid "$fsid" --addv a "[v2:$server_address:3300]" "$work/monmap" >/dev/null
in_namespace "$server_ns" ceph-mon -c "$conf" --mkfs -i a --monmap "$work/monmap"
start_mon
osd_uuid=$(cat /proc/sys/kernel/random/uuid)
ceph_cli osd new "$osd_uuid" >/dev/null
in_namespace "$server_ns" ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" \
  > "$work/log/osd-mkfs.log" 2>&1 || { cat "$work/log/osd-mkfs.log" >&2; exit 1; }
start_osd
ceph_cli osd pool create metadata 8 >/dev/null 2>&1
ceph_cli osd pool create data 8 >/dev/null 2>&1
ceph_cli fs new zanth metadata data >/dev/null 2>&1
# A client that dies keeps its caps until its session times out and its locks until the session
# is evicted: the file system's settings for both as docs/sharing.md gives them.
mapfile -t session_settings < <(awk '/^ *```/ { inside = !inside; next }
  inside && /ceph fs set FSNAME session_/ { sub(/^ +/, ""); print }' "$root/docs/sharing.md")
((${#session_settings[@]} == 2)) ||
  { echo "ceph check: no session settings in docs/sharing.md" >&2; exit 2; }
for setting in "${session_settings[@]}"; do
  read -ra words <<< "${setting/FSNAME/zanth}"
  ceph_cli "${words[@]:1}" >/dev/null 2>&1
done
start_mds
pid_of() { cat "$work/run/$1.pid"; }
mds_active() { ceph_cli mds stat 2>/dev/null | grep -q 'up:active'; }
wait_for() {  # WHAT CONDITION...: setup waits, up to 60 s
  local what=$1
  shift
  for _ in $(seq 120); do
    "$@" && return 0
    sleep 0.5
  done
  echo "ceph check: $what did not come up" >&2
  return 1
}
wait_for "the metadata server" mds_active

# --- The clients. A mount's client is named after it; its pid file is run/client.NAME.pid.
mount_client() {  # NAME NAMESPACE [OPTION...]
  local name=$1 namespace=$2
  shift 2
  mkdir -p "$work/$name"
  in_namespace "$namespace" ceph-fuse -c "$conf" -n "client.$name" "$@" "$work/$name" \
    > "$work/log/mount-$name.log" 2>&1 || { cat "$work/log/mount-$name.log" >&2; return 1; }
  [[ " ${mounts[*]} " == *" $work/$name "* ]] || mounts+=("$work/$name")
  wait_for "client $name" mountpoint -q "$work/$name"
}
# The clients are mounted as docs/sharing.md says: A by its ceph-fuse command line, B by its
# fstab line, with this cluster's configuration file, names and folders.
documented_line() {  # MARKER: the first line holding MARKER in a ```sh block of the document
  awk -v marker="$1" '/^ *```/ { inside = !inside; next }
    inside && index($0, marker) { sub(/^ +/, ""); print; exit }' "$root/docs/sharing.md"
}
command_line=$(documented_line 'ceph-fuse --id NAME')
fstab_line=$(documented_line 'fuse.ceph')
[[ -n "$command_line" && -n "$fstab_line" ]] ||
  { echo "ceph check: no ceph-fuse command line and fstab line in docs/sharing.md" >&2; exit 2; }
mount_documented() {  # NAME
  local words
  read -ra words <<< "${command_line//NAME/$1}"
  mount_client "$1" "$prefix-$1" "${words[@]:1:${#words[@]}-2}"
}
mount_documented a
mkdir -p "$work/b"
fstab_line=${fstab_line//NAME/b}
fstab_line=${fstab_line//\/srv\/nodes/$work/b}
echo "${fstab_line/_netdev/ceph.conf=$conf,_netdev}" > "$work/fstab"
in_namespace "$prefix-b" mount -T "$work/fstab" "$work/b" > "$work/log/mount-b.log" 2>&1 ||
  { cat "$work/log/mount-b.log" >&2; exit 1; }
mounts+=("$work/b")
wait_for "client b" mountpoint -q "$work/b"
# The settings took: each client says so itself.
for client in a b; do
  for setting in fuse_disable_pagecache=true client_oc=false; do
    value=$(ceph --admin-daemon "$work/run/client.$client.$(pid_of "client.$client").asok" \
      config get "${setting%=*}")
    [[ "$value" == *"\"${setting#*=}\""* ]] ||
      { echo "ceph check: client $client: $value, not $setting" >&2; exit 1; }
  done
done



# The bytes the OSD holds of a file of the volume (its first object: files here are small).
server_copy() {  # PATH OUTPUT
  local object
  object=$(printf '%x.00000000' "$(stat -c %i "$1")")
  in_namespace "$server_ns" timeout -k 5 60 rados -c "$conf" -p data get "$object" "$2"
}

# A node file of `records` records whose bytes follow a pattern, every availability flag and
# mirror flag 0x00, and bytes 1-4 (the additions' counter) 0.
make_node_file() {  # PATH RECORDS
  perl -e 'my ($records) = @ARGV;
    for my $at (0 .. $records * 317 - 1) {
      my $offset = $at % 317;
      print chr(($offset <= 4 || $offset == 225) ? 0 : ($at * 7 + 3) % 251 + 1);
    }' "$2" > "$1"
}


# A run of zanth through a client, bounded: one line per run in LOG, "STATUS MS REPORT STARTED"
# (the run's last "Node N ..." line, or "none"; when it began, in ms), its standard error added
# to LOG.err.
run_logged() {  # LOG DIR ARGUMENT...
  local log=$1 dir=$2
  shift 2
  local started status report
  started=$(date +%s%N)
  if ! cd "$dir" 2> /dev/null; then
    # The folder is gone while its client is remounted: no run.
    echo "nofolder 0 none" >> "$log"
    return 0
  fi
  set +e
  timeout -k 5 "$run_bound" "$zanth" "$@" > "$log.out" 2>> "$log.err"
  status=$?
  set -e
  cd "$work"
  report=$(tr -d '\r' < "$log.out" | { grep -E '^Node [0-9]+ ' || true; } | tail -1 | tr ' ' _)
  echo "$status $((($(date +%s%N) - started) / 1000000)) ${report:-none} $((started / 1000000))" \
    >> "$log"
}
# `run_logged` in a loop until the file `stop` exists, and at least `minimum` times.
run_loop() {  # LOG DIR MINIMUM ARGUMENT...
  local log=$1 dir=$2 minimum=$3
  shift 3
  local count=0
  : > "$log"
  while ((count < minimum)) || [[ ! -e "$work/stop" ]]; do
    run_logged "$log" "$dir" "$@"
    count=$((count + 1))
  done
}

# `run_logged` alternating two command texts until the file `stop` exists, at least `minimum`
# pairs; each side's loop ends with the second text.
pair_loop() {  # LOG DIR MINIMUM FIRST SECOND   (each text one word list, split here)
  local log=$1 dir=$2 minimum=$3 first=$4 second=$5
  local count=0
  : > "$log"
  while ((count < minimum)) || [[ ! -e "$work/stop" ]]; do
    # shellcheck disable=SC2086  # each text is the run's arguments
    run_logged "$log" "$dir" $first
    # shellcheck disable=SC2086
    run_logged "$log" "$dir" $second
    count=$((count + 1))
  done
}

# The OSD serves requests again, by its own account.
osd_active() {
  timeout 10 ceph --admin-daemon "$work/run/osd.0.asok" status 2>/dev/null |
    grep -q '"state": "active"'
}
pause() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }  # MILLISECONDS

# The faults. Each writes what it did, with its moments, on standard output.
fault_mds_restart() {
  local down=$((RANDOM % 2000))
  kill -KILL "$(pid_of mds.a)"
  pause "$down"
  start_mds
  wait_for "the restarted metadata server" mds_active
  echo "metadata server killed, started again after $down ms"
}
# Meanwhile a toggle through client A is sent SIGTERM a second after it began: how long it then
# takes to end is printed.
fault_osd_stop() {
  local stopped=$((2000 + RANDOM % 4000)) toggle began status ended
  kill -STOP "$(pid_of osd.0)"
  began=$(date +%s%N)
  (cd "$work/a/round-osd-stop/two" && exec "$zanth" 1) > /dev/null 2> "$work/terminated.err" &
  toggle=$!
  sleep 1
  kill -TERM "$toggle"
  pause "$((stopped - 1000))"
  kill -CONT "$(pid_of osd.0)"
  set +e
  wait "$toggle"
  status=$?
  set -e
  ended=$((($(date +%s%N) - began) / 1000000))
  echo "OSD stopped for $stopped ms; a toggle sent SIGTERM after 1000 ms ended after $ended ms," \
    "status $status"
}
fault_osd_restart() {
  local down=$((RANDOM % 2000)) pid
  pid=$(pid_of osd.0)
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  pause "$down"
  start_osd
  wait_for "the restarted OSD" osd_active
  echo "OSD killed, started again after $down ms"
}
# Waits until process `pid` sleeps in its retry of a lock held elsewhere.
waiting_for_lock() {
  local pid=$1 call
  for _ in $(seq 500); do
    call=$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null) || return 1
    [[ "$call" == 230 || "$call" == 35 ]] && return 0  # clock_nanosleep, nanosleep
    sleep 0.01
  done
  return 1
}
# Client A is killed while a program holds node 6's lock through it and a toggle of node 6
# through it waits for that lock; it is then mounted again.
fault_client_kill() {
  local killed waiter
  (cd "$work/a/round-client-kill/one" && exec "$zanth" 6) > "$work/waiter.out" \
    2> "$work/waiter.err" &
  waiter=$!
  waiting_for_lock "$waiter" || echo "(the toggle of node 6 did not wait)"
  kill -KILL "$(pid_of client.a)"
  killed=$(date +%s%N)
  umount -l "$work/a"
  # The holder's lock went with the client; the holder is told to end.
  echo go >&"$hold_input"
  exec {hold_input}>&-
  mount_documented a
  set +e
  wait "$waiter"
  echo $? > "$work/waiter.status"
  set -e
  echo "client a killed holding node 6's lock, mounted again after" \
    "$((($(date +%s%N) - killed) / 1000000)) ms; the toggle waiting for node 6 through it:" \
    "status $(cat "$work/waiter.status"), on standard error: $(tr '\n' '|' < "$work/waiter.err")"
}

# Judgements of one round's logs.
statuses_of() {  # LOG...: "N status S, ..." over the runs
  cat "$@" | awk '{print $1}' | sort -n | uniq -c | awk '{printf "%s%d x %s", (NR > 1 ? ", " : ""), $1, $2}'
}
longest_of() { cat "$@" | awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}'; }
within_bound() {  # LOG...: no run stopped by the guard, none longer than the bound
  ! cat "$@" | awk -v bound=$((run_bound * 1000)) '$1 == 124 || $1 == 137 || $2 > bound' | grep -q .
}
# Toggles of one node from several loops: the runs that exited 0 are each counted once: the
# flag's parity, and their reports alternate from "available" over the order the lock gave them.
toggles_counted() {  # NODE FLAG LOG...
  local node=$1 flag=$2
  shift 2
  local succeeded available
  succeeded=$(cat "$@" | awk '$1 == 0' | wc -l)
  available=$(cat "$@" | awk -v r="Node_${node}_Availible" '$1 == 0 && $3 == r' | wc -l)
  [[ "$flag" -eq $((succeeded % 2)) && "$available" -eq $(((succeeded + 1) / 2)) ]]
}
# Toggles of one node from one loop, in order: each run that exited 0 reports the flag flipped
# from the one before, except that a single run that failed when its client was killed under it
# may have flipped it too (its write can reach the OSD without its answer reaching the run).
toggles_in_order() {  # NODE FLAG LOG
  awk -v node="$1" -v flag="$2" '
    BEGIN { state = 0; doubtful = 0; flips_in_doubt = 0 }
    $1 == "nofolder" { next }
    $1 != 0 { if (!seen_failure) doubtful = 1; seen_failure = 1; next }
    {
      reported = ($3 == "Node_" node "_Availible") ? 1 : 0
      if (reported != 1 - state) {
        if (!doubtful || flips_in_doubt) exit 1
        flips_in_doubt = 1
      }
      state = reported
      doubtful = 0
    }
    END { if (state != flag) exit 1 }' "$3"
}

# --- One round: the workload through both clients, one fault at a moment from the seed.
# Node file 1 (6 records): toggles of nodes 1 and 2 through A, 2 and 3 through B; /ON 4-5 and
# /OFF 4-5 through both; the cooperating program adding to nodes 1-6 through both, `additions`
# times each. Node file 2 (3 records): /ON ALL and /OFF ALL through both, /LIST through both.
round() {  # LABEL FAULT
  local label=$1 fault=$2
  local dir=round-$label additions=25 killing=0
  [[ "$fault" == fault_client_kill ]] && killing=1
  local a=$work/a/$dir b=$work/b/$dir logs=$work/logs-$label
  mkdir -p "$a/one" "$a/two" "$logs"
  for _ in $(seq 50); do [[ -d "$b/two" ]] && break; sleep 0.1; done
  make_node_file "$a/one/nodes.dat" 6
  make_node_file "$a/two/nodes.dat" 3
  cp "$a/one/nodes.dat" "$work/before-one"
  cp "$a/two/nodes.dat" "$work/before-two"
  rm -f "$work/stop"
  echo "--- $label"

  local loops=() adders=()
  run_loop "$logs/toggle-1-a" "$a/one" 10 1 & loops+=($!)
  if ((killing)); then
    # Through the client that is killed only toggles of its own node, to be read in order, and
    # a holder of node 6's lock.
    rm -f "$work/hold.in" "$work/hold.out"
    mkfifo "$work/hold.in"
    (cd "$a/one" && exec "$peer" hold 6 < "$work/hold.in" > "$work/hold.out" 2>/dev/null) &
    exec {hold_input}> "$work/hold.in"
    wait_for "the holder of node 6" test -s "$work/hold.out"
  else
    run_loop "$logs/toggle-2-a" "$a/one" 10 2 & loops+=($!)
    pair_loop "$logs/switch-a" "$a/one" 5 "/ON 4-5" "/OFF 4-5" & loops+=($!)
    pair_loop "$logs/all-a" "$a/two" 5 "/ON ALL" "/OFF ALL" & loops+=($!)
    run_loop "$logs/list-a" "$a/two" 10 /LIST & loops+=($!)
    (cd "$a/one" && exec "$peer" add 1,2,3,4,5,6 "$additions") & adders+=($!)
  fi
  run_loop "$logs/toggle-2-b" "$b/one" 10 2 & loops+=($!)
  run_loop "$logs/toggle-3-b" "$b/one" 10 3 & loops+=($!)
  pair_loop "$logs/switch-b" "$b/one" 5 "/ON 4-5" "/OFF 4-5" & loops+=($!)
  pair_loop "$logs/all-b" "$b/two" 5 "/OFF ALL" "/ON ALL" & loops+=($!)
  run_loop "$logs/list-b" "$b/two" 10 /LIST & loops+=($!)
  (cd "$b/one" && exec "$peer" add 1,2,3,4,5,6 "$additions") & adders+=($!)

  local moment=$((500 + RANDOM % 2500)) fault_started
  pause "$moment"
  fault_started=$SECONDS
  # Not in a subshell: the faults draw from the seeded sequence.
  "$fault" > "$work/fault.out"
  echo "at $moment ms: $(cat "$work/fault.out")"
  local adders_ok=1
  for adder in "${adders[@]}"; do
    wait "$adder" || adders_ok=0
  done
  sleep 1
  touch "$work/stop"
  wait "${loops[@]}"
  echo "fault to the workload's end: $((SECONDS - fault_started)) s"

  # After the fault: a last change through each client, each seen at once through the other.
  run_logged "$logs/after" "$a/one" /OFF 4-5
  run_logged "$logs/after" "$b/one" /OFF 4-5
  run_logged "$logs/after" "$a/two" /OFF ALL
  run_logged "$logs/after-list-b" "$b/two" /LIST
  run_logged "$logs/after" "$b/two" /ON ALL
  run_logged "$logs/after-list-a" "$a/two" /LIST

  local all_logs after_logs=("$logs/after" "$logs/after-list-a" "$logs/after-list-b")
  mapfile -t all_logs < <(find "$logs" -type f ! -name '*.err' ! -name '*.out' | sort)
  echo "runs: $(cat "${all_logs[@]}" | wc -l) ($(statuses_of "${all_logs[@]}")), the longest" \
    "$(longest_of "${all_logs[@]}") ms"
  check "$label: every run ended within $run_bound s" within_bound "${all_logs[@]}"
  check "$label: every run after the fault exits 0 ($(statuses_of "${after_logs[@]}"))" \
    test "$(cat "${after_logs[@]}" | awk '$1 != 0' | wc -l)" -eq 0

  server_copy "$a/one/nodes.dat" "$work/server-one"
  server_copy "$a/two/nodes.dat" "$work/server-two"
  local flags=() node
  for node in 1 2 3; do flags[node]=$(byte_at "$work/server-one" $(((node - 1) * record))); done
  if ((killing)); then
    check "$label: the toggle waiting through the killed client failed ($(cat "$work/waiter.status"))" \
      test "$(cat "$work/waiter.status")" -ne 0
    check "$label: node 1's toggles through the killed client, in order, as the flag ends" \
      toggles_in_order 1 "${flags[1]}" "$logs/toggle-1-a"
    check "$label: node 2's toggles counted once each" toggles_counted 2 "${flags[2]}" \
      "$logs/toggle-2-b"
  else
    check "$label: node 1's toggles counted once each" toggles_counted 1 "${flags[1]}" \
      "$logs/toggle-1-a"
    check "$label: node 2's toggles from both clients counted once each" \
      toggles_counted 2 "${flags[2]}" "$logs/toggle-2-a" "$logs/toggle-2-b"
  fi
  check "$label: node 3's toggles counted once each" toggles_counted 3 "${flags[3]}" \
    "$logs/toggle-3-b"
  check "$label: the cooperating program's additions all ended" test "$adders_ok" -eq 1
  local node_count expected_count=$((${#adders[@]} * additions)) counts=() all_kept=1
  for node in 1 2 3 4 5 6; do
    node_count=$(count_of "$work/server-one" "$node")
    counts+=("$node_count")
    ((node_count == expected_count)) || all_kept=0
  done
  check "$label: nodes 1-6 kept all $expected_count additions each (${counts[*]})" \
    test "$all_kept" -eq 1
  # Whole files: the flags as judged, the counters as counted, every other byte as it was.
  cp "$work/before-one" "$work/expected-one"
  for node in 1 2 3; do
    # A node none of whose toggles took is as it was.
    if [[ "${flags[node]}" -eq 1 ]] || cat "$logs"/toggle-"$node"-? | grep -q '^0 '; then
      changed "$work/expected-one" "$node=${flags[node]}" > "$work/expected.next"
      mv "$work/expected.next" "$work/expected-one"
    fi
  done
  for node in 4 5; do
    changed "$work/expected-one" "$node=0" > "$work/expected.next"
    mv "$work/expected.next" "$work/expected-one"
  done
  take_counts "$work/server-one" "$work/expected-one" 1 2 3 4 5 6
  check "$label: node file 1 holds the changes and the additions, every other byte as it was" \
    cmp -s "$work/server-one" "$work/expected-one"
  cp "$work/before-two" "$work/expected-two"
  for node in 1 2 3; do
    changed "$work/expected-two" "$node=1" > "$work/expected.next"
    mv "$work/expected.next" "$work/expected-two"
  done
  check "$label: node file 2 ends as the last /ON ALL left it, every other byte as it was" \
    cmp -s "$work/server-two" "$work/expected-two"
  check "$label: a listing right after the other client's /OFF ALL shows it" \
    test "$(tr -d '\r' < "$logs/after-list-b.out" | grep -c 'UnAvalible$')" -eq 3
  check "$label: a listing right after the other client's /ON ALL shows it" \
    test "$(tr -d '\r' < "$logs/after-list-a.out" | grep -c ' Availible$')" -eq 3
}

# --- For the record: a pair of clients with the default settings, no fault. Node 2 toggled
# through both, node 3 through B beside it (a second process writing the same page there), the
# cooperating program adding to nodes 1 and 4 through both. Printed, not judged.
default_round() {
  local a=$work/plain-a/record b=$work/plain-b/record logs=$work/logs-default additions=60
  mount_client plain-a "$prefix-a"
  mount_client plain-b "$prefix-b"
  mkdir -p "$a" "$logs"
  for _ in $(seq 50); do [[ -d "$b" ]] && break; sleep 0.1; done
  make_node_file "$a/nodes.dat" 4
  rm -f "$work/stop"
  local loops=()
  run_loop "$logs/toggle-2-a" "$a" 150 2 & loops+=($!)
  run_loop "$logs/toggle-2-b" "$b" 150 2 & loops+=($!)
  run_loop "$logs/toggle-3-b" "$b" 150 3 & loops+=($!)
  (cd "$a" && exec "$peer" add 1,4 "$additions") & loops+=($!)
  (cd "$b" && exec "$peer" add 1,4 "$additions") & loops+=($!)
  touch "$work/stop"
  wait "${loops[@]}" || true
  server_copy "$a/nodes.dat" "$work/server-default"
  local succeeded available flag kept_1 kept_4
  succeeded=$(cat "$logs"/toggle-2-? | awk '$1 == 0' | wc -l)
  available=$(cat "$logs"/toggle-2-? | awk '$1 == 0 && $3 == "Node_2_Availible"' | wc -l)
  flag=$(byte_at "$work/server-default" "$record")
  kept_1=$(count_of "$work/server-default" 1)
  kept_4=$(count_of "$work/server-default" 4)
  echo "--- default client settings, for the record"
  echo "info  node 2: $succeeded toggles exited 0, $available reported it available" \
    "(counted once each: $(((succeeded + 1) / 2)); flag $flag, by parity $((succeeded % 2)))"
  echo "info  additions kept: node 1 $kept_1, node 4 $kept_4 of $((2 * additions)) each"
}

started=$SECONDS
fault_no_fault() { echo "no fault"; }
for name in ${ZANTH_CEPH_ROUNDS:-default no-fault mds-restart osd-stop osd-restart client-kill}; do
  case $name in
    default) default_round ;;
    *) round "$name" "fault_${name//-/_}" ;;
  esac
done
echo "ceph check: $failures failures in $((SECONDS - started)) s (seed $seed)"
((failures == 0))
