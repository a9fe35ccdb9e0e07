#!/usr/bin/env bash
# Forwarding over DNS-over-QUIC and DNS-over-HTTPS on HTTP/3: queries per
# second and latency of the engine's DNS server with a loopback quic-go and
# miekg/dns name server (dns/testdata/doqpeer.go) as its upstream, over DoQ,
# over DoH on HTTP/3 and, as the same run's baseline, over DoH on HTTP/2 to
# that server's TLS port; beside them the Go program's own DoQ client
# forwarding the same UDP queries over one connection. dnsperf loads each in
# turn with new names, so nothing is answered from a cache.
#
#   bench/dns/doq.sh [build dir, default build/dev] [seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
seconds=${2:-10}
engine=${ENGINE:-"$build/bench/dns/bench_dns"}
bench_require bench_dns "$engine"
command -v go >/dev/null || { echo "go is not installed (scripts/deps.sh)"; exit 1; }

bench_start /tmp/bench_doq.XXXXXX

. bench/dns/common.sh

GO111MODULE=off GOFLAGS= GOPATH=/usr/share/gocode GOPROXY=off GOCACHE="$dir/gocache" HOME="$dir" \
  go build -o "$dir/doqpeer" dns/testdata/doqpeer.go

doq=$(free_port)
doh=$(free_port)
"$dir/doqpeer" -quiet -doq "127.0.0.1:$doq" -doh "127.0.0.1:$doh" >"$dir/peer.log" 2>&1 &
pids+=($!)
sleep 0.5

declare -A port
port[engine-doq]=$(free_port)
"$engine" "127.0.0.1:${port[engine-doq]}" "quic://127.0.0.1:$doq" >"$dir/engine-doq.log" 2>&1 &
pids+=($!)
port[engine-doh3]=$(free_port)
"$engine" "127.0.0.1:${port[engine-doh3]}" "https://127.0.0.1:$doh/dns-query#h3" >"$dir/engine-doh3.log" 2>&1 &
pids+=($!)
port[engine-doh2]=$(free_port)
"$engine" "127.0.0.1:${port[engine-doh2]}" "https://127.0.0.1:$doh/dns-query" >"$dir/engine-doh2.log" 2>&1 &
pids+=($!)
port[go-doq]=$(free_port)
"$dir/doqpeer" -forward "127.0.0.1:${port[go-doq]}" -upstream "127.0.0.1:$doq" >"$dir/go.log" 2>&1 &
pids+=($!)

# The peer answers every A question with 192.0.2.99.
for name in "${!port[@]}"; do wait_answer "${port[$name]}" 192.0.2.99; done

loaders=${LOADERS:-3}
declare -A rate lat
for name in go-doq engine-doq engine-doh3 engine-doh2; do
  p=${port[$name]}
  load "$p" 2 >/dev/null  # connections up, code warm
  out=$(load "$p" "$seconds")
  rate[$name]=$(echo "$out" | qps)
  lost=$(echo "$out" | awk '/Queries lost/ {s += $3} END {print s}')
  lat[$name]=$(latency "$p")
  echo "$name: ${rate[$name]} queries/s (lost $lost), latency mean/p99 ${lat[$name]% *}/${lat[$name]#* } ms"
done
awk -v a="${rate[engine-doq]}" -v g="${rate[go-doq]}" -v h3="${rate[engine-doh3]}" -v h2="${rate[engine-doh2]}" 'BEGIN {
  printf "engine DoQ / Go DoQ client queries per second %.2f\n", a / g
  printf "engine DoQ / engine DoH/2 %.2f, engine DoH/3 / engine DoH/2 %.2f\n", a / h2, h3 / h2 }'
echo "hardware threads $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $loaders dnsperf processes"
