#!/usr/bin/env bash
# One node file shared by several machines, for real: a GlusterFS volume replicated on three
# servers, each a glusterd and its brick in a network namespace of its own, and FUSE clients of
# it in namespaces of their own, standing for the machines, all joined by a bridge in one more
# namespace. The volume has performance.quick-read and performance.stat-prefetch off, as
# docs/sharing.md asks of a volume that holds node files, and network.ping-timeout short enough
# to bound a stall. Clients are mounted by their fstab lines.
#
# On two default clients, and on two with direct I/O and no attribute or entry cache:
#   - toggles and /ON /OFF from both clients at once, while a cooperating program on each adds
#     to bytes 1-4 of the same records under the same locks: every count exact, no update lost,
#     every other byte as it was;
#   - a record locked through one client: a toggle through the other is error 70 after about a
#     second, the file unchanged;
#   - a node cut off, or a new copy renamed over nodes.dat, through one client while a toggle
#     through the other waits for its lock: the toggle sees the file as it is now;
#   - a toggle through one client right after the other replaced nodes.dat: it changes the new
#     file.
# A listing through a default client right after another client's change shows the change.
# Then faults at seeded random moments while three default clients toggle, switch ranges and ALL
# on and off, list, and add under the locks: a brick killed and restarted and healed, a brick
# stopped past the lock's patience and continued, one client cut off from one server and from
# all (nftables in its namespace), that client's glusterfs killed and the volume mounted again.
# Judged from the bricks' own folders: every run that exits 0 made its change, every other left
# its records as they were (save one that says it could not put them back), the toggles of a
# node shared by two clients match its flag, the additions are all kept, every run ends
# within its bound, and after the heal the three bricks hold the same bytes.
#
# Every process, mount, namespace and file the check makes is removed when it ends, however it
# ends; what a check killed outright left behind is removed by the next one.
#
# Usage: .ci/gluster_check.sh [ZANTH_BINARY]     (default: build/release/zanth; as root)
#        ZANTH_GLUSTER_SEED=N picks the faults' moments again as a failed run printed them;
#        ZANTH_GLUSTER_SHARED_ADDER=1 has the programs of two clients add to one record (below).
# Needs glusterfs-server, glusterfs-client, fuse3, iproute2, nftables, util-linux, perl and a
# C compiler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/engine_checks.sh"
root=$(cd "$here/.." && pwd)
zanth=$(realpath "${1:-$root/build/release/zanth}")

[[ $EUID -eq 0 ]] || { echo "gluster check: must run as root" >&2; exit 2; }
[[ -x "$zanth" ]] || { echo "gluster check: no binary at $zanth" >&2; exit 2; }
for tool in glusterd gluster glusterfs mount.glusterfs ip nsenter nft cc perl timeout; do
  command -v "$tool" >/dev/null || { echo "gluster check: $tool not found" >&2; exit 2; }
done

readonly record=317
readonly volume=zanth
# The namespaces' addresses: nothing outside them routes to this range, or from it.
readonly subnet=10.231.23
readonly servers=(1 2 3)
readonly clients=(a b c)
declare -A client_address=([a]=$subnet.11 [b]=$subnet.12 [c]=$subnet.13)
# A client gives up on a server that has not answered for this long (GlusterFS's default is 42
# s); every call through it waits at most about as long for a stopped or unreachable server.
readonly ping_timeout=5
# No run may take longer: the ping timeout, the lock's patience, and a call that met the stall
# late.
readonly run_bound=25

