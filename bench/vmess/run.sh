#!/usr/bin/env bash
# The VMess benchmark: our client (core A's mixed port -> its "vmess" proxy,
# TCP, aes-128-gcm) against v2ray's client (socks inbound -> VMess outbound,
# the same security), both through one v2ray VMess server (-> freedom), and
# the direct loopback path, all measured by bench_inbound in one run. With
# PAIR=1 our pair too: core A's "vmess" proxy to core B's named "vmess"
# inbound (-> DIRECT). Memory per idle connection is that of the front
# process (A), which holds the client side. Everything listens on 127.0.0.1
# and is stopped by its process id at exit.
#
#   bench/vmess/run.sh [BUILD_DIR] [benchmark flags...]
#
# KEEP=1 leaves the configurations and logs in place. ALTER=N gives the
# user N alternate ids, so every client sends the legacy header (v2ray's
# AEAD replay filter refuses fresh auth ids under bursts of connections).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

bench_start

# A front engine whose only rule sends everything to a "vmess" proxy at
# 127.0.0.1:$2; prints "port pid".
front() {
  local name=$1 server_port=$2 port
  port=$(free_port)
  mkdir -p "$dir/$name"
  cat >"$dir/$name/config.yaml" <<EOF2
mixed-port: $port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: hop, type: vmess, server: 127.0.0.1, port: $server_port, uuid: $uuid, alterId: ${ALTER:-0},
     cipher: aes-128-gcm}
rules:
  - MATCH,hop
EOF2
  echo "$port $(start_core "$dir/$name" "$port")"
}

uuid=b831381d-6324-4d53-ad4f-8cda48b30811

vb=$(free_port)
cat >"$dir/v2ray-b.json" <<EOF2
{"log": {"loglevel": "${V2RAY_LOG:-none}"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vb, "protocol": "vmess",
               "settings": {"clients": [{"id": "$uuid", "alterId": ${ALTER:-0}}]}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
start_server "$dir/v2ray-b.log" "$vb" v2ray -config "$dir/v2ray-b.json"

read -r a_port a_pid < <(front a "$vb")
targets=("--target=tarvok-client=127.0.0.1:$a_port@$a_pid")

va=$(free_port)
cat >"$dir/v2ray-a.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $va, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vmess",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": $vb,
                                        "users": [{"id": "$uuid", "alterId": ${ALTER:-0}, "security": "aes-128-gcm"}]}]}}]}
EOF2
start_server "$dir/v2ray-a.log" "$va" v2ray -config "$dir/v2ray-a.json"
targets+=("--target=v2ray-client=127.0.0.1:$va@$!")

if [ "${PAIR:-0}" = 1 ]; then
  b_port=$(free_port)
  mkdir -p "$dir/b"
  cat >"$dir/b/config.yaml" <<EOF2
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
listeners:
  - {name: vm, type: vmess, listen: 127.0.0.1, port: $b_port, users: [{username: bench, uuid: $uuid, alterId: ${ALTER:-0}}]}
EOF2
  start_core "$dir/b" "$b_port" >/dev/null
  read -r p_port p_pid < <(front pair "$b_port")
  targets+=("--target=tarvok-pair=127.0.0.1:$p_port@$p_pid")
fi

"$inbound" "${targets[@]}" --baseline=v2ray-client "$@"
