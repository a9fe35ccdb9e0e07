#!/usr/bin/env bash
# Sniffing cost, all in one run: the QUIC inspection against AES-GCM
# (bench_sniff), then the short-connection rate through our mixed port with
# TLS sniffing on against the same port with sniffing off, each connection
# sending a ClientHello record (bench_inbound --echo=tls). Both ports listen
# on 127.0.0.1 in their own processes and are stopped by process id at exit.
#
#   bench/sniff/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
shift || true
sniff="$build/bench/sniff/bench_sniff"
inbound="$build/bench/inbound/bench_inbound"
bench_require "bench_sniff bench_inbound" "$sniff" "$inbound"
bench_start

taskset -c 0 "$sniff" "$@"

off=$(free_port)
"$inbound" --serve="127.0.0.1:$off" >/dev/null 2>&1 &
pids+=($!)
off_pid=$!
on=$(free_port)
"$inbound" --serve-sniff="127.0.0.1:$on" >/dev/null 2>&1 &
pids+=($!)
on_pid=$!
wait_port "$off"
wait_port "$on"
# Interleaved rounds in alternating order, so a change of machine load hits
# both alike.
for round in 1 2 3 4; do
  first="--target=sniff-off=127.0.0.1:$off"
  second="--target=sniff-on=127.0.0.1:$on"
  if [ $((round % 2)) -eq 0 ]; then t=$first; first=$second; second=$t; fi
  echo "round $round"
  "$inbound" --echo=tls "$first" "$second" --baseline=sniff-off --benchmark_filter=conn_rate "$@" \
    2>/dev/null | grep '^| sniff-'
done
