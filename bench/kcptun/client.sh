#!/usr/bin/env bash
# The kcptun client benchmark (run.sh is the server's): our client (core's mixed port -> its "ss" proxy with
# the "kcptun" plug-in) against the deployed client chain (ss-local's SOCKS5
# port -> kcptun-client), both to the same kcptun-server in front of the
# same ss-server, with equal settings (aes, mode fast, one KCP connection,
# aes-256-gcm), measured by bench_inbound in one run; first on loopback,
# then again inside a network namespace whose loopback drops one arriving
# UDP datagram in LOSS (nftables numgen; this kernel has no netem, so no
# added delay). Everything listens on 127.0.0.1 and is stopped by its
# process id at exit; the namespace is deleted at exit.
#
#   bench/kcptun/client.sh [BUILD_DIR] [benchmark flags...]
#
# LOSS="100 20" (default) names the lossy runs; LOSS="" runs loopback only.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
for p in ss-server ss-local kcptun-server kcptun-client; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev, kcptun)"; exit 1; }
done

secret=bench-secret
kcp_key=bench-kcp

# Both chains and the shared servers behind them, then bench_inbound.
run_chains() {  # LABEL [benchmark flags...]
  local label=$1 s_port k_port a_port c_port l_port a_pid c_pid l_pid home
  shift
  echo "== $label"
  s_port=$(free_port)
  start_server "$dir/ss-server.log" "$s_port" \
    ss-server -s 127.0.0.1 -p "$s_port" -k "$secret" -m aes-256-gcm -n 65535
  k_port=$(free_port)
  kcptun-server -l "127.0.0.1:$k_port" -t "127.0.0.1:$s_port" --key "$kcp_key" --crypt aes --mode fast \
    --quiet >"$dir/kcptun-server.log" 2>&1 &
  pids+=($!)
  sleep 0.5  # UDP: nothing to probe; the clients' first datagrams retry anyway

  home="$dir/core-$RANDOM"
  mkdir -p "$home"
  a_port=$(free_port)
  cat >"$home/config.yaml" <<EOF2
mixed-port: $a_port
bind-address: 127.0.0.1
log-level: warning
proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: $k_port, cipher: aes-256-gcm, password: $secret,
     plugin: kcptun, plugin-opts: {key: $kcp_key, crypt: aes, mode: fast, conn: 1}}
rules:
  - MATCH,ss
EOF2
  a_pid=$(start_core "$home" "$a_port")

  c_port=$(free_port)
  start_server "$dir/kcptun-client.log" "$c_port" \
    kcptun-client -l "127.0.0.1:$c_port" -r "127.0.0.1:$k_port" --key "$kcp_key" --crypt aes --mode fast \
    --conn 1 --quiet
  c_pid=$!
  l_port=$(free_port)
  start_server "$dir/ss-local.log" "$l_port" \
    ss-local -s 127.0.0.1 -p "$c_port" -b 127.0.0.1 -l "$l_port" -k "$secret" -m aes-256-gcm -n 65535
  l_pid=$!

  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} "$inbound" "--target=tarvok-ss-kcptun=127.0.0.1:$a_port@$a_pid" \
    "--target=ss-local+kcptun-client=127.0.0.1:$l_port@$l_pid+$c_pid" \
    --baseline=ss-local+kcptun-client "$@" | tee "$dir/out-${label//[^a-z0-9]/_}.txt" || true
  # (|| true: bench_inbound of a sanitizer build exits 1 on its own leak report)
}

if [ -n "${KCPTUN_BENCH_LABEL:-}" ]; then  # a lossy run, already inside its namespace
  bench_start
  run_chains "$KCPTUN_BENCH_LABEL" "$@"
  exit 0
fi

bench_start
run_chains loopback "$@"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done

for n in ${LOSS-100 20}; do
  ns="tvk-kcpbench-$$-$n"
  bench_on_exit() { ip netns del "$ns" 2>/dev/null || true; }
  ip netns add "$ns" || { echo "no network namespace (root needed): lossy runs skipped"; break; }
  ip netns exec "$ns" ip link set lo up
  printf 'table inet tvk {\n chain in {\n  type filter hook input priority 0;\n  meta l4proto udp numgen random mod %s == 0 counter drop\n }\n}\n' \
    "$n" | ip netns exec "$ns" nft -f -
  ip netns exec "$ns" env KCPTUN_BENCH_LABEL="1-in-$n loss" bash bench/kcptun/client.sh "$build" "$@" || true
  ip netns exec "$ns" nft list ruleset | grep -o 'packets [0-9]* bytes [0-9]*' | sed 's/^/dropped: /'
  ip netns del "$ns"
done