# --- Taking down: what a check made is found from its work folder alone, so that the next run
# can take down what one killed outright left behind.
take_down() {  # WORK
  local folder=$1 pid
  # Every process the check started names its work folder on its command line: the daemons,
  # the bricks, the clients, the runs. A stopped brick is continued so that it can end.
  local -a started=()
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    if { tr '\0' ' ' < "$proc/cmdline"; } 2>/dev/null | grep -qF -- "$folder/"; then
      started+=("$pid")
    fi
  done
  if ((${#started[@]})); then
    kill -CONT "${started[@]}" 2>/dev/null
    kill -TERM "${started[@]}" 2>/dev/null
    for _ in $(seq 50); do
      local alive=0
      for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      ((alive)) || break
      sleep 0.1
    done
    kill -KILL "${started[@]}" 2>/dev/null
  fi
  local mount_point
  while read -r _ mount_point _; do
    [[ "$mount_point" == "$folder"/* ]] && { umount "$mount_point" || umount -l "$mount_point"; }
  done < <(tac /proc/self/mounts)
  if [[ -f "$folder/namespaces" ]]; then
    while read -r namespace; do
      ip netns delete "$namespace" 2>/dev/null
    done < "$folder/namespaces"
  fi
  rm -rf "$folder"
}

for earlier in /tmp/zanth-gluster.*; do
  [[ -f "$earlier/owner" ]] || continue
  kill -0 "$(cat "$earlier/owner")" 2>/dev/null && continue  # a check still running
  echo "gluster check: taking down what an ended check left in $earlier"
  (set +e; take_down "$earlier")
done

work=$(mktemp -d /tmp/zanth-gluster.XXXXXX)
echo $$ > "$work/owner"
prefix=zanth-gl-$$
teardown() {
  local status=$?
  set +e
  trap - INT TERM
  local running
  mapfile -t running < <(jobs -p)
  ((${#running[@]})) && kill "${running[@]}" 2>/dev/null
  take_down "$work"
  wait 2>/dev/null
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM

seed=${ZANTH_GLUSTER_SEED:-$((($(date +%s%N) / 1000) % 32768))}
RANDOM=$seed
echo "gluster check: seed $seed (ZANTH_GLUSTER_SEED=$seed repeats the faults' moments)"

cc -O2 -Wall -Wextra -Werror -o "$work/record_peer" "$here/record_peer.c"
peer=$work/record_peer
mkdir -p "$work/log"

# --- The network: a bridge in a namespace of its own, each host a namespace with one link to it.
add_namespace() {
  ip netns add "$prefix-$1"
  echo "$prefix-$1" >> "$work/namespaces"
  ip -n "$prefix-$1" link set lo up
}
add_namespace lan
ip -n "$prefix-lan" link add switch type bridge
ip -n "$prefix-lan" link set switch up
add_host() {  # NAME ADDRESS
  add_namespace "$1"
  ip -n "$prefix-lan" link add "to-$1" type veth peer name eth0 netns "$prefix-$1"
  ip -n "$prefix-lan" link set "to-$1" master switch up
  ip -n "$prefix-$1" addr add "$2/24" dev eth0
  ip -n "$prefix-$1" link set eth0 up
}
for server in "${servers[@]}"; do add_host "s$server" "$subnet.$server"; done
for client in "${clients[@]}"; do add_host "$client" "${client_address[$client]}"; done
on_host() {  # NAME COMMAND...
  local host=$1
  shift
  nsenter --net="/run/netns/$prefix-$host" "$@"
}

# --- The servers: a glusterd each, its state, sockets and logs in the work folder. glusterd,
# the bricks it starts and the command line also write to fixed folders of the machine (a
# command history, the brick's log and socket, folders for features never used here): each
# server gets empty ones of its own, in a mount namespace that ends with its last process. The
# heal's report asks glusterd at its usual socket, which leads to this server's.
on_server() {  # N COMMAND...
  local server=$1
  shift
  # shellcheck disable=SC2016  # expanded by the namespace's own shell
  on_host "s$server" unshare --mount --propagation private sh -c '
    for folder in /run /var/lib/glusterd /var/log/glusterfs; do
      if [ -d "$folder" ]; then mount -t tmpfs zanth-gluster "$folder" || exit 2; fi
    done
    ln -s "$0" /run/glusterd.socket
    exec "$@"' "$work/s$server/run/glusterd.socket" "$@"
}
cli() {  # N ARGUMENT...
  local server=$1
  shift
  on_server "$server" gluster --mode=script --glusterd-sock="$work/s$server/run/glusterd.socket" \
    --log-file="$work/log/cli-$server.log" "$@"
}
# The same for commands that may take seconds themselves, as the command line does on a loaded
# machine: tried every half second until SECONDS have passed.
within() {  # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
for server in "${servers[@]}"; do
  state=$work/s$server
  mkdir -p "$state"/{state,run,brick}
  cat > "$state/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $state/state
    option run-directory $state/run
    option glusterd-sockfile $state/run/glusterd.socket
    option logdir $work/log
    option transport-type socket
    option transport.address-family inet
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option transport.socket.bind-address $subnet.$server
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  on_server "$server" glusterd -f "$state/glusterd.vol" -p "$state/glusterd.pid" \
    -l "$work/log/glusterd-$server.log"
done
for server in "${servers[@]}"; do
  wait_until 200 cli "$server" volume list >/dev/null 2>&1 || {
    echo "gluster check: glusterd $server did not start" >&2
    exit 1
  }
done
peers_connected() {
  [[ $(cli 1 pool list 2>/dev/null | grep -c 'Connected') -eq 3 ]]
}
for server in "${servers[@]:1}"; do cli 1 peer probe "$subnet.$server" >/dev/null; done
wait_until 300 peers_connected || { echo "gluster check: the peers did not join" >&2; exit 1; }
bricks=()
for server in "${servers[@]}"; do bricks+=("$subnet.$server:$work/s$server/brick/data"); done
# Bricks in the machine's root file system want `force`.
cli 1 volume create "$volume" replica 3 "${bricks[@]}" force >/dev/null
# A client cut off while it holds the replication's lock on the file (it takes the whole file
# for the writes of one handle) keeps every other client's writes waiting until each brick sees
# the client gone: 26 s once with the bricks' default keepalives. These see it within about 5 s.
for option in performance.quick-read=off performance.stat-prefetch=off \
              network.ping-timeout=$ping_timeout server.keepalive-time=2 \
              server.keepalive-interval=1 server.keepalive-count=3 \
              server.tcp-user-timeout=$ping_timeout; do
  cli 1 volume set "$volume" "${option%%=*}" "${option#*=}" >/dev/null
done
cli 1 volume start "$volume" >/dev/null
bricks_online() {
  [[ $(cli 1 volume status "$volume" detail 2>/dev/null | grep -c '^Online.*: Y') -eq 3 ]]
}
wait_until 300 bricks_online || { echo "gluster check: the bricks did not start" >&2; exit 1; }
brick_pid() {  # N
  cat "$work/s$1/run/vols/$volume/"*.pid
}
server_copy() {  # N PATH_IN_VOLUME
  echo "$work/s$1/brick/data/$2"
}

# --- The machines: each client mounted by its own fstab line, as a sysop would write it.
mount_client() {  # HOST NAME [OPTION,...]
  local host=$1 name=$2 options=${3:+,$3}
  local mount_point=$work/$name
  mkdir -p "$mount_point"
  echo "$subnet.1:/$volume $mount_point glusterfs" \
    "defaults,_netdev,backup-volfile-servers=$subnet.2:$subnet.3$options,log-file=$work/log/client-$name.log" \
    "0 0" > "$work/fstab-$name"
  on_host "$host" mount -T "$work/fstab-$name" "$mount_point"
  wait_until 100 eval "mountpoint -q '$mount_point' && [[ -d '$mount_point/.' ]]" || {
    echo "gluster check: client $name did not mount" >&2
    return 1
  }
}
client_pid() {  # NAME
  local pid
  pid=$(pgrep -f -x "/usr/sbin/glusterfs.* $work/$1" | head -1)
  [[ -n "$pid" ]] && echo "$pid"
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

# --- The checks of one pair of clients, in a folder of the volume.
checks_on() {  # LABEL FOLDER CLIENT_A CLIENT_B
  local label=$1 a=$work/$3/$2 b=$work/$4/$2 server
  server=$(server_copy 1 "$2")
  mkdir -p "$a"
  for _ in $(seq 50); do [[ -d "$b" ]] && break; sleep 0.1; done
  echo "--- $label ($((SECONDS - started)) s into the checks)"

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
    (set +e; cd "$dir" && for _ in $(seq "$toggles"); do
       "$zanth" 2; echo "status $?"
     done) > "$work/toggles-$side" 2>&1 &
    (set +e; cd "$dir" && for _ in $(seq "$switches"); do
       "$zanth" /ON 3-4; echo "status $?"; "$zanth" /OFF 3-4; echo "status $?"
     done) > "$work/switches-$side" 2>&1 &
    (cd "$dir" && exec "$peer" add "${added_by[$side]}" "$additions") &
  done
  wait
  local statuses toggled available flag node_2_before node_3_before
  node_2_before=$(count_of "$work/before" 2)
  node_3_before=$(count_of "$work/before" 3)
  # A run may meet 70 here: the cooperating programs wait in the lock call and are granted the
  # record as it is released, ahead of a run that tries again every 10 ms.
  statuses=$(cat "$work"/toggles-? "$work"/switches-? | grep '^status' | sort | uniq -c |
             tr -s ' ' | tr '\n' ',')
  check "$label: every run exits 0 or 70 (${statuses%,})" \
    test -z "$(cat "$work"/toggles-? "$work"/switches-? | grep '^status' | grep -v -x -e 'status 0' -e 'status 70')"
  toggled=$(cat "$work"/toggles-? | grep -c -x 'status 0' || true)
  available=$(cat "$work"/toggles-? | tr -d '\r' | grep -c '^Node 2 Availible$' || true)
  check "$label: of the $toggled toggles of node 2 that exit 0, every other one reports it available ($available)" \
    test "$available" -eq $(((toggled + 1) / 2))
  check "$label: node 2 ends as the number of its toggles says" \
    test "$(byte_at "$server/nodes.dat" $record)" -eq $((toggled % 2))
  local kept_2 kept_3
  kept_2=$(($(count_of "$server/nodes.dat" 2) - node_2_before))
  kept_3=$(($(count_of "$server/nodes.dat" 3) - node_3_before))
  check "$label: all $additions additions to node 2 kept ($kept_2)" \
    test "$kept_2" -eq "$additions"
  check "$label: all $additions additions to node 3 kept ($kept_3)" \
    test "$kept_3" -eq "$additions"
  flag=$(byte_at "$server/nodes.dat" $((2 * record)))
  # The expected file: the changes' fields, the additions, every other byte as it was.
  changed "$work/before" 2=$((toggled % 2)) > "$work/expected"
  changed "$work/expected" 3="$flag" 4="$flag" > "$work/expected.34" &&
    mv "$work/expected.34" "$work/expected"
  take_counts "$server/nodes.dat" "$work/expected" 2 3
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
  changed "$a/nodes.new" 2=1 > "$work/new" && cp "$work/new" "$a/nodes.new"
  changed "$work/new" 2=0 > "$work/expected"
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
  changed "$a/nodes.new" 2=1 > "$work/expected"
  run_in "$b" before-replace /LIST
  mv "$a/nodes.new" "$a/nodes.dat"
  run_in "$b" replaced 2
  check "$label: a toggle right after the other client replaced nodes.dat exits 0 ($(cat "$work/replaced.status")$(head -1 "$work/replaced.err" | sed 's/^/: /'))" \
    test "$(cat "$work/replaced.status")" -eq 0
  check "$label: ... and changes the new file" same_file "$server/nodes.dat" "$work/expected"
}

# A listing through a default client, right after another client changed the node it shows
# (the listing client having read the record just before): it must show the change.
fresh_listings() {  # FOLDER CHANGING_CLIENT LISTING_CLIENT
  local changing=$work/$2/$1 listing=$work/$3/$1 trials=20 stale=0 state
  mkdir -p "$changing"
  make_node_file "$changing/nodes.dat" 3
  for _ in $(seq 50); do [[ -f "$listing/nodes.dat" ]] && break; sleep 0.1; done
  echo "--- listings through a default client after another client's change ($((SECONDS - started)) s into the checks)"
  for trial in $(seq "$trials"); do
    run_in "$listing" listed-before /LIST 2
    if ((trial % 2)); then state=Availible; run_in "$changing" switched /ON 2
    else state=UnAvalible; run_in "$changing" switched /OFF 2
    fi
    run_in "$listing" listed /LIST 2
    tr -d '\r' < "$work/listed.out" | grep -qx "Node 2 $state" || stale=$((stale + 1))
  done
  check "listings through a default client show another client's change at once ($stale of $trials stale)" \
    test "$stale" -eq 0
}

# --- Faults at random moments while three default clients work on two node files.

# The flags of `nodes` as the servers hold them: of each, the value that two of the three
# bricks' copies agree on, so that a brick that is down or not healed yet does not count.
server_flags() {  # PATH_IN_VOLUME NODE...
  perl -e 'my ($work, $path, @nodes) = @ARGV; my @copies;
    for my $brick (1 .. 3) {
      open(my $in, "<:raw", "$work/s$brick/brick/data/$path") or die "$path: $!\n";
      local $/; push @copies, scalar <$in>;
    }
    for my $node (@nodes) {
      my $at = ($node - 1) * 317;
      my @flags = map { length($_) > $at ? ord(substr($_, $at, 1)) : -1 } @copies;
      print $flags[0] == $flags[1] || $flags[0] == $flags[2] ? $flags[0] : $flags[1];
    }
    print "\n";' "$work" "$@"
}

# One zanth run through a client, bounded: `timeout` ends it with TERM after `run_bound`
# seconds and kills it 5 s later. A folder the client cannot reach (its glusterfs killed) is
# status 200, no run.
bounded_run() {  # CLIENT FOLDER OUT ARGUMENT...
  local client=$1 folder=$2 out=$3
  shift 3
  # shellcheck disable=SC2016  # expanded by the shell that timeout starts
  timeout -k 5 "$run_bound" sh -c 'cd "$1" 2>/dev/null || exit 200; shift; exec "$@"' run \
    "$work/$client/$folder" "$zanth" "$@" > "$out.out" 2> "$out.err"
}

# Runs the actions in turn on nodes no other run changes, reading the servers' flags of them
# before and after each run: a line a run, "ACTION|STATUS|MS|BEFORE|AFTER|REPORTED|ERRORS".
owned_runs() {  # CLIENT FOLDER NAME NODES ACTION...
  local client=$1 folder=$2 name=$3 nodes=$4 turn=0
  shift 4
  local -a actions=("$@")
  set +e
  while [[ ! -e "$work/stop" ]]; do
    local action=${actions[turn % ${#actions[@]}]} before after status started
    # shellcheck disable=SC2086  # a list of nodes, an action's words
    before=$(server_flags "$folder/nodes.dat" $nodes)
    started=$(date +%s%N)
    # shellcheck disable=SC2086
    bounded_run "$client" "$folder" "$work/$name" $action
    status=$?
    # shellcheck disable=SC2086
    after=$(server_flags "$folder/nodes.dat" $nodes)
    echo "$action|$status|$((($(date +%s%N) - started) / 1000000))|$before|$after|$(
      tr -d '\r' < "$work/$name.out" | sed -n 's/^Node [0-9]* //p' | tr '\n' ' ')|$(
      tr '\n' '~' < "$work/$name.err")" >> "$work/$name.log"
    turn=$((turn + 1))
  done
}

# Runs that change a node other runs change too, or list: "ACTION|STATUS|MS|REPORTED|ERRORS".
shared_runs() {  # CLIENT FOLDER NAME ACTION...
  local client=$1 folder=$2 name=$3 turn=0
  shift 3
  local -a actions=("$@")
  set +e
  while [[ ! -e "$work/stop" ]]; do
    local action=${actions[turn % ${#actions[@]}]} status started
    started=$(date +%s%N)
    # shellcheck disable=SC2086
    bounded_run "$client" "$folder" "$work/$name" $action
    status=$?
    echo "$action|$status|$((($(date +%s%N) - started) / 1000000))|$(
      tr -d '\r' < "$work/$name.out" | sed -n 's/^Node [0-9]* //p' | tr '\n' ' ')|$(
      tr '\n' '~' < "$work/$name.err")" >> "$work/$name.log"
    turn=$((turn + 1))
  done
}

cut_off() {  # CLIENT SERVER...   (its packets to and from those servers dropped)
  local client=$1 addresses=
  shift
  for server in "$@"; do addresses+="${addresses:+, }$subnet.$server"; done
  on_host "$client" nft -f - <<EOF
table inet zanth_cut {
  chain out { type filter hook output priority 0; ip daddr { $addresses } drop; }
  chain in { type filter hook input priority 0; ip saddr { $addresses } drop; }
}
EOF
}
reconnect() { on_host "$1" nft delete table inet zanth_cut; }

heal_asked() { cli 1 volume heal "$volume" >/dev/null 2>&1; }
brick_started() {
  cli 1 volume start "$volume" force >/dev/null 2>&1 || return 1
  wait_until 30 bricks_online
}
healed() {
  [[ $(cli 1 volume heal "$volume" info 2>/dev/null | grep -c '^Number of entries: 0$') -eq 3 ]]
}

fault_started=0
say_fault() { echo "at $((SECONDS - fault_started)) s: $*"; }
tenths_between() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }
pause_tenths() { sleep "$(($1 / 10)).$(($1 % 10))"; }
seconds_of() { echo "$(($1 / 10)).$(($1 % 10)) s"; }

fault_brick_killed() {
  local server=$((RANDOM % 3 + 1)) down
  down=$(tenths_between 10 40)
  say_fault "brick $server killed, started again after $(seconds_of "$down")"
  kill -KILL "$(brick_pid "$server")"
  pause_tenths "$down"
  # glusterd may take the brick for running still, for as long as it has not seen it go.
  within 60 brick_started || {
    echo "FAIL  brick $server did not start again within 60 s"
    failures=$((failures + 1))
  }
  # The self-heal daemons take a moment to meet the brick again before they take a heal.
  within 30 heal_asked || say_fault "the heal of brick $server could not be asked for"
  # The runs go on meanwhile, so a file may stay listed as being healed; the heal at the end
  # is the one judged.
  within 30 healed || say_fault "brick $server not healed within 30 s of its start"
}
fault_brick_stopped() {
  local server=$((RANDOM % 3 + 1)) stopped
  stopped=$(tenths_between 15 40)
  say_fault "brick $server stopped for $(seconds_of "$stopped")"
  kill -STOP "$(brick_pid "$server")"
  pause_tenths "$stopped"
  kill -CONT "$(brick_pid "$server")"
}
fault_cut_from_one() {
  local server=$((RANDOM % 3 + 1)) cut
  cut=$(tenths_between 20 80)
  say_fault "client c cut off from server $server for $(seconds_of "$cut")"
  cut_off c "$server"
  pause_tenths "$cut"
  reconnect c
}
fault_cut_from_all() {
  local cut
  cut=$(tenths_between 70 100)
  say_fault "client c cut off from every server for $(seconds_of "$cut")"
  cut_off c "${servers[@]}"
  pause_tenths "$cut"
  reconnect c
}
fault_client_killed() {
  local down
  down=$(tenths_between 5 20)
  say_fault "client c's glusterfs killed, mounted again after $(seconds_of "$down")"
  kill -KILL "$(client_pid c)"
  pause_tenths "$down"
  umount "$work/c" 2>/dev/null || umount -l "$work/c"
  mount_client c c
}

faults_during_runs() {
  echo "--- faults at random moments during runs through three clients ($((SECONDS - started)) s into the checks)"
  local main=faults all=all
  mkdir -p "$work/a/$main" "$work/a/$all"
  make_node_file "$work/a/$main/nodes.dat" 8
  make_node_file "$work/a/$all/nodes.dat" 6 11
  cp "$work/a/$main/nodes.dat" "$work/before-main"
  cp "$work/a/$all/nodes.dat" "$work/before-all"
  for client in b c; do
    wait_until 100 test -f "$work/$client/$all/nodes.dat" || return 1
  done
  rm -f "$work/stop"
  local -a runners=()
  # Each node's changes come from one client, but for node 4, toggled through the two clients
  # that no fault cuts off: a run through a client that loses its servers while it changes a
  # node may be unable to put the node back, and then no count can tell whether it changed.
  owned_runs a "$main" own-1 1 1 & runners+=($!)
  owned_runs b "$main" own-2 2 2 & runners+=($!)
  owned_runs c "$main" own-3 3 3 & runners+=($!)
  owned_runs a "$main" own-5-6 "5 6" "/ON 5-6" "/OFF 5-6" & runners+=($!)
  owned_runs c "$main" own-7-8 "7 8" "/ON 7-8" "/OFF 7-8" & runners+=($!)
  owned_runs a "$all" own-all "1 2 3 4 5 6" "/ON ALL" "/OFF ALL" & runners+=($!)
  for client in a b; do
    shared_runs "$client" "$main" "shared-4-$client" 4 & runners+=($!)
  done
  shared_runs c "$main" list-main /LIST & runners+=($!)
  shared_runs c "$all" list-all /LIST & runners+=($!)
  # The cooperating program, on the two clients that no fault cuts off, 5 ms between rounds.
  # Each record it adds to is one that only one client's program adds to: where both added to
  # node 4 as well, one addition of 200 to 600 to it was missing in 7 of 18 runs under faults
  # (also in runs whose only faults were on the third client, and in 1 of 4 where no zanth run
  # changed that record), and in neither of 2 runs without faults. The cause is not found;
  # ZANTH_GLUSTER_SHARED_ADDER=1 makes that case again, judged alike.
  local added_by_b=1,5
  [[ -n "${ZANTH_GLUSTER_SHARED_ADDER:-}" ]] && added_by_b=1,4,5
  (cd "$work/a/$main" && exec "$peer" add 2,4 1000000 "$work/stop" 5) > "$work/add-a" 2>&1 &
  runners+=($!)
  (cd "$work/b/$main" && exec "$peer" add "$added_by_b" 1000000 "$work/stop" 5) > "$work/add-b" 2>&1 &
  runners+=($!)
  (cd "$work/b/$all" && exec "$peer" add 3 1000000 "$work/stop" 5) > "$work/add-all" 2>&1 &
  runners+=($!)

  fault_started=$SECONDS
  local -a faults=(fault_brick_killed fault_brick_stopped fault_cut_from_one fault_cut_from_all
                   fault_client_killed)
  # The order and the moments come from the seed.
  local index other swap
  for ((index = ${#faults[@]} - 1; index > 0; index--)); do
    other=$((RANDOM % (index + 1)))
    swap=${faults[index]}
    faults[index]=${faults[other]}
    faults[other]=$swap
  done
  for fault in "${faults[@]}"; do
    pause_tenths "$(tenths_between 5 30)"
    "$fault"
  done
  pause_tenths 30
  touch "$work/stop"
  say_fault "runs stopped"
  # A run ends within its bound; the cooperating programs end at their next round.
  local deadline=$((SECONDS + run_bound + 30)) overdue=0
  for runner in "${runners[@]}"; do
    while kill -0 "$runner" 2>/dev/null; do
      ((SECONDS < deadline)) || { overdue=1; break; }
      sleep 0.2
    done
  done
  check "every run and program stopped within $((run_bound + 30)) s of the end" test "$overdue" -eq 0
  ((overdue == 0)) || return 0
  wait "${runners[@]}" 2>/dev/null || true

  # Judged once the servers agree again.
  within 30 heal_asked || true
  local heal_started=$SECONDS
  check "the volume healed within 120 s of the end" within 120 healed
  say_fault "healed $((SECONDS - heal_started)) s after the heal was asked for"
  for file in "$main" "$all"; do
    check "the three bricks hold the same bytes of $file/nodes.dat after the heal" eval \
      "cmp -s '$(server_copy 1 "$file/nodes.dat")' '$(server_copy 2 "$file/nodes.dat")' &&
       cmp -s '$(server_copy 1 "$file/nodes.dat")' '$(server_copy 3 "$file/nodes.dat")'"
  done
  judge_runs "$main" "$all"
}

# Every record of AFTER against BEFORE: the bytes a change resets either all as they were or all
# as a change to the record's flag leaves them, the counter in bytes 1-4 anything, every other
# byte as it was.
only_changes_and_additions() {  # BEFORE AFTER
  perl -e 'my ($before_path, $after_path) = @ARGV;
    my ($before, $after) = map { open(my $in, "<:raw", $_) or die "$_: $!\n"; local $/; scalar <$in> } @ARGV;
    exit 1 if length $before != length $after;
    my @reset = (116, 153, 190, 221 .. 224, 226, 263 .. 270);
    my %changeable = map { $_ => 1 } (0, 225, 1 .. 4, @reset);
    for (my $base = 0; $base < length $before; $base += 317) {
      my ($old, $new) = (substr($before, $base, 317), substr($after, $base, 317));
      for my $at (0 .. 316) {
        exit 1 if !$changeable{$at} && substr($old, $at, 1) ne substr($new, $at, 1);
      }
      my $flag = substr($new, 0, 1);
      exit 1 if substr($new, 225, 1) ne $flag;
      my $untouched = join("", map { substr($old, $_, 1) } @reset);
      my $as_changed = join "", map { $_ >= 263 && $_ <= 266 ? "\0" : $_ >= 267 ? "\xff" : "\0" } @reset;
      my $now = join("", map { substr($new, $_, 1) } @reset);
      exit 1 unless $now eq $as_changed || ($now eq $untouched && substr($old, 0, 1) eq $flag);
    }' "$1" "$2"
}

# Every run's line against what the servers held before and after it.
judge_runs() {  # MAIN ALL
  local main=$1 all=$2
  perl -e '
    my @logs = @ARGV;
    my (%count, @wrong);
    my ($longest, $longest_what) = (0, "");
    for my $log (@logs) {
      my ($name) = $log =~ m{/([^/]+)\.log$};
      open(my $in, "<", $log) or die "$log: $!\n";
      my $previous;
      while (my $line = <$in>) {
        chomp $line;
        my ($action, $status, $ms, $before, $after, $reported, $errors) = split /\|/, $line, 7;
        $count{$status}++;
        ($longest, $longest_what) = ($ms, "$name $action") if $ms > $longest;
        push @wrong, "$name: $action ran past its bound ($status, $ms ms)"
          if $status == 124 || $status == 137;
        push @wrong, "$name: $action: the servers changed between two runs ($previous, then $before)"
          if defined $previous && $previous ne $before;
        $previous = $after;
        my $expected = $before;
        if ($status == 0) {
          if ($action =~ m{^/ON}) { $expected = "1" x length $before }
          elsif ($action =~ m{^/OFF}) { $expected = "0" x length $before }
          else { $expected = $before eq "0" ? "1" : "0" }
          my $said = join "", map { $_ eq "Availible" ? "1" : "0" } split " ", $reported;
          push @wrong, "$name: $action exited 0 reporting $said where the servers hold $after"
            if $said ne $after;
        } elsif ($errors =~ /cannot put back/) {
          $count{"could not put back"}++;
          next;
        }
        push @wrong, "$name: $action exited $status, the servers held $before before it and "
          . "$after after it, not $expected ($errors)" if $after ne $expected;
      }
    }
    print "runs on nodes of their own by status: ",
      join(", ", map { "$_: $count{$_}" } sort keys %count), "\n";
    print "longest: $longest ms ($longest_what)\n";
    print "WRONG $_\n" for @wrong;
  ' "$work"/own-*.log > "$work/judged"
  cat "$work/judged"
  check "every run that exited 0 made its change on the servers and said so, every other left its nodes as they were" \
    eval "! grep -q '^WRONG' '$work/judged'"

  # Node 4: as many toggles as its flag says, none lost, none doubled.
  local toggles unknown flag longest
  toggles=$(cut -d'|' -f2 "$work"/shared-4-?.log | grep -c -x 0 || true)
  unknown=$(cat "$work"/shared-4-?.log | grep -c 'cannot put back' || true)
  flag=$(server_flags "$main/nodes.dat" 4)
  echo "node 4 through two clients by status: $(cut -d'|' -f2 "$work"/shared-4-?.log |
    sort -n | uniq -c | awk '{ printf "%s%s: %s", (NR > 1 ? ", " : ""), $2, $1 }')"
  check "node 4: no toggle said it could not put back ($unknown)" test "$unknown" -eq 0
  check "node 4's flag ($flag) matches its $toggles toggles that exited 0" \
    test "$flag" -eq $((toggles % 2))
  echo "listings by status: $(cut -d'|' -f2 "$work"/list-*.log | sort -n | uniq -c |
    awk '{ printf "%s%s: %s", (NR > 1 ? ", " : ""), $2, $1 }')"
  # The manual promises one line on standard error for one failure.
  echo "failed runs with more than one line on standard error: $(cat "$work"/own-*.log \
    "$work"/shared-*.log "$work"/list-*.log | awk -F'|' '$2 != 0 && gsub(/~/, "~", $NF) > 1' |
    wc -l)"
  longest=$(cat "$work"/shared-*.log "$work"/list-*.log | cut -d'|' -f3 | sort -n | tail -1)
  check "every shared run and listing ended within $run_bound s (longest $longest ms)" \
    test -z "$(cat "$work"/shared-*.log "$work"/list-*.log | cut -d'|' -f2 | grep -x -e 124 -e 137)"
  check "every listing that exited 0 showed every node" \
    test -z "$(awk -F'|' '$2 == 0 && split($4, states, " ") != (FILENAME ~ /main/ ? 8 : 6)' \
      "$work"/list-main.log "$work"/list-all.log)"

  # The additions: every round each program made is kept, on top of what the file began with.
  for program in a b all; do
    check "the cooperating program on $program ended well$(grep -v '^added' "$work/add-$program" |
      head -1 | sed 's/^/: /')" test -z "$(grep -v '^added' "$work/add-$program")"
  done
  local added_a added_b added_all
  added_a=$(sed -n 's/^added //p' "$work/add-a")
  added_b=$(sed -n 's/^added //p' "$work/add-b")
  added_all=$(sed -n 's/^added //p' "$work/add-all")
  local -A expected_added=([1]=$added_b [2]=$added_a [4]=$added_a [5]=$added_b)
  [[ -n "${ZANTH_GLUSTER_SHARED_ADDER:-}" ]] && expected_added[4]=$((added_a + added_b))
  for node in 1 2 4 5; do
    local kept
    kept=$(($(count_of "$(server_copy 1 "$main/nodes.dat")" "$node") - $(count_of "$work/before-main" "$node")))
    check "all ${expected_added[$node]} additions to node $node kept ($kept)" \
      test "$kept" -eq "${expected_added[$node]}"
  done
  local kept_all
  kept_all=$(($(count_of "$(server_copy 1 "$all/nodes.dat")" 3) - $(count_of "$work/before-all" 3)))
  check "all $added_all additions to node 3 of the ALL file kept ($kept_all)" \
    test "$kept_all" -eq "$added_all"
  check "every byte of $main/nodes.dat that no change or addition touches as it was" \
    only_changes_and_additions "$work/before-main" "$(server_copy 1 "$main/nodes.dat")"
  check "every byte of $all/nodes.dat that no change or addition touches as it was" \
    only_changes_and_additions "$work/before-all" "$(server_copy 1 "$all/nodes.dat")"
}

started=$SECONDS
echo "gluster check: the servers took $SECONDS s to start"
for client in "${clients[@]}"; do mount_client "$client" "$client"; done
mount_client a coherent-a direct-io-mode=enable,attribute-timeout=0,entry-timeout=0
mount_client b coherent-b direct-io-mode=enable,attribute-timeout=0,entry-timeout=0
checks_on "default client settings" default a b
checks_on "direct I/O, no attribute or entry cache" coherent coherent-a coherent-b
fresh_listings fresh a b
faults_during_runs
echo "gluster check: $failures failures in $((SECONDS - started)) s"
((failures == 0))
