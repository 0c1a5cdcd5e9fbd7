#!/usr/bin/env bash
# The recipes of the documents do what they are for, run as a user would copy them: the
# maintenance script and the crontab lines bring every node up (or down) although another
# process holds a record past zanth's second of patience; the two-machine lock check tells a
# held lock from a free one; a run cut short by `timeout --preserve-status` gives 0 exactly when
# its change was made; the jq pipeline lists the available nodes. The recipes' folder /srv/nodes becomes a folder of the test's own, and
# the record lock that stands in for the other process is the lock check's own holder.
#
# Usage: recipes_test.sh ZANTH_BINARY README SCRIPTING_DOCUMENT SHARING_DOCUMENT MANUAL_PAGE
set -euo pipefail

binary=$(realpath "$1")
readme=$2
scripting=$3
sharing=$4
manual=$5
work=$(mktemp -d)
holder_pids=()
cleanup() {
  for pid in "${holder_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin"
ln -s "$binary" "$work/bin/zanth"
export PATH="$work/bin:$PATH"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The fenced block of `language` in `document` whose text holds `marker`, without its fences.
block() {
  local document=$1 language=$2 marker=$3
  awk -v language="$language" -v marker="$marker" '
    /^ *```/ {
      if (inside) { inside = 0; if (index(text, marker)) { printf "%s", text; exit } next }
      if ($0 ~ "^ *```" language "$") { inside = 1; text = "" }
      next
    }
    inside { sub(/^  /, ""); text = text $0 "\n" }' "$document"
}

# A node file of `count` records, every flag byte and mirror flag `flag` (0 or 1).
node_file() {
  local path=$1 count=$2 flag=$3
  perl -e 'my ($count, $flag) = @ARGV; my $record = "\0" x 317;
    substr($record, 0, 1) = chr $flag; substr($record, 225, 1) = chr $flag;
    print $record x $count' "$count" "$flag" >"$path"
}

# The flags of every record, as a string of 0s and 1s.
flags() {
  perl -e 'local $/; my $bytes = <STDIN>;
    print join "", map { ord substr($bytes, $_ * 317, 1) } 0 .. length($bytes) / 317 - 1' <"$1"
}

holder=$(block "$sharing" sh F_SETLK)
[[ -n "$holder" ]] || { echo "no lock holder in $sharing"; exit 1; }
# Holds node 1 of the node file in the folder `$1` for `$2` seconds, and returns once it is held.
hold_node_1() {
  local folder=$1 seconds=$2
  (cd "$folder" && sleep "$seconds" | bash -c "$holder" >"$folder/held" 2>&1) &
  holder_pids+=($!)
  for _ in $(seq 100); do
    grep -q locked "$folder/held" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the lock holder did not lock node 1:"
  cat "$folder/held"
  exit 1
}

# The maintenance script, with another process holding node 1 for 3 s from the end of the
# maintenance on. A run of zanth during the hold meets it (70) and the "up" step of the script
# meets the rest of it; every node must be up at the end, and the script must pass on the
# maintenance's own status.
check_maintenance() {
  local where=$1 script=$2
  local run="$work/maintenance-$where"
  local folder="$run/nodes"
  mkdir -p "$folder"
  node_file "$folder/nodes.dat" 8 1
  printf '%s' "${script//\/srv\/nodes/$folder}" >"$run/window.sh"
  # The stand-in finds the nodes down, lets the test take the hold, and meets it itself.
  mkdir "$run/bin"
  cat >"$run/bin/run-the-maintenance" <<STAND_IN
#!/bin/sh
node4=\$(perl -e 'local \$/; print ord substr(<STDIN>, 317 * 3, 1)' < nodes.dat)
[ "\$node4" = 0 ] || echo "node 4 is up during the maintenance" >> "$run/fault"
touch "$run/done"
while [ ! -e "$run/held" ]; do sleep 0.05; done
zanth /ON 1 > /dev/null 2>&1
echo \$? > "$run/probe"
exit 3
STAND_IN
  chmod +x "$run/bin/run-the-maintenance"
  (cd / && PATH="$run/bin:$PATH" sh "$run/window.sh" 2>"$run/stderr") &
  local script_pid=$!
  for _ in $(seq 200); do
    [[ -e "$run/done" ]] && break
    sleep 0.05
  done
  if [[ -e "$run/done" ]]; then
    hold_node_1 "$folder" 3
    touch "$run/held"
  fi
  local status=0 probe nodes
  wait "$script_pid" || status=$?
  [[ ! -e "$run/fault" ]] || fail "$where: maintenance script: $(cat "$run/fault")"
  probe=$(cat "$run/probe" 2>/dev/null || echo none)
  [[ "$probe" == 70 ]] || fail "$where: maintenance script: a run during the hold gave $probe"
  [[ "$status" == 3 ]] || fail "$where: maintenance script: status $status, not the maintenance's 3"
  nodes=$(flags "$folder/nodes.dat")
  [[ "$nodes" == 11111111 ]] ||
    fail "$where: maintenance script left nodes $nodes; stderr: $(cat "$run/stderr")"
  echo "$where: maintenance script: status $status, nodes $nodes at the end"
}

