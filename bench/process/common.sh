# Shared by the whole-process benchmarks (run.sh, actions.sh), sourced with the name of the C
# reference to build: the binary measured (ZANTH, else the release build), the timer and the
# reference compiled into build/process-bench, a fresh folder for the node files in `work`
# (BENCH_DIR, else /dev/shm, so that fdatasync costs next to nothing and the figures show the
# processes' own cost rather than the disk's), and the helpers that read and print the timer's
# figures. The caller sets `runs` and `warmup` first.
reference_name=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ -z "${ZANTH:-}" ]]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target zanth >/dev/null)
  ZANTH=$root/build/release/zanth
fi
ZANTH=$(realpath "$ZANTH")

tools=$root/build/process-bench
mkdir -p "$tools"
cc -O2 -Wall -Wextra -o "$tools/$reference_name" "$here/$reference_name.c"
cc -O2 -Wall -Wextra -o "$tools/process_timer" "$here/process_timer.c"

if [[ -n "${BENCH_DIR:-}" ]]; then
  mkdir -p "$BENCH_DIR"
  work=$(mktemp -d "$BENCH_DIR/zanth-bench.XXXXXX")
elif [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d /dev/shm/zanth-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT

# Prints what is measured; call once the node files are in place.
describe_run() {
  echo "zanth:      $ZANTH"
  echo "reference:  $tools/$reference_name"
  echo "node files: $work ($(stat -f -c %T "$work"))"
  echo "runs:       $runs timed pairs after $warmup warm-up pairs"
  echo
}

value() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }
verdict() {
  [[ -n "$1" ]] || { echo "NOT MEASURED"; return; }
  awk -v value="$1" -v goal="$2" 'BEGIN { print (value <= goal ? "goal met" : "GOAL MISSED") }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
line() {
  printf '%-40s median %8s us  min %8s us  peak %6s KiB (max %6s)\n' "$1" \
    "$(value median_us <<<"$2")" "$(value min_us <<<"$2")" \
    "$(value peak_kib <<<"$2")" "$(value peak_max_kib <<<"$2")"
}
