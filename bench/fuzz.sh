#!/usr/bin/env bash
# Runs every fuzz target of the sanitizer build longer than CI does:
#   bench/fuzz.sh [seconds per target, default 600] [name filter]
# Targets run one after another, each seeded from its corpus directory;
# inputs that crash are written to build/asan/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
filter="${2:-}"
build=build/asan
[ -d "$build" ] || { echo "build the asan preset first (make test)"; exit 1; }
mkdir -p "$build/fuzz-artifacts"
status=0
while read -r name; do
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  cmd=$(ctest --test-dir "$build" -R "^${name}\$" --show-only=json-v1 |
        python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"][0]; print(" ".join(t["command"]))')
  echo "== $name ($seconds s)"
  TARVOK_FUZZ_SECONDS="$seconds" TARVOK_FUZZ_ARTIFACTS="$build/fuzz-artifacts" $cmd || status=1
done < <(ctest --test-dir "$build" -L fuzz -N | sed -n 's/^ *Test *#[0-9]*: //p')
exit $status
