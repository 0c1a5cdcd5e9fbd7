#!/usr/bin/env bash
# One node file shared by machines over MooseFS, under faults: a master, three chunkservers
# (every file kept in two copies) and mfsmount clients, each host in a network namespace of its
# own on a bridge of the check's own (10.231.61.0/24, reachable from nowhere else). For a pair of
# clients with the default cache mode and a pair with mfscachemode=DIRECT, both mounted with
# mfstimeout=10:
#   - toggles of node 2 from both clients at once while a cooperating program on each adds to
#     bytes 1-4 of nodes 1 to 3 under the same locks, in one file; /ON and /OFF of nodes 3-6
#     through one client and of ALL through the other, in another file; meanwhile, at moments
#     drawn from the seed, a chunkserver is killed and started again, the master is stopped for
#     a few seconds, and the master is killed and started again (with -a, as it must be after a
#     crash; CHANGELOG_SAVE_MODE=2). Judged once every fault has healed, on bytes read through
#     a client that caches nothing: every run ended within its bound, the toggles that exited 0
#     alternate and their count's parity is the flag, every successful /ON and /OFF is the
#     file's state where no later run changed it, every addition kept, every other byte as it
#     was.
# Then, on the first pair:
#   - the sharing document's check from two machines, as written there: a lock held through one
#     client, the check through the other says "status 70", and "status 0" once it is let go;
#   - a client killed while it locks a record: runs on that record through the other client are
#     error 70, others go on; once an administrator removes the dead session (mfscli -CRS), the
#     record can be changed again, and the killed client mounted again works;
#   - the master stopped for longer than mfstimeout: a toggle and a listing through a client
#     mounted with mfstimeout=10 end within their bound, and a toggle through a client with the
#     default (no timeout) waits the stop out and succeeds; the file holds what exited 0.
# Every process, mount, namespace and file of the check goes when it ends: it runs in PID and
# mount namespaces of its own, so that even a killed check leaves none of them behind.
#
# Usage: .ci/moose_check.sh [ZANTH_BINARY [SEED]]   (default: build/release/zanth; as root)
# Needs moosefs-master, moosefs-chunkserver, moosefs-client, moosefs-cli, fuse3, iproute2,
# util-linux, perl and a C compiler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/engine_checks.sh"
root=$(cd "$here/.." && pwd)

if [[ "${1:-}" != --inside ]]; then
  zanth=$(realpath "${1:-$root/build/release/zanth}")
  seed=${2:-$((RANDOM * 32768 + RANDOM))}
  [[ $EUID -eq 0 ]] || { echo "moose check: must run as root" >&2; exit 2; }
  [[ -x "$zanth" ]] || { echo "moose check: no binary at $zanth" >&2; exit 2; }
  for tool in mfsmaster mfschunkserver mfsmount mfscli ip nsenter unshare setpriv mountpoint \
              cc perl; do
    command -v "$tool" >/dev/null || { echo "moose check: $tool not found" >&2; exit 2; }
  done
  # The check proper is the first process of a PID namespace: when it ends, however it ends,
  # the kernel kills every daemon it started, and its mounts, its files (all in a tmpfs) and its
  # network namespaces go with its mount namespace. unshare waits for it and ignores TERM and INT, which are passed on; if this
  # shell is killed, the death signal reaches unshare and through it the check.
  setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount --propagation private \
    --mount-proc "$BASH" "${BASH_SOURCE[0]}" --inside "$zanth" "$seed" &
  unshared=$!
  pass_on() {
    local check
    check=$(cat "/proc/$unshared/task/$unshared/children" 2>/dev/null) || true
    [[ -n "$check" ]] && kill -TERM $check 2>/dev/null || true
  }
  trap pass_on TERM INT
  # The whole check within a bound of its own, whatever a daemon or a kernel wait holds up.
  (trap 'kill "$nap" 2>/dev/null; exit 0' TERM
   sleep 540 &
   nap=$!
   wait "$nap" && echo "moose check: not done after 540 s: stopped" >&2 && kill -TERM $$) &
  watchdog=$!
  status=0
  while true; do
    wait "$unshared" && status=0 || status=$?
    kill -0 "$unshared" 2>/dev/null || break
  done
  kill "$watchdog" 2>/dev/null || true
  exit "$status"
