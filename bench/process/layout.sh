#!/usr/bin/env bash
# Writes the code layouts in cmake/layout/: for zanth and for each C yardstick, a linker script
# that puts the code its usual runs execute first in its code, in the order it first ran
# (layout.pl). The upstream link reads it when it exists (cmake/Linking.cmake), zanth's and the
# yardsticks' alike, so that the whole-process ratios still compare programs linked the same way.
#
#   bench/process/layout.sh             builds the release binaries, traces them, writes the layouts
#   BUILD=/path/to/build bench/process/layout.sh    traces that build's binaries instead
#   LAYOUT_DIR=/path bench/process/layout.sh         writes the layouts there instead
#
# Needs gdb, which stops once at every function of a run, on this machine's processor (the
# string functions the C library picks at the start are the processor's), and readelf and nm.
# Run it again after a change to the code a toggle, a change or a list runs: names the layout
# lists that the link no longer has are passed over, and code it does not list goes where the
# link would put it without a layout, so a stale layout is slower, never wrong. Rebuild
# afterwards; the figures in docs/development.md were measured that way.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
for tool in gdb readelf nm; do
  command -v "$tool" >/dev/null || {
    echo "layout.sh needs $tool" >&2
    exit 2
  }
done
if [[ -n "${BUILD:-}" ]]; then
  build=$(realpath "$BUILD")
else
  build=$root/build/release
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target zanth process_benchmarks >/dev/null
layout_dir=${LAYOUT_DIR:-$root/cmake/layout}

work=$(mktemp -d "${TMPDIR:-/tmp}/zanth-layout.XXXXXX")
# Each run goes once on the machine's disk and once on tmpfs, where the benchmarks run: a file
# system that cannot tell where a file's blocks are takes other code.
folders=("$work")
if [[ -d /dev/shm && -w /dev/shm ]]; then
  folders+=("$(mktemp -d /dev/shm/zanth-layout.XXXXXX)")
fi
trap 'rm -rf "${folders[@]}"' EXIT

# The runs whose code goes first, the most frequent first: a toggle, a change of one node, the
# list, and the changes of every node, on a file of 1000 records (enough for the list to fill
# its room and write it out more than once).
records=1000

# stops BINARY: the debugger's commands after the start, the same for every run of BINARY: a
# stop once at every function, each stop's offset in the binary printed, until the run ends.
stops() {
  local binary=$1 entry
  entry=$(readelf -hW "$binary" | sed -n 's/.*Entry point address: *//p')
  echo "set \$base = \$pc - $entry"
  nm "$binary" | awk '$2 ~ /^[tTwW]$/ { print "tbreak *($base + 0x" $1 ")" }' | sort -u
  echo 'while $_isvoid($_exitcode)'
  echo '  continue'
  echo '  if $_isvoid($_exitcode)'
  echo '    printf "first call %lx\n", $pc - $base'
  echo '  end'
  echo 'end'
}

# calls PLACE BINARY STOPS ARGUMENT: the offsets of the functions one run calls, in the order of
# their first call, from a debugger stopped once at each (the commands in STOPS), in a fresh
# folder in PLACE with a fresh node file.
calls() {
  local place=$1 binary=$2 stops=$3 argument=$4
  local folder=$place/run-$((++run_count))
  mkdir "$folder"
  head -c $((records * 317)) /dev/zero >"$folder/nodes.dat"
  {
    echo "set pagination off"
    echo "set confirm off"
    echo "starti '$argument' >/dev/null"
    cat "$stops"
  } >"$folder/calls.gdb"
  (cd "$folder" && gdb -q -batch -x calls.gdb "$binary" 2>/dev/null) |
    sed -n 's/^first call //p' >"$folder/calls"
  [[ -s "$folder/calls" ]] || {
    echo "layout.sh: gdb saw no call in $binary $argument" >&2
    exit 2
  }
  runs+=("$folder/calls")
}

# layout NAME BINARY ARGUMENT...: runs BINARY with each ARGUMENT and writes cmake/layout/NAME.ld.
layout() {
  local name=$1 binary=$2
  shift 2
  stops "$binary" >"$work/$name.stops"
  runs=()
  for argument in "$@"; do
    for place in "${folders[@]}"; do
      calls "$place" "$binary" "$work/$name.stops" "$argument"
    done
  done
  mkdir -p "$layout_dir"
  perl "$here/layout.pl" "$binary.map" "$binary" "${runs[@]}" >"$work/$name.ld"
  mv "$work/$name.ld" "$layout_dir/$name.ld"
  echo "$layout_dir/$name.ld: $(sed -n 's/^.* from runs of [^:]*: \(.*\)\. *$/\1/p' "$layout_dir/$name.ld")"
}

run_count=0
layout zanth "$build/zanth" 1 "/ON 2" "/OFF 2" /LIST "/ON ALL" "/OFF ALL"
layout reference_toggle "$build/bench/process/reference_toggle" 1
layout reference_change "$build/bench/process/reference_change" "/ON ALL" "/OFF ALL"
layout reference_list "$build/bench/process/reference_list" x
