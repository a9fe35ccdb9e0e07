#!/usr/bin/env bash
# The kcptun carrier benchmark: ss-local -> kcptun-client -> our core's
# "shadowsocks" listener with kcp-tun (DIRECT behind it), against ss-local ->
# kcptun-client -> kcptun-server -> ss-server, the same clients and KCP
# settings (aes, fast2, kcptun-server's windows), chacha20-ietf-poly1305, measured by bench_inbound
# in one run. Everything listens on 127.0.0.1 and is stopped by its process
# id at exit.
#
#   bench/kcptun/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
for p in ss-server ss-local kcptun-client kcptun-server; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev, kcptun)"; exit 1; }
done

bench_start

method=chacha20-ietf-poly1305
secret=bench-secret
kcp=(--key bench-kcp --crypt aes --mode fast2 --quiet)
# kcptun-server's own window sizes, given to our server too.
windows=(--sndwnd 1024 --rcvwnd 1024)

# A free UDP port on 127.0.0.1.
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Ours: the core's kcp-tun listener (UDP only) and a TCP mixed port to know
# it is up.
mkdir -p "$dir/core"
k_ours=$(free_udp_port)
up_port=$(free_port)
cat >"$dir/core/config.yaml" <<EOF2
mixed-port: $up_port
bind-address: 127.0.0.1
allow-lan: false
log-level: warning
rules:
  - MATCH,DIRECT
listeners:
  - name: kcp
    type: shadowsocks
    listen: 127.0.0.1
    port: $k_ours
    cipher: $method
    password: $secret
    kcp-tun: {enable: true, key: bench-kcp, crypt: aes, mode: fast2, sndwnd: 1024, rcvwnd: 1024}
EOF2
core_pid=$(start_core "$dir/core" "$up_port")
c_ours=$(free_port)
start_server "$dir/kcptun-client-ours.log" "$c_ours" \
  kcptun-client -l "127.0.0.1:$c_ours" -r "127.0.0.1:$k_ours" "${kcp[@]}"
kc_ours=$!
l_ours=$(free_port)
start_server "$dir/ss-local-ours.log" "$l_ours" \
  ss-local -s 127.0.0.1 -p "$c_ours" -b 127.0.0.1 -l "$l_ours" -k "$secret" -m "$method" -n 65535
ls_ours=$!

# Theirs: kcptun-server in front of ss-server.
s_port=$(free_port)
start_server "$dir/ss-server.log" "$s_port" \
  ss-server -s 127.0.0.1 -p "$s_port" -k "$secret" -m "$method" -n 65535
ss_pid=$!
k_theirs=$(free_udp_port)
kcptun-server -l "127.0.0.1:$k_theirs" -t "127.0.0.1:$s_port" "${kcp[@]}" "${windows[@]}" >"$dir/kcptun-server.log" 2>&1 &
ks_pid=$!
pids+=("$ks_pid")
sleep 0.5
c_theirs=$(free_port)
start_server "$dir/kcptun-client-theirs.log" "$c_theirs" \
  kcptun-client -l "127.0.0.1:$c_theirs" -r "127.0.0.1:$k_theirs" "${kcp[@]}"
kc_theirs=$!
l_theirs=$(free_port)
start_server "$dir/ss-local-theirs.log" "$l_theirs" \
  ss-local -s 127.0.0.1 -p "$c_theirs" -b 127.0.0.1 -l "$l_theirs" -k "$secret" -m "$method" -n 65535
ls_theirs=$!

"$inbound" "--target=kcp-tun=127.0.0.1:$l_ours@$core_pid" \
  "--target=kcptun-server=127.0.0.1:$l_theirs@$ks_pid+$ss_pid" --baseline=kcptun-server "$@" |
  tee "$dir/out.txt"
