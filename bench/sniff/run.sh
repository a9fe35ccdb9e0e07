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
build=${1:-build/dev}
shift || true
sniff="$build/bench/sniff/bench_sniff"
inbound="$build/bench/inbound/bench_inbound"
for bin in "$sniff" "$inbound"; do
  [ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev --target bench_sniff bench_inbound)"; exit 1; }
done

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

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
