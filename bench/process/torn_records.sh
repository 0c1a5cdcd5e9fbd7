#!/usr/bin/env bash
# How often SIGKILL in the middle of /OFF ALL of 32767 records leaves a record half written
# (torn_records.c), on the file system of a folder.
#
#   bench/process/torn_records.sh FOLDER [RUNS]      (default 2000 runs)
#
# ZANTH=path measures that binary instead of the release build; BUILD=path builds in that build.
# The figures of docs/scripting.md come from ext4 (a loop-mounted image, and the machine's own
# disk) and from /dev/shm.
set -euo pipefail

folder=${1:?usage: torn_records.sh FOLDER [RUNS]}
runs=${2:-2000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ -n "${BUILD:-}" ]]; then
  build=$(realpath "$BUILD")
else
  (cd "$root" && cmake --preset release >/dev/null)
  build=$root/build/release
fi
cmake --build "$build" --target zanth torn_records >/dev/null
ZANTH=${ZANTH:-$build/zanth}
tools=$build/bench/process
work=$(mktemp -d "$folder/zanth-torn.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "node file:  $work ($(stat -f -c %T "$work"))"
"$tools/torn_records" "$(realpath "$ZANTH")" "$work" "$runs"
