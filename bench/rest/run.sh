#!/usr/bin/env bash
# The REST controller's WebSocket streams under load, in one run, on the real
# core started under corectl (log level debug, a mixed port, MATCH,DIRECT,
# external-controller on 127.0.0.1):
#
#  1. memory: the core's resident set before and after 1,000 idle /logs
#     streams (level debug, no traffic), per stream;
#  2. relay throughput through the mixed port (bench_inbound, 1 and 16
#     streams) without WebSocket clients and with 1,000 on /traffic plus
#     1,000 on /logs?level=debug, rounds interleaved, medians;
#  3. CPU per delivered log message: a burst of short SOCKS5 connections with
#     and without the 1,000 /logs clients; the core's extra CPU over the
#     deliveries against a python3-websockets broadcast server handing the
#     same messages (recorded by one client) to 1,000 clients over the same
#     time. The burst's duration alone and with the clients shows how much
#     the streams slow every connection that logs.
#
#   bench/rest/run.sh [BUILD_DIR] [ROUNDS]
# Everything listens on 127.0.0.1 and is stopped by its process id at exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
rounds=${2:-3}
# Debian's python3, where python3-websockets is installed.
ws="/usr/bin/python3 bench/rest/ws.py"
clients=${CLIENTS:-1000}
burst=${BURST:-3000}

bench_start
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

mixed=$(free_port)
ctrl=$(free_port)
home="$dir/home"
mkdir -p "$home"
cat >"$home/config.yaml" <<EOF
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: debug
external-controller: 127.0.0.1:$ctrl
rules:
  - MATCH,DIRECT
EOF
"$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 10000 \
  "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
  >"$dir/corectl.log" 2>&1 &
