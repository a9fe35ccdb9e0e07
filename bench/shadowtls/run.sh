#!/usr/bin/env bash
# The ShadowTLS benchmark: our "ss" proxy over the "shadow-tls" plug-in
# (version 3) to a second core's "shadowsocks" listener behind its ShadowTLS
# front (openssl s_server as the handshake site), against our plain AEAD
# pair (the same two cores' path without the front) and the ss-chacha20
# anchor (ss-local -> ss-server of shadowsocks-libev), all with
# chacha20-ietf-poly1305, measured by bench_inbound in one run. Every
# connection of the front pair makes a new TLS 1.3 handshake through the
# site, so its connection rate is the front's handshake rate. Everything
# listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/shadowtls/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
for p in ss-server ss-local openssl; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev, openssl)"; exit 1; }
done

bench_start

method=chacha20-ietf-poly1305
secret=bench-secret
front=front-secret

# The handshake site: a throw-away certificate for "localhost".
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$dir/site.key" -out "$dir/site.pem" 2>/dev/null
site_port=$(free_port)
start_server "$dir/s_server.log" "$site_port" \
  openssl s_server -accept "127.0.0.1:$site_port" -cert "$dir/site.pem" -key "$dir/site.key" \
  -tls1_3 -www -quiet

# Core B (both listeners, DIRECT), then core A with one mixed port per path.
b_plain=$(free_port)
b_front=$(free_port)
mkdir -p "$dir/b" "$dir/a"
cat >"$dir/b/config.yaml" <<EOF2
bind-address: 127.0.0.1
allow-lan: false
log-level: warning
rules:
  - MATCH,DIRECT
listeners:
  - {name: plain, type: shadowsocks, listen: 127.0.0.1, port: $b_plain, cipher: $method, password: $secret}
  - name: front
    type: shadowsocks
    listen: 127.0.0.1
    port: $b_front
    cipher: $method
    password: $secret
    shadow-tls: {enable: true, version: 3, users: [{name: u, password: $front}], handshake: {dest: '127.0.0.1:$site_port'}}
EOF2
b_pid=$(start_core "$dir/b" "$b_front")
a_plain=$(free_port)
a_front=$(free_port)
cat >"$dir/a/config.yaml" <<EOF2
bind-address: 127.0.0.1
allow-lan: false
log-level: warning
proxies:
  - {name: plain, type: ss, server: 127.0.0.1, port: $b_plain, cipher: $method, password: $secret}
  - {name: front, type: ss, server: 127.0.0.1, port: $b_front, cipher: $method, password: $secret, plugin: shadow-tls, client-fingerprint: chrome, plugin-opts: {host: localhost, password: $front, version: 3, skip-cert-verify: true}}
rules:
  - IN-NAME,m-front,front
  - MATCH,plain
listeners:
  - {name: m-plain, type: mixed, listen: 127.0.0.1, port: $a_plain}
  - {name: m-front, type: mixed, listen: 127.0.0.1, port: $a_front}
EOF2
a_pid=$(start_core "$dir/a" "$a_front")

s_port=$(free_port)
start_server "$dir/ss-server.log" "$s_port" \
  ss-server -s 127.0.0.1 -p "$s_port" -k "$secret" -m "$method" -n 65535
s_pid=$!
l_port=$(free_port)
start_server "$dir/ss-local.log" "$l_port" \
  ss-local -s 127.0.0.1 -p "$s_port" -b 127.0.0.1 -l "$l_port" -k "$secret" -m "$method" -n 65535
l_pid=$!

"$inbound" "--target=shadowtls-v3=127.0.0.1:$a_front@$a_pid+$b_pid" \
  "--target=aead=127.0.0.1:$a_plain@$a_pid+$b_pid" \
  "--target=ss-chacha20=127.0.0.1:$l_port@$l_pid+$s_pid" --baseline=ss-chacha20 "$@" | tee "$dir/out.txt"
