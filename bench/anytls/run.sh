#!/usr/bin/env bash
# AnyTLS pairs and their anchors, each behind one SOCKS5 port, measured by
# bench_inbound in one run (throughput of 1 and 16 streams, short
# connections, the memory each idle relayed connection adds to the pair's
# process tree):
#   v2ray-vless-tls  v2ray VLESS client (SOCKS5) -> v2ray VLESS server, over TLS
#                    (the baseline of the ratios)
#   trojan           Debian's trojan client (SOCKS5) -> Debian's trojan server
#   tarvok-trojan    core (mixed port, a "trojan" proxy) -> a second core with
#                    a "trojan" inbound
#   tarvok-anytls    core (mixed port, an "anytls" proxy) -> a second core
#                    with an "anytls" inbound
# Every process of a pair runs under one shell, whose process tree is the
# pair's memory. TLS 1.3 with a P-256 certificate, no certificate checks.
# The AnyTLS client keeps its sessions pooled, so after the first short
# connections no connection costs a TLS handshake; an idle relayed
# connection holds one session (one TLS connection) of its own.
# Everything listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/anytls/run.sh [BUILD_DIR] [bench_inbound flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "$PWD/${1:-build/dev}"
shift || true
for program in trojan v2ray; do
  command -v "$program" >/dev/null || { echo "$program is not installed"; exit 1; }
done

# Each pair is a process group of its own, led by its shell.
bench_kill_groups=1
bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

targets=()

# v2ray's VLESS pair over TLS (the baseline).
s=$(free_port); c=$(free_port)
cat >"$dir/v2ray-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $s, "protocol": "vless",
               "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
               "streamSettings": {"network": "tcp", "security": "tls",
                 "tlsSettings": {"certificates": [{"certificateFile": "$dir/cert.pem", "keyFile": "$dir/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
cat >"$dir/v2ray-client.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $c, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": $s,
                                        "users": [{"id": "$uuid", "encryption": "none"}]}]},
                "streamSettings": {"network": "tcp", "security": "tls",
                  "tlsSettings": {"serverName": "bench.test", "allowInsecure": true}}}]}
JSON
pair_start v2ray-vless-tls "$c" "v2ray -config $dir/v2ray-server.json >$dir/v2ray-server.log 2>&1 & \
v2ray -config $dir/v2ray-client.json >$dir/v2ray-client.log 2>&1 &"

# Debian's trojan pair.
s=$(free_port); c=$(free_port)
cat >"$dir/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $s,
 "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["bench-pw"], "log_level": 3,
 "ssl": {"cert": "$dir/cert.pem", "key": "$dir/key.pem", "session_ticket": false}}
JSON
cat >"$dir/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $c,
 "remote_addr": "127.0.0.1", "remote_port": $s, "password": ["bench-pw"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.test"}}
JSON
pair_start trojan "$c" "trojan -c $dir/trojan-server.json >$dir/trojan-server.log 2>&1 & \
trojan -c $dir/trojan-client.json >$dir/trojan-client.log 2>&1 &"

client_config() {  # MIXED_PORT PROXY_LINE
  cat <<YAML
mixed-port: $1
bind-address: 127.0.0.1
log-level: warning
proxies:
  - $2
rules:
  - MATCH,hop
YAML
}

server_config() {  # LISTENER_LINE
  cat <<YAML
bind-address: 127.0.0.1
log-level: warning
listeners:
  - $1
rules:
  - MATCH,DIRECT
YAML
}

# Our Trojan pair.
s=$(free_port); c=$(free_port)
pair_start tarvok-trojan "$c" "$(pair_core_cmd tj-server "$(server_config "{name: tj-in, type: trojan, \
listen: 127.0.0.1, port: $s, users: [{username: bench, password: bench-pw}], certificate: cert.pem, \
private-key: key.pem}")") $(pair_core_cmd tj-client "$(client_config "$c" "{name: hop, type: trojan, \
server: 127.0.0.1, port: $s, password: bench-pw, sni: bench.test, skip-cert-verify: true}")")"
wait_port "$s"

# Our AnyTLS pair.
s=$(free_port); c=$(free_port)
pair_start tarvok-anytls "$c" "$(pair_core_cmd at-server "$(server_config "{name: at-in, type: anytls, \
listen: 127.0.0.1, port: $s, users: {bench: bench-pw}, certificate: cert.pem, private-key: key.pem}")") \
$(pair_core_cmd at-client "$(client_config "$c" "{name: hop, type: anytls, server: 127.0.0.1, port: $s, \
password: bench-pw, sni: bench.test, skip-cert-verify: true}")")"
wait_port "$s"

"$inbound" "${targets[@]}" --baseline=v2ray-vless-tls "$@"
