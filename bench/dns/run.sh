#!/usr/bin/env bash
# Cached-answer queries per second of the engine's DNS server, dnsmasq and
# unbound, loaded one after another by dnsperf with the same queries, in one
# run. All three forward to one origin (a dnsmasq answering *.bench.test) and
# answer from their caches once warmed up.
#
#   bench/dns/run.sh [build dir, default build/dev] [seconds, default 10]
#
# Beside the rates it prints each server's CPU time (user + system, from
# /proc/PID/stat) over the measured seconds divided by the queries answered
# in them. ENGINE=path runs that bench_dns instead of the build dir's;
# RATE=N loads every server at N queries per second instead of its most.
# BUILDS="NAME=PATH/bench_dns ..." runs one more engine from each of those
# binaries beside the first, loaded in turn with the others; ROUNDS=N
# repeats the whole turn N times (the engines' order reversed every other
# round), so that builds are compared in one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
seconds=${2:-10}
engine=${ENGINE:-"$build/bench/dns/bench_dns"}
bench_require bench_dns "$engine"

bench_start /tmp/bench_dns.XXXXXX

. bench/dns/common.sh

origin=$(free_port)
dnsmasq --no-daemon --conf-file=/dev/null --port="$origin" --listen-address=127.0.0.1 --bind-interfaces \
  --no-resolv --no-hosts --user=root --pid-file="$dir/origin.pid" --address=/bench.test/192.0.2.1 --local-ttl=3600 \
  >"$dir/origin.log" 2>&1 &
pids+=($!)
wait_answer "$origin"

mport=$(free_port)
dnsmasq --no-daemon --conf-file=/dev/null --port="$mport" --listen-address=127.0.0.1 --bind-interfaces \
  --no-resolv --no-hosts --user=root --pid-file="$dir/dnsmasq.pid" --server="127.0.0.1#$origin" \
  --cache-size=10000 >"$dir/dnsmasq.log" 2>&1 &
pids+=($!)
dnsmasq_pid=$!

uport=$(free_port)
unbound_threads=${UNBOUND_THREADS:-1}
cat >"$dir/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$uport
  port: $uport
  num-threads: $unbound_threads
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  do-ip6: no
  verbosity: 0
  module-config: "iterator"
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  domain-insecure: "bench.test."
  local-zone: "bench.test." transparent
  msg-cache-size: 64m
  rrset-cache-size: 64m
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$origin
remote-control:
  control-enable: no
CONF
unbound -d -c "$dir/unbound.conf" >"$dir/unbound.log" 2>&1 &
pids+=($!)
unbound_pid=$!

declare -A eports epids
engines=(engine)
for entry in engine="$engine" ${BUILDS:-}; do
  name=${entry%%=*} path=${entry#*=}
  bench_require bench_dns "$path"
  [ "$name" = engine ] || engines+=("$name")
  eports[$name]=$(free_port)
  "$path" "127.0.0.1:${eports[$name]}" "127.0.0.1:$origin" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  epids[$name]=$!
done

for p in "$mport" "$uport" "${eports[@]}"; do wait_answer "$p"; done

for i in $(seq 0 999); do echo "n$i.bench.test A"; done >"$dir/queries"

# One dnsperf process tops out below what a multi-threaded server answers,
# so several run at once and their rates are added. RATE=N caps the
# queries per second of all loaders together, so that servers of different
# speeds are compared at one rate.
loaders=${LOADERS:-3}
cap=()
[ -n "${RATE:-}" ] && cap=(-Q $((RATE / loaders)))
load() {  # port seconds
  local i
  for i in $(seq 1 "$loaders"); do
    dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -l "$2" -c 16 -T 4 -q 100 "${cap[@]}" >"$dir/load.$i" 2>&1 &
  done
  wait $(jobs -p | tail -n "$loaders")
  cat "$dir"/load.*
  rm -f "$dir"/load.*
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # pid

declare -A result
ticks_per_second=$(getconf CLK_TCK)
order=()
for round in $(seq 1 "${ROUNDS:-1}"); do
  if [ $((round % 2)) = 1 ]; then
    order+=("${engines[@]}")
  else
    for ((i = ${#engines[@]} - 1; i >= 0; i--)); do order+=("${engines[$i]}"); done
  fi
  order+=(dnsmasq unbound)
done
for name in "${order[@]}"; do
  case $name in
    dnsmasq) port=$mport pid=$dnsmasq_pid ;;
    unbound) port=$uport pid=$unbound_pid ;;
    *) port=${eports[$name]} pid=${epids[$name]} ;;
  esac
  load "$port" 2 >/dev/null  # fills the cache
  before=$(cpu_ticks "$pid")
  out=$(load "$port" "$seconds")
  after=$(cpu_ticks "$pid")
  result[$name]=$(echo "$out" | qps)
  lost=$(echo "$out" | awk '/Queries lost/ {s += $3} END {print s}')
  answered=$(echo "$out" | awk '/Queries completed/ {s += $3} END {print s}')
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v q="$answered" 'BEGIN {printf "%.2f", t * 1e6 / hz / q}')
  echo "$name: ${result[$name]} queries/s (lost $lost), $cpu us CPU per answer"
done
for name in "${engines[@]}"; do
  awk -v n="$name" -v e="${result[$name]}" -v m="${result[dnsmasq]}" -v u="${result[unbound]}" \
    'BEGIN { printf "%s/dnsmasq %.2f, %s/unbound %.2f (last round)\n", n, e / m, n, e / u }'
done
echo "hardware threads $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), unbound threads $unbound_threads, $loaders dnsperf processes${RATE:+, capped at $RATE queries/s}"
