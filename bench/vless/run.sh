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
build=${1:-build/dev}
shift || true
core="$build/core/core"
corectl="$build/tools/corectl/corectl"
bin="$build/bench/inbound/bench_inbound"
for b in "$core" "$corectl" "$bin"; do
  [ -x "$b" ] || { echo "missing $b (cmake --build --preset dev --target core corectl bench_inbound)"; exit 1; }
done
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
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
start_core() {
  local home=$1 port=$2
  "$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 10000 \
    "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
    >"$home/corectl.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
  sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$home/corectl.log" | head -1
}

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
v2ray -config "$dir/v2ray-b.json" >"$dir/v2ray-b.log" 2>&1 &
pids+=($!)
wait_port "$vb"
v2ray -config "$dir/v2ray-a.json" >"$dir/v2ray-a.log" 2>&1 &
pids+=($!)
wait_port "$va"
targets+=("--target=v2ray-vless=127.0.0.1:$va@$!")

"$bin" "${targets[@]}" --baseline=v2ray-vless "$@"
