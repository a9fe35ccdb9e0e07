#!/usr/bin/env bash
# Runs every benchmark binary of the optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in $(find build/dev -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $b"
  "$b" --benchmark_min_time=0.2
done
