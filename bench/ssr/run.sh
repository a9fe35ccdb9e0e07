#!/usr/bin/env bash
# The ShadowsocksR benchmark: our "ssr" client with the "origin" protocol and
# the "plain" disguise (core's mixed port -> its "ssr" proxy) against
# shadowsocks-libev's ss-local, both to an ss-server of shadowsocks-libev
# with chacha20-ietf, measured by bench_inbound in one run (throughput,
# connection rate, idle memory per relayed connection). Memory counts the
# client process alone (each client has an ss-server of its own).
# Everything listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/ssr/run.sh [BUILD_DIR] [bench_inbound flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
for p in ss-server ss-local; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev)"; exit 1; }
done

bench_start

method=chacha20-ietf
secret=bench-secret

ours_server=$(free_port)
start_server "$dir/ss-server-ours.log" "$ours_server" \
  ss-server -s 127.0.0.1 -p "$ours_server" -k "$secret" -m "$method" -n 65535

a_port=$(free_port)
mkdir -p "$dir/core"
cat >"$dir/core/config.yaml" <<EOF2
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: ssr, type: ssr, server: 127.0.0.1, port: $ours_server, cipher: $method, password: $secret, obfs: plain, protocol: origin}
rules:
  - MATCH,DIRECT
listeners:
  - {name: ssr-in, type: mixed, listen: 127.0.0.1, port: $a_port, proxy: ssr}
EOF2
a_pid=$(start_core "$dir/core" "$a_port")

libev_server=$(free_port)
start_server "$dir/ss-server-libev.log" "$libev_server" \
  ss-server -s 127.0.0.1 -p "$libev_server" -k "$secret" -m "$method" -n 65535
l_port=$(free_port)
start_server "$dir/ss-local.log" "$l_port" \
  ss-local -s 127.0.0.1 -p "$libev_server" -b 127.0.0.1 -l "$l_port" -k "$secret" -m "$method" -n 65535
l_pid=$!

"$inbound" "--target=tarvok-ssr=127.0.0.1:$a_port@$a_pid" "--target=libev-ss=127.0.0.1:$l_port@$l_pid" \
  --baseline=libev-ss "$@" | tee "$dir/out.txt"