pids+=($!)
wait_port "$mixed"
wait_port "$ctrl"
core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$dir/corectl.log" | head -1)
[ -n "$core_pid" ] || { cat "$dir/corectl.log"; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Starts the WebSocket clients; returns once all are open.
start_clients() {
  local count=$1
  shift
  rm -f "$count"
  $ws clients "$@" --count "$count" >"$count.log" 2>&1 &
  client_pid=$!
  pids+=($client_pid)
  for _ in $(seq 1 1200); do
    [ -s "$count" ] && return 0
    kill -0 "$client_pid" 2>/dev/null || { cat "$count.log"; exit 1; }
    sleep 0.05
  done
  echo "clients did not open" >&2
  exit 1
}
# Waits until the count file stops moving, then prints it.
settled_count() {
  local last=-1 now
  for _ in $(seq 1 100); do
    sleep 0.3
    now=$(cat "$1")
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$now"
}

# 1. Memory per idle stream, on the fresh process.
sleep 1
rss0=$(rss_kib "$core_pid")
start_clients "$dir/idle.count" "ws://127.0.0.1:$ctrl/logs?level=debug" "$clients"
sleep 2
rss1=$(rss_kib "$core_pid")
stop "$client_pid"
idle_kib=$(awk -v a="$rss0" -v b="$rss1" -v n="$clients" 'BEGIN {printf "%.2f", (b - a) / n}')
echo "idle /logs streams: rss $rss0 -> $rss1 KiB, $idle_kib KiB per stream"

# 2. Relay throughput, without and with the streams, interleaved.
throughput() {
  # The summary table follows the JSON report.
  "$inbound" "--target=core=127.0.0.1:$mixed" '--benchmark_filter=^core/throughput' \
    --benchmark_min_time=2 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
d = json.JSONDecoder().raw_decode(sys.stdin.read().lstrip())[0]
print(" ".join("%.1f" % (b["bytes_per_second"] / 1048576) for b in d["benchmarks"]))'
}
: >"$dir/tp.without"
: >"$dir/tp.with"
for r in $(seq 1 "$rounds"); do
  throughput >>"$dir/tp.without"
  start_clients "$dir/tp.count" "ws://127.0.0.1:$ctrl/traffic" "$clients" \
    "ws://127.0.0.1:$ctrl/logs?level=debug" "$clients"
  throughput >>"$dir/tp.with"
  echo "round $r: without $(tail -1 "$dir/tp.without") MiB/s, with $(tail -1 "$dir/tp.with") MiB/s (1 and 16 streams), $(cat "$dir/tp.count") messages delivered"
  stop "$client_pid"
done

# 3. CPU per delivered message.
: >"$dir/cpu.without"
: >"$dir/cpu.with"
: >"$dir/cpu.per"
: >"$dir/py.per"
: >"$dir/burst.without"
: >"$dir/burst.with"
for r in $(seq 1 "$rounds"); do
  c0=$(cpu_ticks "$core_pid")
  alone=$($ws burst "$mixed" "$ctrl" "$burst")
  c1=$(cpu_ticks "$core_pid")
  echo $((c1 - c0)) >>"$dir/cpu.without"
  echo "$alone" >>"$dir/burst.without"

  start_clients "$dir/cpu.count" "ws://127.0.0.1:$ctrl/logs?level=debug" "$clients" \
    --save "$dir/messages.txt"
  m0=$(settled_count "$dir/cpu.count")
  c0=$(cpu_ticks "$core_pid")
  secs=$($ws burst "$mixed" "$ctrl" "$burst")
  echo "$secs" >>"$dir/burst.with"
  m1=$(settled_count "$dir/cpu.count")
  c1=$(cpu_ticks "$core_pid")
  stop "$client_pid"
  echo $((c1 - c0)) >>"$dir/cpu.with"
  delivered=$((m1 - m0))
  extra=$(( (c1 - c0) - $(tail -1 "$dir/cpu.without") ))
  awk -v t="$extra" -v m="$delivered" 'BEGIN {printf "%.3f\n", t * 10000 / m}' >>"$dir/cpu.per"

  # The same messages through python3-websockets over the same time.
  p=$(free_port)
  $ws broadcast "$p" "$dir/messages.txt" "$clients" "$secs" --stats "$dir/py.stats" \
    >"$dir/py.log" 2>&1 &
  py_pid=$!
  pids+=($py_pid)
  wait_port "$p"
  rm -f "$dir/py.stats"
  start_clients "$dir/py.count" "ws://127.0.0.1:$p/logs" "$clients"
  for _ in $(seq 1 1200); do [ -s "$dir/py.stats" ] && break; sleep 0.1; done
  pm=$(settled_count "$dir/py.count")
  stop "$client_pid"
  stop "$py_pid"
  read -r py_cpu py_msgs <"$dir/py.stats"
  awk -v c="$py_cpu" -v m="$pm" 'BEGIN {printf "%.3f\n", c * 1e6 / m}' >>"$dir/py.per"
  echo "round $r: burst of $burst connections in ${alone}s alone, ${secs}s with the clients: core $(tail -1 "$dir/cpu.without") ticks alone, $((c1 - c0)) with $clients /logs clients, $delivered messages delivered ($(wc -l <"$dir/messages.txt") a client): $(tail -1 "$dir/cpu.per") us each; python3-websockets $py_cpu s for $pm deliveries of $py_msgs messages: $(tail -1 "$dir/py.per") us each"
done

t1_without=$(awk '{print $1}' "$dir/tp.without" | median)
t16_without=$(awk '{print $2}' "$dir/tp.without" | median)
t1_with=$(awk '{print $1}' "$dir/tp.with" | median)
t16_with=$(awk '{print $2}' "$dir/tp.with" | median)
ours=$(median <"$dir/cpu.per")
py=$(median <"$dir/py.per")
b_without=$(median <"$dir/burst.without")
b_with=$(median <"$dir/burst.with")
echo
echo "| measure | with the streams | without / baseline | ratio | goal |"
echo "|---|---|---|---|---|"
awk -v a="$t1_with" -v b="$t1_without" 'BEGIN {printf "| relay, 1 stream (MiB/s) | %s | %s | %.2f | >= 0.95 |\n", a, b, a / b}'
awk -v a="$t16_with" -v b="$t16_without" 'BEGIN {printf "| relay, 16 streams (MiB/s) | %s | %s | %.2f | >= 0.95 |\n", a, b, a / b}'
awk -v a="$ours" -v b="$py" 'BEGIN {printf "| CPU per delivered message (us) vs python3-websockets | %s | %s | %.2f | <= 0.33 |\n", a, b, a / b}'
awk -v a="$b_with" -v b="$b_without" -v n="$burst" 'BEGIN {printf "| burst of %d connections (s), with the /logs clients vs alone | %s | %s | %.2f | - |\n", n, a, b, a / b}'
echo "| memory per idle /logs stream (KiB) | $idle_kib | - | - | <= 16 |"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
