#!/usr/bin/env bash
# One node file shared by two machines, for real: a GlusterFS volume of one brick, served by a
# glusterd of its own in a network namespace of its own (on 127.0.0.2), and two FUSE clients of
# that volume standing for two machines. The volume has performance.quick-read and
# performance.stat-prefetch off, as docs/sharing.md asks of a volume that holds node files. On a
# pair of clients with the default settings, and on a pair with direct I/O and no attribute or
# entry cache:
#   - toggles and /ON /OFF from both clients at once, while a cooperating program on each adds
#     to bytes 1-4 of the same records under the same locks: every count exact, no update lost,
#     every other byte as it was;
#   - a record locked through one client: a toggle through the other is error 70 after about a
#     second, the file unchanged;
#   - a node cut off through one client while a toggle through the other waits for its lock:
#     "Invalid node number.", the file as cut;
#   - a new copy renamed over nodes.dat through one client while a toggle through the other
#     waits: the toggle changes the new file;
#   - a toggle through one client right after the other replaced nodes.dat: it changes the new
#     file.
# The brick's own folder is read for the server's bytes. Every process, mount, namespace and
# file the check makes is removed when it ends, however it ends.
#
# Usage: .ci/gluster_check.sh [ZANTH_BINARY]     (default: build/release/zanth; as root)
# Needs glusterfs-server, glusterfs-client, fuse3, iproute2, util-linux and a C compiler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
zanth=$(realpath "${1:-$root/build/release/zanth}")

[[ $EUID -eq 0 ]] || { echo "gluster check: must run as root" >&2; exit 2; }
[[ -x "$zanth" ]] || { echo "gluster check: no binary at $zanth" >&2; exit 2; }
for tool in glusterd gluster glusterfs ip nsenter cc; do
  command -v "$tool" >/dev/null || { echo "gluster check: $tool not found" >&2; exit 2; }
done

readonly record=317
work=$(mktemp -d /tmp/zanth-gluster.XXXXXX)
namespace=zanth-gluster-$$
volume=zanth
netns_made=0
mounts=()

