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

b_port=$(free_port)
mkdir -p "$dir/b"
cp "$dir/cert.pem" "$dir/key.pem" "$dir/b/"
cat >"$dir/b/config.yaml" <<EOF2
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
b_pid=$(start_core "$dir/b" "$b_port")
echo "core B (server side): pid $b_pid" >&2

a_port=$(free_port)
mkdir -p "$dir/a"
cat >"$dir/a/config.yaml" <<EOF2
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
a_pid=$(start_core "$dir/a" "$a_port")
echo "core A (client side): pid $a_pid" >&2
targets=("--target=tarvok-vless=127.0.0.1:$a_port@$a_pid")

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
