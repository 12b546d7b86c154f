#!/usr/bin/env bash
# Long fuzzing run: tools/fuzz/run.sh BUILD_DIR [COUNT] [SEED]
# Runs COUNT calls (default 100000) spread over every processor, with a
# random seed unless one is given, and prints how many calls it made per
# processor. Exits non-zero with a reproducer line on a finding.
set -euo pipefail
build=${1:?usage: tools/fuzz/run.sh BUILD_DIR [COUNT] [SEED]}
count=${2:-${FUZZ_COUNT:-100000}}
seed=${3:-${FUZZ_SEED:-$(date +%s)}}
fuzzer="$build/tools/fuzz/varnolt_fuzz"
if [ ! -x "$fuzzer" ]; then
  echo "run.sh: $fuzzer not found (build with -DVARNOLT_BUILD_TESTS=ON)" >&2
  exit 2
fi
echo "fuzzing: $count calls, seed $seed"
exec "$fuzzer" --seed "$seed" --count "$count" --jobs "${FUZZ_JOBS:-$(nproc)}"