teardown() {
  local status=$?
  set +e
  local running
  mapfile -t running < <(jobs -p)
  ((${#running[@]})) && kill "${running[@]}" 2>/dev/null && wait 2>/dev/null
  for mount in "${mounts[@]}"; do
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
  done
  for pid_file in "$work"/client-*.pid "$work"/run/vols/"$volume"/*.pid "$work/glusterd.pid"; do
    [[ -s "$pid_file" ]] && kill "$(cat "$pid_file")" 2>/dev/null
  done
  # Each process gets a moment to finish; then whatever is left is killed.
  for pid_file in "$work"/client-*.pid "$work"/run/vols/"$volume"/*.pid "$work/glusterd.pid"; do
    [[ -s "$pid_file" ]] || continue
    local pid
    pid=$(cat "$pid_file")
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  done
  ((netns_made)) && ip netns delete "$namespace"
  rm -rf "$work"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM

cc -O2 -Wall -Wextra -Werror -o "$work/record_peer" "$here/record_peer.c"
peer=$work/record_peer

# --- The server: glusterd and its state, sockets and logs in the work folder.
mkdir -p "$work"/{state,run,log,brick}
cat > "$work/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $work/state
    option run-directory $work/run
    option glusterd-sockfile $work/run/glusterd.socket
    option logdir $work/log
    option transport-type socket
    option transport.socket.bind-address 127.0.0.2
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
ip netns add "$namespace"
netns_made=1
ip netns exec "$namespace" ip link set lo up
in_namespace() { nsenter --net="/run/netns/$namespace" "$@"; }
# glusterd, the brick it starts and the command line also write to fixed folders of the
# machine (a command history, the brick's log and socket, folders for features never used
# here): each gets empty ones of its own, in a mount namespace that ends with its last process.
on_server() {
  # shellcheck disable=SC2016  # expanded by the namespace's own shell
  in_namespace unshare --mount --propagation private sh -c '
    for folder in /run /var/lib/glusterd /var/log/glusterfs; do
      if [ -d "$folder" ]; then mount -t tmpfs zanth-gluster "$folder" || exit 2; fi
    done
    exec "$@"' on_server "$@"
}
on_server glusterd -f "$work/glusterd.vol" -p "$work/glusterd.pid" -l "$work/log/glusterd.log"
cli() {
  on_server gluster --mode=script --glusterd-sock="$work/run/glusterd.socket" \
    --log-file="$work/log/cli.log" "$@"
}
for _ in $(seq 100); do
  cli volume list >/dev/null 2>&1 && break
  sleep 0.1
done
# One brick on a loopback address wants `force`.
cli volume create "$volume" "127.0.0.2:$work/brick/data" force >/dev/null
cli volume set "$volume" performance.quick-read off >/dev/null
cli volume set "$volume" performance.stat-prefetch off >/dev/null
cli volume start "$volume" >/dev/null

# --- The two machines: a client each.
mount_client() {  # NAME [OPTION...]
  local name=$1
  shift
  mkdir -p "$work/$name"
  in_namespace glusterfs --volfile-server=127.0.0.2 --volfile-id="$volume" \
    --log-file="$work/log/client-$name.log" -p "$work/client-$name.pid" "$@" "$work/$name"
  mounts+=("$work/$name")
  for _ in $(seq 100); do
    mountpoint -q "$work/$name" && [[ -d "$work/$name/." ]] && return 0
    sleep 0.1
  done
  echo "gluster check: client $name did not mount" >&2
  return 1
}

failures=0
check() {  # DESCRIPTION CONDITION...
  local description=$1
  shift
  if "$@"; then
    echo "ok    $description"
  else
    echo "FAIL  $description"
    failures=$((failures + 1))
  fi
}

# A node file of `records` records whose bytes follow a pattern, every availability flag and
# mirror flag 0x00.
make_node_file() {  # PATH RECORDS [SEED]
  perl -e 'my ($records, $seed) = @ARGV;
    for my $at (0 .. $records * 317 - 1) {
      my $offset = $at % 317;
      print chr(($offset == 0 || $offset == 225) ? 0 : ($at * 7 + $seed) % 251 + 1);
    }' "$2" "${3:-3}" > "$1"
}

# The file as a change of `node` to `flag` leaves it (the field resets included).
changed() {  # PATH NODE FLAG
  perl -e 'my ($path, $node, $flag) = @ARGV;
    open(my $in, "<:raw", $path) or die; local $/; my $bytes = <$in>;
    my $base = ($node - 1) * 317;
    substr($bytes, $base + $_, 1) = "\0" for (116, 153, 190, 221 .. 224, 226, 263 .. 266);
    substr($bytes, $base + $_, 1) = "\xff" for (267 .. 270);
    substr($bytes, $base + $_, 1) = chr($flag) for (0, 225);
    print $bytes;' "$@"
}

byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
count_at() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
same_file() { cmp -s "$1" "$2"; }

# Waits until process `pid` sleeps in its retry of a lock held elsewhere.
waiting_for_lock() {
  local pid=$1
  for _ in $(seq 500); do
    local call
    call=$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null) || return 1
    [[ "$call" == 230 || "$call" == 35 ]] && return 0  # clock_nanosleep, nanosleep
    sleep 0.01
  done
  return 1
}

# A holder of a record's lock through client `dir`, released at the line "go" on its input:
# `hold_start DIR NODE [cut N | replace FILE]`, then `hold_release`.
hold_start() {
  local dir=$1
  shift
  rm -f "$work/hold.in"
  mkfifo "$work/hold.in"
  (cd "$dir" && exec "$peer" hold "$@" < "$work/hold.in" > "$work/hold.out") &
  holder=$!
  exec {hold_input}> "$work/hold.in"
  for _ in $(seq 500); do
    [[ -s "$work/hold.out" ]] && return 0
    sleep 0.01
  done
  return 1
}
hold_release() {
  echo go >&"$hold_input"
  exec {hold_input}>&-
  wait "$holder"
}

run_in() {  # DIR NAME ARGUMENT...   (output in $work/NAME.out, errors in .err, status in .status)
  local dir=$1 name=$2
  shift 2
  set +e
  (cd "$dir" && exec "$zanth" "$@") > "$work/$name.out" 2> "$work/$name.err"
  echo $? > "$work/$name.status"
  set -e
}

# --- The checks, on one pair of clients, in a folder of the volume.
checks_on() {  # LABEL FOLDER CLIENT_A CLIENT_B
  local label=$1 a=$work/$3/$2 b=$work/$4/$2 server=$work/brick/data/$2
  mkdir -p "$a"
  for _ in $(seq 50); do [[ -d "$b" ]] && break; sleep 0.1; done
  echo "--- $label"

  # Toggles of node 2 and /ON 3-4 /OFF 3-4 from both clients while a program on client A adds to
  # node 2 and one on client B to node 3: each record's additions come from one client, and
  # zanth's runs through both clients meet them. Two clients' programs adding to one record lost
  # an addition now and then with no zanth run on that record: the volume's own loss, not one
  # that this check is about.
  local toggles=60 switches=25 additions=100
  make_node_file "$a/nodes.dat" 4
  cp "$a/nodes.dat" "$work/before"
  local -A added_by=([a]=2 [b]=3)
  for side in a b; do
    local dir=${!side}
    (cd "$dir" && for _ in $(seq "$toggles"); do
       "$zanth" 2; echo "status $?"
     done) > "$work/toggles-$side" 2>&1 &
    (cd "$dir" && for _ in $(seq "$switches"); do
       "$zanth" /ON 3-4; echo "status $?"; "$zanth" /OFF 3-4; echo "status $?"
     done) > "$work/switches-$side" 2>&1 &
    (cd "$dir" && exec "$peer" add "${added_by[$side]}" "$additions") &
  done
  wait
  local statuses toggled available flag node_2_before node_3_before
  node_2_before=$(count_at "$work/before" $((record + 1)))
  node_3_before=$(count_at "$work/before" $((2 * record + 1)))
  statuses=$(cat "$work"/toggles-? "$work"/switches-? | grep '^status' | sort | uniq -c |
             tr -s ' ' | tr '\n' ',')
  check "$label: every run exits 0 (${statuses%,})" \
    test "$statuses" == " $((2 * toggles + 4 * switches)) status 0,"
  toggled=$((2 * toggles))
  available=$(cat "$work"/toggles-? | tr -d '\r' | grep -c '^Node 2 Availible$' || true)
  check "$label: half of the $toggled toggles report node 2 available ($available)" \
    test "$available" -eq $((toggled / 2))
  check "$label: node 2 ends as it began, after an even number of toggles" \
    test "$(byte_at "$server/nodes.dat" $record)" -eq 0
  local kept_2 kept_3
  kept_2=$(($(count_at "$server/nodes.dat" $((record + 1))) - node_2_before))
  kept_3=$(($(count_at "$server/nodes.dat" $((2 * record + 1))) - node_3_before))
  check "$label: all $additions additions to node 2 kept ($kept_2)" \
    test "$kept_2" -eq "$additions"
  check "$label: all $additions additions to node 3 kept ($kept_3)" \
    test "$kept_3" -eq "$additions"
  flag=$(byte_at "$server/nodes.dat" $((2 * record)))
  # The expected file: the changes' fields, the additions, every other byte as it was.
  changed "$work/before" 2 0 > "$work/expected"
  changed "$work/expected" 3 "$flag" > "$work/expected.3" && mv "$work/expected.3" "$work/expected"
  changed "$work/expected" 4 "$flag" > "$work/expected.4" && mv "$work/expected.4" "$work/expected"
  for node in 2 3; do
    local at=$(((node - 1) * record + 1))
    dd if="$server/nodes.dat" of="$work/expected" bs=1 skip=$at seek=$at count=4 conv=notrunc \
      status=none
  done
  check "$label: nodes 3 and 4 switched together, every other byte as it was" \
    same_file "$server/nodes.dat" "$work/expected"

  # A lock held through client A, met through client B.
  make_node_file "$a/nodes.dat" 3
  cp "$a/nodes.dat" "$work/before"
  hold_start "$a" 2
  local started ended elapsed
  started=$(date +%s%N)
  run_in "$b" locked 2
  ended=$(date +%s%N)
  hold_release
  elapsed=$(((ended - started) / 1000000))
  check "$label: a lock held through the other client is error 70 ($(cat "$work/locked.status"))" \
    test "$(cat "$work/locked.status")" -eq 70
  check "$label: ... after about a second ($elapsed ms)" \
    test "$elapsed" -ge 950 -a "$elapsed" -le 3000
  check "$label: ... the file unchanged" same_file "$server/nodes.dat" "$work/before"

  # Node 3 cut off through client A while a toggle of it through client B waits.
  make_node_file "$a/nodes.dat" 3
  head -c $((2 * record)) "$a/nodes.dat" > "$work/expected"
  hold_start "$a" 3 cut 2
  (cd "$b" && exec "$zanth" 3) > "$work/cut.out" 2> "$work/cut.err" &
  local waiting=$!
  check "$label: a toggle of node 3 through the other client waits for its lock" \
    waiting_for_lock "$waiting"
  hold_release
  set +e; wait "$waiting"; echo $? > "$work/cut.status"; set -e
  check "$label: a node cut off meanwhile is an invalid node ($(cat "$work/cut.status"))" \
    grep -q 'Invalid node number' "$work/cut.out"
  check "$label: ... and the file stays as it was cut" same_file "$server/nodes.dat" "$work/expected"

  # A new copy renamed over nodes.dat through client A while a toggle through client B waits.
  make_node_file "$a/nodes.dat" 3
  make_node_file "$a/nodes.new" 3 5
  changed "$a/nodes.new" 2 1 > "$work/new" && cp "$work/new" "$a/nodes.new"
  changed "$work/new" 2 0 > "$work/expected"
  hold_start "$a" 2 replace nodes.new
  (cd "$b" && exec "$zanth" 2) > "$work/renamed.out" 2> "$work/renamed.err" &
  waiting=$!
  check "$label: a toggle of node 2 through the other client waits for its lock" \
    waiting_for_lock "$waiting"
  hold_release
  set +e; wait "$waiting"; echo $? > "$work/renamed.status"; set -e
  check "$label: a toggle that waited while nodes.dat was replaced changes the new file" \
    same_file "$server/nodes.dat" "$work/expected"
  check "$label: ... and says so ($(tr -d '\r' < "$work/renamed.out" | tail -1))" \
    grep -q 'Node 2 UnAvalible' "$work/renamed.out"

  # A toggle through client B right after client A replaced nodes.dat.
  make_node_file "$a/nodes.new" 3 7
  changed "$a/nodes.new" 2 1 > "$work/expected"
  run_in "$b" before-replace /LIST
  mv "$a/nodes.new" "$a/nodes.dat"
  run_in "$b" replaced 2
  check "$label: a toggle right after the other client replaced nodes.dat exits 0 ($(cat "$work/replaced.status")$(head -1 "$work/replaced.err" | sed 's/^/: /'))" \
    test "$(cat "$work/replaced.status")" -eq 0
  check "$label: ... and changes the new file" same_file "$server/nodes.dat" "$work/expected"
}

started=$SECONDS
mount_client default-a
mount_client default-b
checks_on "default client settings" default default-a default-b
mount_client coherent-a --direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0
mount_client coherent-b --direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0
checks_on "direct I/O, no attribute or entry cache" coherent coherent-a coherent-b
echo "gluster check: $failures failures in $((SECONDS - started)) s"
((failures == 0))
