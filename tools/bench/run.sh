#!/usr/bin/env bash
# Runs the benchmark against a build: tools/bench/run.sh BUILD_DIR [--quick]
# Inputs are generated in a scratch directory inside BUILD_DIR (same disk as
# the build, never the repository), removed at the end; the table goes to
# standard output and the same as JSON to BUILD_DIR/bench.json
# (bench-quick.json for --quick).
set -euo pipefail
if [[ $# -lt 1 || $# -gt 2 || ( $# -eq 2 && "$2" != "--quick" ) ]]; then
  echo "usage: $0 BUILD_DIR [--quick]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
quick=${2:-}
bin="$build/tools/bench/varnolt-bench"
if [[ ! -x "$bin" ]]; then
  echo "$0: $bin not found: build $build first (make bench)" >&2
  exit 1
fi
# Peak disk use: the largest processor's inputs and outputs at once.
need_mb=2500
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
"$bin" --scratch "$scratch" --json "$json" $quick
