#!/usr/bin/env bash
# How often SIGKILL in the middle of /OFF ALL of 32767 records leaves a record half written
# (torn_records.c), on the file system of a folder.
#
#   bench/process/torn_records.sh FOLDER [RUNS]      (default 2000 runs)
#
# ZANTH=path measures that binary instead of the release build. The figures of docs/scripting.md
# come from ext4 (a loop-mounted image, and the machine's own disk) and from /dev/shm.
set -euo pipefail

folder=${1:?usage: torn_records.sh FOLDER [RUNS]}
runs=${2:-2000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ -z "${ZANTH:-}" ]]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target zanth >/dev/null)
  ZANTH=$root/build/release/zanth
fi
tools=$root/build/process-bench
mkdir -p "$tools"
cc -O2 -Wall -Wextra -o "$tools/torn_records" "$here/torn_records.c"
work=$(mktemp -d "$folder/zanth-torn.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "node file:  $work ($(stat -f -c %T "$work"))"
"$tools/torn_records" "$(realpath "$ZANTH")" "$work" "$runs"
