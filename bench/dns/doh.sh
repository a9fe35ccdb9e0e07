#!/usr/bin/env bash
# Forwarding over DNS-over-HTTPS: queries per second and latency of the
# engine's DNS server with a loopback dnsdist DoH server as its upstream,
# against dnsdist itself forwarding the same UDP queries to the same DoH
# server through its own DoH backend, loaded one after another by dnsperf in
# one run. Every query name is new, so neither answers from a cache.
#
#   bench/dns/doh.sh [build dir, default build/dev] [seconds, default 10]
#
# Prints each side's rate, its mean and 99th-percentile latency from a
# second, rate-limited run, and the most TCP connections each held to the
# DoH server while loaded. ENGINE=path runs that bench_dns instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
seconds=${2:-10}
engine=${ENGINE:-"$build/bench/dns/bench_dns"}
bench_require bench_dns "$engine"
command -v dnsdist >/dev/null || { echo "dnsdist is not installed (scripts/deps.sh)"; exit 1; }

bench_start /tmp/bench_doh.XXXXXX

. bench/dns/common.sh

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 1 -subj /CN=bench.test -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1

# The DoH server: answers every name under bench.test itself.
doh=$(free_port)
cat >"$dir/origin.conf" <<CONF
setSecurityPollSuffix('')
setLocal('127.0.0.1:$(free_port)')
addDOHLocal('127.0.0.1:$doh', '$dir/cert.pem', '$dir/key.pem', '/dns-query')
addAction(AllRule(), SpoofAction('192.0.2.1'))
CONF
dnsdist --supervised --disable-syslog -C "$dir/origin.conf" >"$dir/origin.log" 2>&1 &
pids+=($!)

# dnsdist forwarding UDP to it over its DoH backend.
dport=$(free_port)
cat >"$dir/forward.conf" <<CONF
setSecurityPollSuffix('')
setLocal('127.0.0.1:$dport')
newServer({address='127.0.0.1:$doh', tls='openssl', dohPath='/dns-query', subjectAddr='127.0.0.1', validateCertificates=false})
CONF
dnsdist --supervised --disable-syslog -C "$dir/forward.conf" >"$dir/forward.log" 2>&1 &
pids+=($!)
dnsdist_pid=$!

eport=$(free_port)
"$engine" "127.0.0.1:$eport" "https://127.0.0.1:$doh/dns-query" >"$dir/engine.log" 2>&1 &
pids+=($!)
engine_pid=$!

for p in "$dport" "$eport"; do wait_answer "$p"; done

loaders=${LOADERS:-3}
# Connections from pid to the DoH server, every 0.2 s while it is loaded;
# the most seen.
watch_conns() {  # pid
  local most=0 n
  while kill -0 "$1" 2>/dev/null && [ ! -f "$dir/stop" ]; do
    n=$(ss -tnpH state established "( dport = :$doh )" 2>/dev/null | grep -c "pid=$1," || true)
    [ "$n" -gt "$most" ] && most=$n
    sleep 0.2
  done
  echo "$most"
}

declare -A rate lat conns
for name in engine dnsdist; do
  case $name in
    engine) port=$eport pid=$engine_pid ;;
    dnsdist) port=$dport pid=$dnsdist_pid ;;
  esac
  load "$port" 2 >/dev/null  # connections up, code warm
  rm -f "$dir/stop"
  watch_conns "$pid" >"$dir/conns" &
  watcher=$!
  out=$(load "$port" "$seconds")
  touch "$dir/stop"
  wait "$watcher"
  conns[$name]=$(cat "$dir/conns")
  rate[$name]=$(echo "$out" | qps)
  lost=$(echo "$out" | awk '/Queries lost/ {s += $3} END {print s}')
  lat[$name]=$(latency "$port")
  echo "$name: ${rate[$name]} queries/s (lost $lost), latency mean/p99 ${lat[$name]% *}/${lat[$name]#* } ms, at most ${conns[$name]} connections to the DoH server"
done
awk -v e="${rate[engine]}" -v d="${rate[dnsdist]}" 'BEGIN { printf "engine/dnsdist queries per second %.2f\n", e / d }'
echo "hardware threads $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $loaders dnsperf processes"
