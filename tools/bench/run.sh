#!/usr/bin/env bash
# Runs the benchmark against a build:
#   tools/bench/run.sh BUILD_DIR [--quick] [--skip-real] [--only PROCESSOR,...]
# Inputs are generated in a scratch directory inside BUILD_DIR (same disk as
# the build, never the repository), removed at the end; the table goes to
# standard output and the same as JSON to BUILD_DIR/bench.json
# (bench-quick.json for --quick).
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [--quick] [--skip-real] [--only PROCESSOR,...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
quick=""
for a in "$@"; do
  if [[ "$a" == "--quick" ]]; then quick=1; fi
done
bin="$build/tools/bench/varnolt-bench"
if [[ ! -x "$bin" ]]; then
  echo "$0: $bin not found: build $build first (make bench)" >&2
  exit 1
fi
# Peak disk use: the largest processor's inputs and the outputs of four
# calls at once (the real-size calls check their own needs and are skipped
# with the reason when the disk or the memory is short).
need_mb=3000
json="$build/bench.json"
if [[ -n "$quick" ]]; then
  need_mb=100
  json="$build/bench-quick.json"
fi
avail_mb=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
if (( avail_mb < need_mb )); then
  echo "$0: $build has ${avail_mb} MB free, the benchmark needs about ${need_mb} MB" >&2
  exit 1
fi
scratch=$(mktemp -d "$build/bench-scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$bin" --scratch "$scratch" --json "$json" "$@"
