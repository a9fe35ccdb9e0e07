#!/usr/bin/env bash
# The outbound benchmark: a two-hop chain of our engine (core A's mixed port
# -> its "socks5" proxy -> core B's SOCKS port -> DIRECT) against the same
# two-hop chain in v2ray (socks inbound -> socks outbound -> socks inbound ->
# freedom) and the direct loopback path, all measured by bench_inbound in one
# run. Memory per idle connection is that of the front process of each chain
# (A), which holds the adapter side. Everything listens on 127.0.0.1 and is
# stopped by its process id at exit.
#
#   bench/outbound/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true

bench_start

b_port=$(free_port)
mkdir -p "$dir/b"
cat >"$dir/b/config.yaml" <<EOF2
socks-port: $b_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
EOF2
start_core "$dir/b" "$b_port" >/dev/null

a_port=$(free_port)
mkdir -p "$dir/a"
cat >"$dir/a/config.yaml" <<EOF2
mixed-port: $a_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: hop, type: socks5, server: 127.0.0.1, port: $b_port}
rules:
  - MATCH,hop
EOF2
a_pid=$(start_core "$dir/a" "$a_port")
targets=("--target=tarvok-chain=127.0.0.1:$a_port@$a_pid")

if command -v v2ray >/dev/null; then
  vb=$(free_port)
  va=$(free_port)
  cat >"$dir/v2ray-b.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vb, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
  cat >"$dir/v2ray-a.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $va, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "socks",
                "settings": {"servers": [{"address": "127.0.0.1", "port": $vb}]}}]}
EOF2
  start_server "$dir/v2ray-b.log" "$vb" v2ray -config "$dir/v2ray-b.json"
  start_server "$dir/v2ray-a.log" "$va" v2ray -config "$dir/v2ray-a.json"
  targets+=("--target=v2ray-chain=127.0.0.1:$va@$!")
fi

"$inbound" "${targets[@]}" --baseline=v2ray-chain "$@"