# Each crontab line as cron runs it, while node 1 is held for 2 s: by /bin/sh in the owner's
# home, with no terminal and only the environment cron gives (HOME, LOGNAME, SHELL and
# PATH=/usr/bin:/bin), changed by the crontab's own settings lines. The system's /usr/bin:/bin
# stand in for a machine where zanth was installed from source: a folder without zanth (a zanth
# that a package put in /usr/bin here is not the one under test), and /usr/local/bin is the
# test's folder that holds it.
check_crontab() {
  local where=$1 lines=$2 line command folder start wanted got reports
  local home="$work/cron-home-$where" system_bin="$work/cron-system-bin"
  local settings=(HOME="$home" LOGNAME="$(id -un)" SHELL=/bin/sh PATH="$system_bin")
  mkdir -p "$home" "$system_bin"
  while read -r line; do
    if [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then
      line=${line//\/usr\/local\/bin/$work/bin}
      settings+=("${line//\/usr\/bin:\/bin/$system_bin}")
      continue
    fi
    read -r _ _ _ _ _ command <<<"$line"
    folder="$work/cron-$where-$RANDOM"
    mkdir "$folder"
    case "$command" in
      *"/OFF ALL"*) start=1 wanted=00000 ;;
      *"/ON ALL"*) start=0 wanted=11111 ;;
      *)
        fail "$where: a crontab line that is neither /OFF ALL nor /ON ALL: $command"
        continue
        ;;
    esac
    node_file "$folder/nodes.dat" 5 "$start"
    hold_node_1 "$folder" 2
    (cd "$home" && env -i "${settings[@]}" /bin/sh -c "${command//\/srv\/nodes/$folder}" \
      </dev/null >/dev/null 2>"$folder/mailed") || true
    got=$(flags "$folder/nodes.dat")
    [[ "$got" == "$wanted" ]] ||
      fail "$where: crontab line left nodes $got: $command; cron would mail: $(cat "$folder/mailed")"
    reports=$(tr -d '\r' <"$folder/window.log" 2>/dev/null | grep -c '^Node [1-5] ' || true)
    [[ "$reports" == 5 ]] || fail "$where: window.log holds $reports report lines: $command"
    echo "$where: crontab line left nodes $got through the hold"
  done <<<"$lines"
}

# The manual page's example block that holds `marker`, its escapes made plain.
man_block() {
  awk -v marker="$2" '
    /^\.EX$/ { inside = 1; text = ""; next }
    /^\.EE$/ { inside = 0; if (index(text, marker)) { printf "%s", text; exit } next }
    inside {
      gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\\(dq/, "\""); gsub(/\\&/, "")
      gsub(/\\e/, "\\"); text = text $0 "\n"
    }' "$1"
}

# A document's recipe: a fenced block in Markdown, an example block in the manual page.
recipe() {
  local document=$1 language=$2 marker=$3
  if [[ "$document" == *.md ]]; then
    block "$document" "$language" "$marker"
  else
    man_block "$document" "$marker"
  fi
}

# The two-machine lock check, both ends on this machine: 70 while the holder holds node 1, 0
# once it has let go.
check_lock_recipe() {
  local check folder held free
  check=$(block "$sharing" sh 'echo "status $?"')
  [[ -n "$check" ]] || { echo "no lock check command in $sharing"; exit 1; }
  folder="$work/lock-check"
  mkdir "$folder"
  node_file "$folder/nodes.dat" 3 0
  hold_node_1 "$folder" 2
  held=$(cd "$folder" && bash -c "$check" 2>/dev/null)
  [[ "$held" == "status 70" ]] || fail "lock check during the hold wrote: $held"
  wait "${holder_pids[-1]}" || true
  free=$(cd "$folder" && bash -c "$check" 2>/dev/null)
  [[ "$free" == "status 0" ]] || fail "lock check after the hold wrote: $free"
  echo "lock check: \"$held\" during the hold, \"$free\" after it"
}

