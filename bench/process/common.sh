# Shared by the whole-process benchmarks (run.sh, actions.sh, journal.sh), sourced with the
# names of the C yardsticks they need: the build that makes the yardsticks and the timer (BUILD,
# else the release build of this tree, configured and built here), the binary measured (ZANTH,
# else that build's zanth), another zanth to time it against (BASELINE, optional), a fresh folder for the node files in `work` (BENCH_DIR, else
# /dev/shm, so that fdatasync costs next to nothing and the figures show the processes' own cost
# rather than the disk's), the timer's settings, and the helpers that run it and print its
# figures. The caller sets `rounds` and `warmup` (its defaults) first.
#
# The yardsticks are targets of the build (bench/process/CMakeLists.txt), compiled with the
# tool's flags and linked as the upstream binary is.
reference_names=("$@")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

rounds=${ROUNDS:-$rounds}
warmup=${WARMUP:-$warmup}
repetitions=${REPETITIONS:-3}
seed=${SEED:-0}

if [[ -n "${BUILD:-}" ]]; then
  build=$(realpath "$BUILD")
else
  (cd "$root" && cmake --preset release >/dev/null)
  build=$root/build/release
fi
cmake --build "$build" --target zanth process_benchmarks >/dev/null
ZANTH=$(realpath "${ZANTH:-$build/zanth}")
tools=$build/bench/process

if [[ -n "${BENCH_DIR:-}" ]]; then
  mkdir -p "$BENCH_DIR"
  work=$(mktemp -d "$BENCH_DIR/zanth-bench.XXXXXX")
elif [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d /dev/shm/zanth-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT

# Every binary runs from a copy beside the node files. A file the linker has just written
# started 8% slower here than a byte-identical copy of it (57 minor faults against 53 for the
# toggle), until its pages left the page cache, so a fresh build must not be measured against a
# copy.
mkdir "$work/bin"
cp "$ZANTH" "$work/bin/zanth"
measured_zanth=$work/bin/zanth
for name in "${reference_names[@]}"; do
  cp "$tools/$name" "$work/bin/$name"
done
# Another build of zanth to time against, when BASELINE names one (an earlier commit's, say).
baseline=
if [[ -n "${BASELINE:-}" ]]; then
  cp "$BASELINE" "$work/bin/baseline"
  baseline=$work/bin/baseline
fi

# Prints what is measured; call once the node files are in place.
describe_run() {
  echo "zanth:      $ZANTH ($(link_kind "$ZANTH"))"
  local name
  for name in "${reference_names[@]}"; do
    echo "yardstick:  $name.c ($(link_kind "$work/bin/$name" "$tools/$name"))"
  done
  if [[ -n "$baseline" ]]; then
    echo "baseline:   $(realpath "$BASELINE") ($(link_kind "$baseline"))"
  fi
  echo "node files: $work ($(stat -f -c %T "$work"))"
  echo "rounds:     $repetitions groups of $rounds, after $warmup warm-up rounds, each round's order shuffled"
  echo
}

# How a binary is linked, from its ELF headers: the dynamic loader it asks for, if any.
link_kind() {
  local kind
  if readelf -l "$1" 2>/dev/null | grep -q 'Requesting program interpreter'; then
    kind="dynamic"
  else
    kind="static"
  fi
  readelf -h "$1" 2>/dev/null | grep -q 'Type:.*DYN' && kind+=" PIE"
  echo "$kind$(layout_kind "$1" "${2:-$1}")"
}

# How much of its code layout (cmake/layout/NAME.ld) a binary's link found, from the link map
# beside the binary BUILT: a layout that lists code the link no longer has is out of date
# (bench/process/layout.sh writes it again).
layout_kind() {
  readelf -SW "$1" 2>/dev/null | grep -q ' \.text\.hot_path ' || return 0
  local name layout map=$2.map
  name=$(basename "$2")
  layout=$root/cmake/layout/$name.ld
  [[ -f "$layout" && -f "$map" ]] || { echo ", code laid out"; return 0; }
  local listed found
  listed=$(grep -c '^    \*' "$layout")
  found=$(awk '/^\.text\.hot_path/ { inside = 1; next }
               inside && /^\.[a-z]/ { inside = 0 }
               inside && /^ \.text/ { ++count }
               END { print count + 0 }' "$map")
  echo ", code laid out: $found of the $listed sections of cmake/layout/$name.ld"
}

# time_commands NAME DIR PROGRAM ARGUMENT ... -- NUMERATOR DENOMINATOR ...: runs the timer with
# the settings and keeps its figures in `figures`.
time_commands() {
  figures=$("$tools/process_timer" "$rounds" "$warmup" "$repetitions" "$seed" "$@")
}

# figure KIND NAME KEY: one figure of the timer's line "KIND NAME ...".
figure() {
  awk -v kind="$1" -v name="$2" -v key="$3" '
    $1 == kind && $2 == name {
      for (field = 3; field <= NF; ++field)
        if (index($field, key "=") == 1) print substr($field, length(key) + 2)
    }' <<<"$figures"
}

verdict() {
  [[ -n "$1" ]] || { echo "NOT MEASURED"; return; }
  awk -v value="$1" -v goal="$2" 'BEGIN { print (value <= goal ? "goal met" : "GOAL MISSED") }'
}

# command_line LABEL NAME: a command's wall time, peak memory and minor faults.
command_line() {
  printf '%-44s median %8s us  fastest %8s us  peak %6s KiB (max %6s)  minor faults %5s\n' "$1" \
    "$(figure command "$2" median_us)" "$(figure command "$2" min_us)" \
    "$(figure command "$2" peak_kib)" "$(figure command "$2" peak_max_kib)" \
    "$(figure command "$2" minor_faults)"
}

# ratio_line LABEL NUMERATOR/DENOMINATOR [GOAL]: the median of the groups' median per-round
# ratios, their spread and the verdict; without a goal, the ratio is shown for comparison only.
ratio_line() {
  local median
  median=$(figure ratio "$2" median)
  if [[ -z "${3:-}" ]]; then
    printf '%-48s %s  (groups %s to %s)\n' "$1" "$median" "$(figure ratio "$2" low)" \
      "$(figure ratio "$2" high)"
    return
  fi
  printf '%-48s %s  (groups %s to %s; goal <= %s: %s)\n' "$1" "$median" \
    "$(figure ratio "$2" low)" "$(figure ratio "$2" high)" "$3" "$(verdict "$median" "$3")"
}

# peak_line LABEL NUMERATOR/DENOMINATOR GOAL: the ratio of the median peak memory and the verdict.
peak_line() {
  local median
  median=$(figure peak_ratio "$2" median)
  printf '%-48s %s  (goal <= %s: %s)\n' "$1" "$median" "$3" "$(verdict "$median" "$3")"
}
