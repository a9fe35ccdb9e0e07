#!/usr/bin/env bash
# The inbound benchmark (bench/inbound) against the real core process: core
# is started under corectl with the benchmark configuration beside this
# script (a mixed port, every connection DIRECT, log level warning), set up
# over its control channel, and handed to bench/inbound/run.sh as the
# engine to measure (TARVOK=HOST:PORT@PID). Everything listens on 127.0.0.1
# and is stopped by its process id at exit.
#
#   bench/core/run.sh [BUILD_DIR] [benchmark flags...]
#
# BUILDS="NAME=BUILD_DIR ..." starts one more core from each of those builds
# (earlier ones, say), measured in the same run as target NAME.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
shift || true
core="$build/core/core"
corectl="$build/tools/corectl/corectl"
bench_require "core corectl" "$core" "$corectl"

bench_start
home=$dir
port=$(free_port)
sed "s/@MIXED_PORT@/$port/" bench/core/config.yaml >"$home/config.yaml"
core_pid=$(start_core "$home" "$port")
[ -n "$core_pid" ] || { cat "$home/corectl.log"; exit 1; }

engines=()
for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  other=${build_entry#*=}
  mkdir -p "$home/$name"
  other_port=$(free_port)
  sed "s/@MIXED_PORT@/$other_port/" bench/core/config.yaml >"$home/$name/config.yaml"
  other_pid=$(core="$other/core/core" corectl="$other/tools/corectl/corectl" \
              start_core "$home/$name" "$other_port")
  [ -n "$other_pid" ] || { cat "$home/$name/corectl.log"; exit 1; }
  engines+=("$name=127.0.0.1:$other_port@$other_pid")
done

BUILDS= ENGINES="${engines[*]}" TARVOK="127.0.0.1:$port@$core_pid" bench/inbound/run.sh "$build" "$@"