# The timeout recipe's promise, where a timeout lands in the middle of a change: /OFF ALL of
# 32767 records under timeouts of 1 to 12 ms, about the time of the change. With
# --preserve-status every run that gives 0 made the whole change and every other left the file as
# it was. The same timeouts without it must show the fault the recipe avoids (124 for a change
# that was made), or they never landed inside a change.
check_timeout_recipe() {
  local recipe folder zeros made unchanged hidden run duration status
  recipe=$(grep -o 'timeout --preserve-status [^`]*' "$scripting" | head -1)
  [[ "$recipe" == "timeout --preserve-status 5 zanth 3 || zanth 3" ]] ||
    fail "the timeout recipe is not the one checked here: $recipe"
  folder="$work/timeout"
  mkdir "$folder"
  node_file "$folder/all-on" 32767 1
  zeros=$(printf '0%.0s' $(seq 32767))
  made=0 unchanged=0 hidden=0
  for run in $(seq 80); do
    duration=0.$(printf '%03d' $((run / 2 % 12 + 1)))
    cp "$folder/all-on" "$folder/nodes.dat"
    status=0
    if ((run % 2 == 0)); then
      (cd "$folder" && timeout "$duration" zanth /OFF ALL >/dev/null 2>&1) || status=$?
      if [[ "$status" == 124 && "$(flags "$folder/nodes.dat")" == "$zeros" ]]; then
        hidden=$((hidden + 1))
      fi
      continue
    fi
    (cd "$folder" && timeout --preserve-status "$duration" zanth /OFF ALL >/dev/null 2>&1) ||
      status=$?
    if [[ "$status" == 0 && "$(flags "$folder/nodes.dat")" == "$zeros" ]]; then
      made=$((made + 1))
    elif [[ "$status" != 0 ]] && cmp -s "$folder/all-on" "$folder/nodes.dat"; then
      unchanged=$((unchanged + 1))
    else
      fail "timeout --preserve-status $duration: status $status," \
        "the file neither changed whole nor as it was"
    fi
  done
  ((hidden > 0)) || fail "no timeout landed in the middle of a change; the check proved nothing"
  echo "timeout --preserve-status: $made runs gave 0 with the change made, $unchanged a signal's" \
    "status with nothing changed; without it $hidden of 40 gave 124 with the change made"

}

# The jq pipeline of the manual's examples prints the available nodes, one per line, and a
# failed listing gives it nothing to read. jq is a tool of the documents, not of the build:
# without it the pipeline is not run, and the check says so.
check_jq_recipe() {
  local pipeline folder got
  pipeline=$(man_block "$manual" "jq -r")
  [[ -n "$pipeline" ]] || { fail "no jq pipeline in $manual"; return; }
  if ! command -v jq >/dev/null; then
    echo "jq pipeline: not run, jq is not installed"
    return
  fi
  folder="$work/jq"
  mkdir "$folder"
  # Nodes 2 and 4 of five available: their flag and mirror flag 1.
  perl -e 'my $record = "\1" . "\0" x 224 . "\1" . "\0" x 91; print "\0" x 317, $record,
    "\0" x 317, $record, "\0" x 317' >"$folder/nodes.dat"
  got=$(cd "$folder" && bash -c "$pipeline" 2>&1) || true
  [[ "$got" == $'2\n4' ]] || fail "the jq pipeline printed: $got"
  got=$(cd "$folder" && bash -c "set -o pipefail; ${pipeline//\/LIST/\/LIST 9}" 2>&1 ||
    echo "status $?")
  [[ "$got" == *"status 1" ]] || fail "the jq pipeline of a failed listing gave: $got"
  got=${got%$'\n'status 1}
  [[ "$got" == "zanth: node 9: not in nodes.dat (5 records)" ]] ||
    fail "the jq pipeline of a failed listing under pipefail wrote: $got"
  echo "jq pipeline: nodes 2 and 4 of a listing; a failed listing fails the pipeline"
}

# The checks spend their time waiting for holds and pauses, so they run side by side, each in a
# subshell whose status says whether it failed.
checks=()
start_check() {
  ("$@"; ((failures == 0))) &
  checks+=($!)
}
for document in "$scripting" "$manual"; do
  script=$(recipe "$document" sh run-the-maintenance)
  [[ -n "$script" ]] || { echo "no maintenance script in $document"; exit 1; }
  start_check check_maintenance "$(basename "$document")" "$script"
done
for document in "$readme" "$scripting" "$manual"; do
  lines=$(recipe "$document" crontab window.log)
  [[ -n "$lines" ]] || { echo "no crontab lines in $document"; exit 1; }
  start_check check_crontab "$(basename "$document")" "$lines"
done
start_check check_lock_recipe
start_check check_timeout_recipe
start_check check_jq_recipe
failed=0
for pid in "${checks[@]}"; do
  wait "$pid" || failed=$((failed + 1))
done
((failed == 0))
