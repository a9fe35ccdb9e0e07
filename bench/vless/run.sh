#!/usr/bin/env bash
# The VLESS benchmark: our pair (core A's mixed port -> its "vless" proxy
# over TLS -> core B's named "vless" inbound -> DIRECT) against v2ray's pair
# (socks inbound -> VLESS outbound over TLS -> VLESS inbound over TLS ->
# freedom) and the direct loopback path, all measured by bench_inbound in
# one run. Both pairs use one self-signed P-256 certificate made here. Memory
# per idle connection is that of the front process of each pair (A), which
# holds the client side. Everything listens on 127.0.0.1 and is stopped by
# its process id at exit.
#
#   bench/vless/run.sh [BUILD_DIR] [benchmark flags...]
#
# BUILDS="NAME=BUILD_DIR ..." adds a pair of cores from each of those builds
# (earlier ones, say), measured in the same run as target NAME.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

start_pair() {  # HOME; prints "A_PORT A_PID B_PID"
  local home=$1 a_port b_port a_pid b_pid
  b_port=$(free_port)
  mkdir -p "$home/b" "$home/a"
  cp "$dir/cert.pem" "$dir/key.pem" "$home/b/"
  cat >"$home/b/config.yaml" <<EOF2
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
listeners:
  - {name: vl, type: vless, listen: 127.0.0.1, port: $b_port, certificate: cert.pem, private-key: key.pem,
     users: [{username: bench, uuid: $uuid}]}
EOF2
  b_pid=$(start_core "$home/b" "$b_port")
  a_port=$(free_port)
  cat >"$home/a/config.yaml" <<EOF2
mixed-port: $a_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: hop, type: vless, server: 127.0.0.1, port: $b_port, uuid: $uuid, tls: true,
     servername: vless.test, skip-cert-verify: true}
rules:
  - MATCH,hop
EOF2
  a_pid=$(start_core "$home/a" "$a_port")
  echo "$a_port $a_pid $b_pid"
}

read -r a_port a_pid b_pid < <(start_pair "$dir")
echo "core B (server side): pid $b_pid, core A (client side): pid $a_pid" >&2
targets=("--target=tarvok-vless=127.0.0.1:$a_port@$a_pid")
for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  other=${build_entry#*=}
  read -r o_port o_a_pid o_b_pid < <(core="$other/core/core" corectl="$other/tools/corectl/corectl" \
    start_pair "$dir/$name")
  targets+=("--target=$name=127.0.0.1:$o_port@$o_a_pid")
done

vb=$(free_port)
va=$(free_port)
cat >"$dir/v2ray-b.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vb, "protocol": "vless",
               "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
               "streamSettings": {"network": "tcp", "security": "tls",
                 "tlsSettings": {"certificates": [{"certificateFile": "$dir/cert.pem", "keyFile": "$dir/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
cat >"$dir/v2ray-a.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $va, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": $vb,
                                        "users": [{"id": "$uuid", "encryption": "none"}]}]},
                "streamSettings": {"network": "tcp", "security": "tls",
                  "tlsSettings": {"serverName": "vless.test", "allowInsecure": true}}}]}
EOF2
start_server "$dir/v2ray-b.log" "$vb" v2ray -config "$dir/v2ray-b.json"
start_server "$dir/v2ray-a.log" "$va" v2ray -config "$dir/v2ray-a.json"
targets+=("--target=v2ray-vless=127.0.0.1:$va@$!")

"$inbound" "${targets[@]}" --baseline=v2ray-vless "$@"
