#!/usr/bin/env bash
# The command prompt sessions of the Windows README are what cmd and zanth.exe write under wine,
# and its maintenance window brings every node up although another process holds a record past
# zanth.exe's second of patience.
#
# A session is a block indented by four blanks whose first line begins "C:\BBS> ": the lines
# after that prompt are commands, the others what they write. It runs as one batch file, in a
# folder of its own with zanth.exe and a node file of three unavailable nodes: "type NAME.bat"
# first writes NAME.bat with the lines shown under it, and a command that runs a batch file runs
# it with call, so that the session goes on after it. What the session writes on standard
# output, its CR LF line ends made LF, must be every line shown, in order.
#
# Usage: batch_test.sh ZANTH_EXE WINDOWS_README WINE_PREFIX WINE_SESSION_COMMAND...
# (the command of cmake/wine_session.sh, which may begin with env and its settings)
set -euo pipefail

zanth_exe=$(realpath "$1")
readme=$2
prefix=$(realpath -m "$3")
shift 3
session=("$@")
work=$(mktemp -d)
holder_pid=
cleanup() {
  [[ -z "$holder_pid" ]] || kill "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmd() {
  local folder=$1
  shift
  (cd "$folder" && { "${session[@]}" run "$prefix" cmd /c "$@" 2>/dev/null || true; } | tr -d '\r')
}

# Writes each session as lines "S line", "C command" and "O output line".
sessions() {
  awk '
    function flush() { while (pending > 0) { print "O "; pending-- } }
    inside && /^$/ { pending++; next }
    inside && /^    / { line = substr($0, 5); flush() }
    inside && !/^    / { inside = 0; pending = 0 }
    !inside && /^    C:\\BBS> / { inside = 1; pending = 0; line = substr($0, 5); print "S " NR }
    !inside { next }
    sub(/^C:\\BBS> /, "", line) {
      gsub(/C:\\Tools\\zanth\\zanth\.exe/, "zanth.exe", line)
      print "C " line
      next
    }
    { print "O " line }' "$1"
}

failures=0
checked=0
new_folder() {
  local folder="$work/$1"
  mkdir "$folder"
  cp "$zanth_exe" "$folder/zanth.exe"
  head -c 951 /dev/zero >"$folder/nodes.dat"
  echo "$folder"
}

run_session() {
  local where=$1 script=$2 expected=$3 folder
  folder=$(new_folder "session-$where")
  printf '%s' "$script" >"$folder/session.bat"
  local name
  while IFS= read -r name; do
    [[ -n "$name" ]] && printf '%s' "${batch_files[$name]}" >"$folder/$name"
  done <<<"$(printf '%s\n' "${!batch_files[@]}")"
  local actual
  actual=$(cmd "$folder" session.bat && echo .)
  actual=${actual%.}
  checked=$((checked + 1))
  if [[ "$actual" != "$expected" ]]; then
    echo "$readme:$where: the session writes other lines than the README shows:"
    diff -u <(printf '%s' "$expected") <(printf '%s' "$actual") | tail -n +3 || true
    failures=$((failures + 1))
  fi
}

declare -A batch_files
where='' script='' expected='' typing=''
while IFS= read -r line; do
  kind=${line%% *}
  text=${line#? }
  [[ "$line" == ? ]] && text=
  case "$kind" in
    S)
      [[ -z "$where" ]] || run_session "$where" "$script" "$expected"
      where=$text script=$'@echo off\r\n' expected='' typing=''
      batch_files=()
      ;;
    C)
      typing=
      if [[ "$text" =~ ^type\ ([A-Za-z0-9_-]+\.bat)$ ]]; then
        typing=${BASH_REMATCH[1]}
        batch_files[$typing]=
      elif [[ "$text" =~ ^[A-Za-z0-9_-]+\.bat$ ]]; then
        text="call $text"
      fi
      script+="$text"$'\r\n'
      ;;
    O)
      expected+="$text"$'\n'
      [[ -z "$typing" ]] || batch_files[$typing]+="$text"$'\r\n'
      ;;
  esac
done < <(sessions "$readme")
[[ -z "$where" ]] || run_session "$where" "$script" "$expected"
if ((checked == 0)); then
  echo "no command prompt session in $readme"
  exit 1
fi
echo "$checked command prompt sessions of $readme checked, $failures wrong"

# The maintenance window, with a stand-in for the maintenance that finds every node down and
# then waits while another process takes node 1's record for 3 s (the classic POSIX lock that a
# cooperating Linux program takes, which wine's locks meet). A run during the hold gives 70 and
# the window's "up" step meets the rest of it; every node must be up at the end, and the window
# must pass on the maintenance's failure (its code 3; cmd under wine 8 gives a called batch
# file's non-zero code as 1).
window=$(awk '/^    C:\\BBS> type window\.bat$/ { inside = 1; next }
              inside && /^    C:\\BBS> / { exit }
              inside && (/^    / || /^$/) { print substr($0, 5) "\r"; next }
              inside { exit }' "$readme")
if [[ -z "$window" ]]; then
  echo "no window.bat in $readme"
  exit 1
fi
folder=$(new_folder window)
printf '%s\n' "$window" >"$folder/window.bat"
cat <<'EOF' | sed 's/$/\r/' >"$folder/run-the-maintenance.bat"
@echo off
zanth.exe /LIST > during.txt
echo done > maintenance.done
:wait
if not exist held goto wait
zanth.exe /ON 1 > nul
echo %ERRORLEVEL% > probe.txt
exit /b 3
EOF
cat <<'EOF' | sed 's/$/\r/' >"$folder/run.bat"
@echo off
call window.bat
echo window: %ERRORLEVEL%
EOF
cmd "$folder" run.bat >"$work/window.out" &
window_pid=$!
for _ in $(seq 600); do
  [[ -e "$folder/maintenance.done" ]] && break
  sleep 0.1
done
if [[ -e "$folder/maintenance.done" ]]; then
  (cd "$folder" && sleep 3 | perl -MFcntl -e 'open(my $file, "+<", "nodes.dat") or die "$!\n";
    fcntl($file, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 317, 0)) or die "$!\n";
    $| = 1; print "locked\n"; <STDIN>' >"$work/held") &
  holder_pid=$!
  for _ in $(seq 100); do
    grep -q locked "$work/held" 2>/dev/null && break
    sleep 0.05
  done
  touch "$folder/held"
fi
wait "$window_pid" || true
window_failures=0
window_fail() {
  echo "window.bat: $*"
  window_failures=$((window_failures + 1))
}
during=$(tr -d '\r' <"$folder/during.txt" 2>/dev/null | grep -c 'UnAvalible$' || true)
[[ "$during" == 3 ]] || window_fail "$during of 3 nodes down during the maintenance"
probe=$(tr -d '\r ' <"$folder/probe.txt" 2>/dev/null || echo none)
[[ "$probe" == 70 ]] || window_fail "a run during the hold gave $probe, not 70"
grep -qx 'window: [13]' <(tr -d '\r' <"$work/window.out") ||
  window_fail "wrote $(cat "$work/window.out"), not the maintenance's failure"
after=$(cmd "$folder" zanth.exe /LIST | grep -c 'Availible$' || true)
[[ "$after" == 3 ]] || window_fail "$after of 3 nodes up at the end"
if ((window_failures > 0)); then
  exit 1
fi
echo "window.bat: every node down during the maintenance, up after the hold," \
  "$(tr -d '\r' <"$work/window.out")"
((failures == 0))
