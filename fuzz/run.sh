#!/bin/sh
# Builds the fuzz targets when needed and runs the conversion fuzzer for a bounded time,
# starting from the seed corpus. Exits non-zero when the fuzzer finds a fault; the input that
# shows it is left in build/fuzz/artifacts/.
#
#   fuzz/run.sh [seconds]      (default 20)
set -eu

seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target conversion_fuzzer

# New inputs go to a work folder (ignored by git), so the seed corpus stays as committed.
mkdir -p fuzz/corpus-work build/fuzz/artifacts
exec build/fuzz/fuzz/conversion_fuzzer \
  -max_total_time="$seconds" -timeout=5 -max_len=512 \
  -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
  fuzz/corpus-work fuzz/corpus