fi

zanth=$2
seed=$3
readonly record=317 net=10.231.61 bound=45
# The daemons write nothing to the machine's own folders or log: /run (where the network
# namespaces' names also go, and every file of the check) and MooseFS's default data folder get
# empty ones of the check's own, and the log socket, if there is one, leads nowhere; each
# daemon's messages go to a file.
mount -t tmpfs -o size=2g zanth-moose /run
work=/run/zanth-moose
mkdir -m 0700 "$work"
[[ -d /var/lib/mfs ]] && mount -t tmpfs zanth-moose /var/lib/mfs
[[ -S /dev/log ]] && mount --bind /dev/null /dev/log
# A FUSE connection whose daemon is gone can leave a process waiting for ever; aborting the
# connection ends every such wait.
mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl /sys/fs/fuse/connections
mkdir -p "$work/log" /run/netns

teardown() {
  local status=$?
  set +e
  # The mount table, not a stat of the mount point: a stat waits for a stalled master.
  local connection
  for connection in $(awk -v prefix="$work/" 'index($5, prefix) == 1 {
                        for (field = 7; $field != "-"; ++field) {}
                        if ($(field + 1) == "fuse") { sub(/.*:/, "", $3); print $3 } }' \
                      /proc/self/mountinfo); do
    echo 1 > "/sys/fs/fuse/connections/$connection/abort" 2>/dev/null
  done
  if ((status != 0)); then
    echo "--- the master's last lines"
    tail -n 15 "$work/log/master.log" 2>/dev/null
  fi
  kill -KILL -1 2>/dev/null
  wait 2>/dev/null
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM

echo "moose check: seed $seed (give it as the second argument to run the same faults again)"
RANDOM=$seed
# Draws from the seeded sequence in this shell: a subshell would draw from a reseeded one.
draw() { drawn=$(($1 + RANDOM % ($2 - $1 + 1))); }  # LOW HIGH

cc -O2 -Wall -Wextra -Werror -o "$work/record_peer" "$here/record_peer.c"
peer=$work/record_peer

# --- The network: a bridge in a namespace of its own, each host a namespace with one port on it.
ip netns add zanth-hub
ip -n zanth-hub link add name switch type bridge
ip -n zanth-hub link set switch up
host() {  # NAME ADDRESS
  ip netns add "$1"
  ip -n zanth-hub link add name "$1" type veth peer name eth0 netns "$1"
  ip -n zanth-hub link set dev "$1" master switch up
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
}
on() { local host=$1; shift; nsenter --net="/run/netns/$host" "$@"; }
master_address=$net.1
host master "$master_address"
for server in 1 2 3; do host "chunkserver-$server" "$net.1$server"; done
# mfscli waits for ever for a master that does not answer.
cli() { on master timeout 10 mfscli -H "$master_address" "$@"; }

# --- The master and the chunkservers. Each daemon is a session of its own, so that a signal to
# the check's process group reaches it only through the teardown, and a kill of its session
# takes its helper processes too.
mkdir -p "$work/master"
: > "$work/topology.cfg"
echo "* / rw,alldirs,admin,maproot=0:0" > "$work/exports.cfg"
# SESSION_SUSTAIN_TIME stays at its default, a day: a killed client's locks stay as long.
cat > "$work/master.cfg" <<EOF
WORKING_USER = root
WORKING_GROUP = root
NICE_LEVEL = 0
DATA_PATH = $work/master
EXPORTS_FILENAME = $work/exports.cfg
TOPOLOGY_FILENAME = $work/topology.cfg
CHANGELOG_SAVE_MODE = 2
MATOML_LISTEN_HOST = $master_address
MATOCS_LISTEN_HOST = $master_address
MATOCL_LISTEN_HOST = $master_address
REPLICATIONS_DELAY_INIT = 0
EOF
# The metadata of a new, empty file system, as the package ships it.
printf 'MFSM NEW' > "$work/master/metadata.mfs"
master_pid=
start_master() {  # [OPTION...]
  setsid nsenter --net=/run/netns/master mfsmaster -f "$@" -c "$work/master.cfg" \
    >> "$work/log/master.log" 2>&1 &
  master_pid=$!
}
master_answers() { cli -SIG >/dev/null 2>&1; }
chunkservers_connected() {  # COUNT
  [[ $(cli -SCS 2>/dev/null | grep -c '^chunk servers:') -eq $1 ]]
}
declare -A chunkserver_pid
start_chunkserver() {  # NUMBER
  local folder=$work/chunkserver-$1
  setsid nsenter --net="/run/netns/chunkserver-$1" mfschunkserver -f -c "$folder/chunkserver.cfg" \
    >> "$work/log/chunkserver-$1.log" 2>&1 &
  chunkserver_pid[$1]=$!
}
for server in 1 2 3; do
  folder=$work/chunkserver-$server
  mkdir -p "$folder/disk"
  echo "$folder/disk" > "$folder/disks.cfg"
  cat > "$folder/chunkserver.cfg" <<EOF
WORKING_USER = root
WORKING_GROUP = root
NICE_LEVEL = 0
DATA_PATH = $folder
HDD_CONF_FILENAME = $folder/disks.cfg
HDD_LEAVE_SPACE_DEFAULT = 16MiB
MASTER_HOST = $master_address
MASTER_RECONNECTION_DELAY = 1
BIND_HOST = $net.1$server
CSSERV_LISTEN_HOST = $net.1$server
EOF
done
start_master
wait_until 100 master_answers || { echo "moose check: the master did not start" >&2; exit 1; }
for server in 1 2 3; do start_chunkserver "$server"; done
wait_until 100 chunkservers_connected 3 ||
  { echo "moose check: the chunkservers did not connect" >&2; exit 1; }

# --- The clients, each a machine of its own.
declare -A client_pid
client_address=20
mount_client() {  # NAME [OPTION...]
  local name=$1
  shift
  [[ -e "/run/netns/$name" ]] || host "$name" "$net.$((client_address++))"
  mkdir -p "$work/$name"
  setsid nsenter --net="/run/netns/$name" mfsmount -f "$work/$name" -H "$master_address" "$@" \
    >> "$work/log/client-$name.log" 2>&1 &
  client_pid[$name]=$!
  wait_until 100 client_mounted "$work/$name" ||
    { echo "moose check: client $name did not mount" >&2; return 1; }
}
client_mounted() { mountpoint -q "$1" && stat "$1/." >/dev/null 2>&1; }

phase() { echo "--- $* (at $((SECONDS - started)) s)"; }


# A node file of `records` records whose bytes follow a pattern, every availability flag and
# mirror flag 0x00.
make_node_file() {  # PATH RECORDS SEED
  perl -e 'my ($records, $seed) = @ARGV;
    for my $at (0 .. $records * 317 - 1) {
      my $offset = $at % 317;
      print chr(($offset == 0 || $offset == 225) ? 0 : ($at * 7 + $seed) % 251 + 1);
    }' "$2" "$3" > "$1"
}

flag_of() { od -An -tu1 -j $((($2 - 1) * record)) -N1 "$1" | tr -d ' '; }  # PATH NODE
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The server's bytes: read through a client that caches nothing, once the faults have healed.
server_copy() {  # FOLDER_ON_THE_VOLUME COPY
  cat "$work/reader/$1/nodes.dat" > "$2"
}

# One run of zanth in a folder of a client, bounded; prints its status, its time in ms and the
# last line of its output. 200: the folder itself could not be entered, so nothing ran.
timed_run() {  # DIR ARGUMENT...
  local dir=$1 output status=0 started
  shift
  started=$(now_ms)
  output=$(cd "$dir" 2>/dev/null || exit 200
           exec timeout -k 5 "$bound" "$zanth" "$@" 2>>"$work/log/zanth-errors") || status=$?
  echo "$status $(($(now_ms) - started)) $(printf '%s\n' "$output" | tr -d '\r' | tail -n 1)"
}
statuses_of() { cut -d' ' -f1 "$@" | sort -n | uniq -c | awk '{printf "%s%d x %d", (NR > 1 ? ", " : ""), $1, $2}'; }
slowest_of() { cut -d' ' -f2 "$@" | sort -n | tail -n 1; }
out_of_bound() { ! grep -qE '^(124|137) ' "$@"; }

# A holder of a record's lock through a client, released at the line "go" on its input.
hold_start() {  # DIR NODE
  rm -f "$work/hold.in"
  mkfifo "$work/hold.in"
  (cd "$1" && exec "$peer" hold "$2" < "$work/hold.in" > "$work/hold.out") &
  holder=$!
  exec {hold_input}> "$work/hold.in"
  wait_until 100 test -s "$work/hold.out"
}
hold_release() {
  echo go >&"$hold_input"
  exec {hold_input}>&-
  wait "$holder" || true
}

# --- Faults at moments drawn from the seed: a chunkserver killed and started again, the
# master stopped for a while, the master killed and started again.
faults() {
  local victim down stop
  draw 2 5 && sleep "$drawn"
  draw 1 3 && victim=$drawn
  draw 2 5 && down=$drawn
  echo "      fault: chunkserver $victim killed, started again after $down s (at $((SECONDS - started)) s)"
  kill -KILL -- "-${chunkserver_pid[$victim]}"
  wait "${chunkserver_pid[$victim]}" 2>/dev/null || true
  sleep "$down"
  start_chunkserver "$victim"
  draw 2 5 && sleep "$drawn"
  draw 2 6 && stop=$drawn
  echo "      fault: master stopped for $stop s (at $((SECONDS - started)) s)"
  kill -STOP -- "-$master_pid"
  sleep "$stop"
  kill -CONT -- "-$master_pid"
  draw 2 5 && sleep "$drawn"
  draw 1 3 && down=$drawn
  echo "      fault: master killed, started again after $down s (at $((SECONDS - started)) s)"
  kill -KILL -- "-$master_pid"
  wait "$master_pid" 2>/dev/null || true
  sleep "$down"
  # A master that did not stop cleanly finds no metadata.mfs and must be told to rebuild it
  # from its last saved copy and the change logs.
  start_master -a
  local restarted=$SECONDS
  wait_until 300 master_answers || echo "      the master did not come back"
  echo "      the master answers again after $((SECONDS - restarted)) s"
  sleep 4
}

# --- Concurrent runs through two clients while the faults happen; judged once they healed.
workload() {  # LABEL CLIENT_A CLIENT_B
  local label=$1 a=$work/$2/$1 b=$work/$3/$1 results=$work/$1
  mkdir -p "$a/toggles" "$a/switches" "$results"
  wait_until 50 test -d "$b/switches"
  make_node_file "$a/toggles/nodes.dat" 4 3
  make_node_file "$a/switches/nodes.dat" 8 5
  cp "$a/toggles/nodes.dat" "$results/toggles.before"
  cp "$a/switches/nodes.dat" "$results/switches.before"
  phase "$label: toggles, /ON and /OFF and additions from two clients under faults"
  local stop=$results/stop pids=()
  for side in a b; do
    local dir=${!side}
    (while [[ ! -e "$stop" ]]; do timed_run "$dir/toggles" 2; done) > "$results/toggles-$side" &
    pids+=($!)
    (while [[ ! -e "$stop" ]]; do
       for node in 1 2 3; do
         if (cd "$dir/toggles" 2>/dev/null && exec timeout -k 5 "$bound" "$peer" add "$node" 1) \
              2>>"$work/log/peer-errors"; then
           echo "$node added"
         else
           echo "$node failed"
         fi
       done
     done) > "$results/additions-$side" &
    pids+=($!)
  done
  # Through A, /ON and /OFF of nodes 3-6 by turns; through B, of ALL. Each line: the flag the
  # run sets, then what timed_run says.
  (flag=1; while [[ ! -e "$stop" ]]; do
     if ((flag)); then echo "1 $(timed_run "$a/switches" /ON 3-6)"
     else echo "0 $(timed_run "$a/switches" /OFF 3-6)"; fi
     flag=$((1 - flag))
   done) > "$results/switches-a" &
  pids+=($!)
  (flag=1; while [[ ! -e "$stop" ]]; do
     if ((flag)); then echo "1 $(timed_run "$b/switches" /ON ALL)"
     else echo "0 $(timed_run "$b/switches" /OFF ALL)"; fi
     flag=$((1 - flag))
   done) > "$results/switches-b" &
  pids+=($!)
  faults
  local faults_ended=$SECONDS
  touch "$stop"
  wait "${pids[@]}"
  local ended=$SECONDS
  wait_until 300 chunkservers_connected 3 || echo "      not every chunkserver is back"
  echo "      the runs ended $((ended - faults_ended)) s after the last fault, every chunkserver back $((SECONDS - ended)) s later"
  judge "$label" "$results"
}

judge() {  # LABEL RESULTS
  local label=$1 results=$2
  server_copy "$label/toggles" "$results/toggles.server"
  server_copy "$label/switches" "$results/switches.server"
  cut -d' ' -f2- "$results/switches-a" > "$results/switch-runs-a"
  cut -d' ' -f2- "$results/switches-b" > "$results/switch-runs-b"
  local runs=("$results"/toggles-? "$results"/switch-runs-?)
  check "$label: every run ended within $bound s (slowest $(slowest_of "${runs[@]}") ms; statuses: $(statuses_of "${runs[@]}"))" \
    out_of_bound "${runs[@]}"

  # Toggles: serialised by the lock, those that exited 0 say available and unavailable by
  # turns, and the flag is their count's parity; a failed run that changed the file, or a
  # success the engine lost, breaks one or the other.
  local succeeded available flag
  succeeded=$(cat "$results"/toggles-? | grep -c '^0 ' || true)
  available=$(cat "$results"/toggles-? | grep -c '^0 [0-9]* Node 2 Availible$' || true)
  flag=$(flag_of "$results/toggles.server" 2)
  check "$label: of the $succeeded toggles that exited 0, $available said available" \
    test "$available" -eq $(((succeeded + 1) / 2))
  check "$label: node 2's flag ($flag) is the parity of the toggles that exited 0" \
    test "$flag" -eq $((succeeded % 2))
  local node expected=$results/toggles.expected
  cp "$results/toggles.before" "$expected"
  if ((succeeded > 0)); then
    changed "$results/toggles.before" "2=$flag" > "$expected"
  fi
  for node in 1 2 3; do
    local added failed kept
    added=$(cat "$results"/additions-? | grep -c "^$node added" || true)
    failed=$(cat "$results"/additions-? | grep -c "^$node failed" || true)
    kept=$(($(count_of "$results/toggles.server" "$node") - $(count_of "$results/toggles.before" "$node")))
    if ((failed == 0)); then
      check "$label: all $added additions to node $node kept ($kept)" test "$kept" -eq "$added"
    else
      # An addition whose write or sync failed may or may not have reached the disks.
      check "$label: node $node kept its $added additions, and no more than the $failed that failed ($kept)" \
        test "$kept" -ge "$added" -a "$kept" -le $((added + failed))
    fi
  done
  take_counts "$results/toggles.server" "$expected" 1 2 3
  check "$label: the toggled file holds those changes and every other byte as it was" \
    same_file "$results/toggles.server" "$expected"

  # Switches: only B changes nodes 1, 2, 7 and 8, one run after another, so they hold what its
  # last successful run set; nodes 3-6 are switched together by both.
  local last_b last_a ever_on=0 ever_on_b=0
  last_b=$(grep -E '^[01] 0 ' "$results/switches-b" | tail -n 1 | cut -c1)
  last_a=$(grep -E '^[01] 0 ' "$results/switches-a" | tail -n 1 | cut -c1)
  grep -q '^1 0 ' "$results/switches-b" && ever_on_b=1
  grep -q '^1 0 ' "$results/switches-a" && ever_on=1
  ((ever_on_b)) && ever_on=1
  local outer_flags="" inner_flags=""
  for node in 1 2 7 8; do outer_flags+=$(flag_of "$results/switches.server" "$node"); done
  for node in 3 4 5 6; do inner_flags+=$(flag_of "$results/switches.server" "$node"); done
  check "$label: nodes 1, 2, 7, 8 hold what the last /ON ALL or /OFF ALL that exited 0 set ($outer_flags, ${last_b:-none})" \
    test "$outer_flags" == "$(printf '%s%s%s%s' "${last_b:-0}" "${last_b:-0}" "${last_b:-0}" "${last_b:-0}")"
  check "$label: nodes 3-6 were switched together ($inner_flags), as one of the last successful runs set them (${last_a:-none}, ${last_b:-none})" \
    eval '[[ "$inner_flags" =~ ^(0000|1111)$ && ( "${inner_flags:0:1}" == "${last_a:-0}" || "${inner_flags:0:1}" == "${last_b:-0}" ) ]]'
  local changes=()
  ((ever_on_b)) && changes+=("1=${last_b}" "2=${last_b}" "7=${last_b}" "8=${last_b}")
  ((ever_on)) && for node in 3 4 5 6; do changes+=("$node=${inner_flags:0:1}"); done
  changed "$results/switches.before" "${changes[@]}" > "$results/switches.expected"
  check "$label: the switched file holds those changes and every other byte as it was" \
    same_file "$results/switches.server" "$results/switches.expected"
}

# --- A client killed while it locks a record.
killed_client() {  # CLIENT_A CLIENT_B (B is killed)
  local a=$work/$1/killed b=$work/$2/killed results=$work/killed
  local b_options=("${@:3}")
  phase "a client killed while it locks node 3"
  mkdir -p "$a" "$results"
  wait_until 50 test -d "$b"
  make_node_file "$a/nodes.dat" 4 9
  cp "$a/nodes.dat" "$results/before"
  hold_start "$b" 3
  kill -KILL -- "-${client_pid[$2]}"
  wait "${client_pid[$2]}" 2>/dev/null || true
  for _ in 1 2 3; do timed_run "$a" 3; sleep 1; done > "$results/locked"
  check "the record locked by the killed client stays locked: $(statuses_of "$results/locked") after up to $(slowest_of "$results/locked") ms" \
    test "$(statuses_of "$results/locked")" == "3 x 70"
  timed_run "$a" 2 > "$results/other"
  check "a toggle of another record of that file exits 0 ($(cut -d' ' -f1 "$results/other"))" \
    grep -q '^0 ' "$results/other"
  local sessions
  sessions=$(cli -SMS 2>/dev/null | awk -F'\t' '/^inactive mounts/ {print $2}')
  check "the master keeps the killed client's session (${sessions:-none})" \
    test "$(echo "$sessions" | grep -c .)" -eq 1
  local removed=0
  cli "-CRS/$sessions" >/dev/null && removed=1
  check "mfscli -CRS/$sessions removes it" test "$removed" -eq 1
  timed_run "$a" 3 > "$results/freed"
  check "then node 3 toggles through the other client ($(cut -d' ' -f1,2 "$results/freed" | sed 's/ / after /') ms)" \
    grep -q '^0 ' "$results/freed"
  server_copy killed "$results/server"
  changed "$results/before" 2=1 3=1 > "$results/expected"
  check "... and the file holds both toggles, every other byte as it was" \
    same_file "$results/server" "$results/expected"
  hold_release
  umount -l "$work/$2"
  mount_client "$2" "${b_options[@]}"
  timed_run "$b" 3 > "$results/remounted"
  check "the killed client, mounted again, toggles node 3 back ($(cut -d' ' -f1 "$results/remounted"))" \
    grep -q '^0 [0-9]* Node 3 UnAvalible$' "$results/remounted"
}

# --- The master stopped for longer than the clients' mfstimeout.
stalled_master() {  # CLIENT_WITH_TIMEOUT CLIENT_WITHOUT
  local a=$work/$1/stall plain=$work/$2/stall results=$work/stall stall=25
  phase "the master stopped for $stall s"
  mkdir -p "$a" "$results"
  wait_until 50 test -d "$plain"
  make_node_file "$a/nodes.dat" 4 11
  cp "$a/nodes.dat" "$results/before"
  kill -STOP -- "-$master_pid"
  local started
  started=$(now_ms)
  timed_run "$a" 2 > "$results/bounded" &
  local bounded=$!
  timed_run "$a" /LIST > "$results/listing" &
  local listing=$!
  timed_run "$plain" 3 > "$results/waiting" &
  local waiting=$!
  while (($(now_ms) - started < stall * 1000)); do sleep 0.2; done
  kill -CONT -- "-$master_pid"
  wait "$bounded" "$listing" "$waiting"
  # How long the runs take, and whether they fail, varies from one stop to the next (see the
  # sharing document); what must hold is that each ends within its bound and tells the truth.
  local run line changes=()
  for run in bounded listing waiting; do
    line=$(cut -d' ' -f3- "$results/$run")
    echo "      $run: status $(cut -d' ' -f1 "$results/$run") after $(cut -d' ' -f2 "$results/$run") ms${line:+: $line}"
  done
  check "a toggle and a listing through a client with mfstimeout=10 end within $bound s" \
    out_of_bound "$results/bounded" "$results/listing"
  check "a toggle through a client with the default mfstimeout waits the stop out and exits 0: $(cut -d' ' -f1,2 "$results/waiting" | sed 's/ / after /') ms" \
    eval '[[ $(cut -d" " -f1 "$results/waiting") == 0 && $(cut -d" " -f2 "$results/waiting") -ge $((stall * 1000)) ]]'
  grep -q '^0 ' "$results/bounded" && changes+=("2=1")
  grep -q '^0 ' "$results/waiting" && changes+=("3=1")
  server_copy stall "$results/server"
  changed "$results/before" "${changes[@]}" > "$results/expected"
  check "... and the file holds the toggles that exited 0 and no other change" \
    same_file "$results/server" "$results/expected"
}

# --- The sharing document's check from two machines, its commands as written there: a lock held
# through one client, the check through the other.
documented_lock_check() {  # CLIENT_A CLIENT_B
  local a=$work/$1/recipe b=$work/$2/recipe results=$work/recipe document=$root/docs/sharing.md
  local holder checker
  holder=$(fenced_block "$document" F_SETLK)
  checker=$(fenced_block "$document" 'echo "status $?"')
  phase "the sharing document's check that locks reach the server"
  mkdir -p "$a" "$results" "$work/bin"
  ln -sf "$zanth" "$work/bin/zanth"
  wait_until 50 test -d "$b"
  make_node_file "$a/nodes.dat" 3 13
  rm -f "$work/recipe.in"
  mkfifo "$work/recipe.in"
  (cd "$a" && exec bash -c "$holder" < "$work/recipe.in" > "$results/held" 2>&1) &
  local holding=$!
  exec {recipe_input}> "$work/recipe.in"
  wait_until 100 grep -q locked "$results/held"
  local held free
  held=$(cd "$b" && PATH=$work/bin:$PATH bash -c "$checker" 2>/dev/null) || true
  echo >&"$recipe_input"
  exec {recipe_input}>&-
  wait "$holding" || true
  free=$(cd "$b" && PATH=$work/bin:$PATH bash -c "$checker" 2>/dev/null) || true
  check "a lock held through one client: the check through the other says \"$held\"" \
    test "$held" == "status 70"
  check "once it is let go: \"$free\"" test "$free" == "status 0"
}

# The fenced sh block of a document whose text holds `marker`, without its fences.
fenced_block() {  # DOCUMENT MARKER
  awk -v marker="$2" '
    /^ *```/ {
      if (inside) { inside = 0; if (index(text, marker)) { printf "%s", text; exit } next }
      if ($0 ~ /^ *```sh$/) { inside = 1; text = "" }
      next
    }
    inside { sub(/^  /, ""); text = text $0 "\n" }' "$1"
}

started=$SECONDS
timeout_options=(-o mfstimeout=10)
direct_options=(-o "mfstimeout=10,mfscachemode=DIRECT")
mount_client reader -o mfscachemode=DIRECT
mount_client default-a "${timeout_options[@]}"
mount_client default-b "${timeout_options[@]}"
workload "default cache mode" default-a default-b
mount_client direct-a "${direct_options[@]}"
mount_client direct-b "${direct_options[@]}"
workload "mfscachemode=DIRECT" direct-a direct-b
documented_lock_check default-a default-b
killed_client default-a default-b "${timeout_options[@]}"
mount_client plain
stalled_master default-a plain
echo "moose check: $failures failures in $((SECONDS - started)) s"
((failures == 0))
