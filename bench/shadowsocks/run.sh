#!/usr/bin/env bash
# The Shadowsocks benchmark: our client and server pair (core A's mixed port
# -> its "ss" proxy -> core B's ss-config server -> DIRECT) against
# shadowsocks-libev's pair (ss-local's SOCKS5 port -> ss-server), for
# aes-128-gcm and chacha20-ietf-poly1305, measured by bench_inbound in one
# run per method, with the one-core AEAD limit of the same machine
# (openssl speed -evp at 16 KiB) beside it. Memory per idle connection is
# that of both processes of a pair together. Everything listens on
# 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/shadowsocks/run.sh [BUILD_DIR] [benchmark flags...]
#
# METHODS="aes-128-gcm" narrows the methods. BUILDS="NAME=BUILD_DIR ..." adds
# a pair of cores from each of those builds (earlier ones, say), measured in
# the same run as target NAME-ss.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
for p in ss-server ss-local openssl; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev, openssl)"; exit 1; }
done

bench_start

# One-core AEAD throughput in bytes per second at 16 KiB records.
aead_limit() {
  local name=$1
  openssl speed -evp "$name" -bytes 16384 -seconds 3 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

secret=bench-secret

# Starts core B (the ss server, DIRECT) and core A (a mixed port whose
# every connection goes through B) from $core and $corectl, under HOME, and
# prints "A_PORT A_PID B_PID".
start_pair() {  # HOME METHOD
  local home=$1 method=$2 b_port a_port a_pid b_pid
  b_port=$(free_port)
  mkdir -p "$home/b" "$home/a"
  cat >"$home/b/config.yaml" <<EOF2
ss-config: ss://$method:$secret@127.0.0.1:$b_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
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
  - {name: ss, type: ss, server: 127.0.0.1, port: $b_port, cipher: $method, password: $secret}
rules:
  - MATCH,ss
EOF2
  a_pid=$(start_core "$home/a" "$a_port")
  echo "$a_port $a_pid $b_pid"
}

for method in ${METHODS:-aes-128-gcm chacha20-ietf-poly1305}; do
  echo "== $method"
  read -r a_port a_pid b_pid < <(start_pair "$dir/$method" "$method")
  pairs=("--target=tarvok-ss=127.0.0.1:$a_port@$a_pid+$b_pid")
  pair_pids=("$a_pid" "$b_pid")
  for build_entry in ${BUILDS:-}; do
    name=${build_entry%%=*}
    other=${build_entry#*=}
    read -r o_port o_a_pid o_b_pid < <(core="$other/core/core" \
      corectl="$other/tools/corectl/corectl" start_pair "$dir/$method/$name" "$method")
    pairs+=("--target=$name-ss=127.0.0.1:$o_port@$o_a_pid+$o_b_pid")
    pair_pids+=("$o_a_pid" "$o_b_pid")
  done

  s_port=$(free_port)
  start_server "$dir/$method/ss-server.log" "$s_port" \
    ss-server -s 127.0.0.1 -p "$s_port" -k "$secret" -m "$method" -n 65535
  s_pid=$!
  l_port=$(free_port)
  start_server "$dir/$method/ss-local.log" "$l_port" \
    ss-local -s 127.0.0.1 -p "$s_port" -b 127.0.0.1 -l "$l_port" -k "$secret" -m "$method" -n 65535
  l_pid=$!

  "$inbound" "${pairs[@]}" \
    "--target=libev-ss=127.0.0.1:$l_port@$l_pid+$s_pid" --baseline=libev-ss "$@" |
    tee "$dir/$method/out.txt"

  case $method in
    aes-128-gcm) evp=aes-128-gcm ;;
    chacha20-ietf-poly1305) evp=chacha20-poly1305 ;;
    *) evp=$method ;;
  esac
  limit=$(aead_limit "$evp")
  awk -v limit="$limit" -v method="$method" -F'|' '
    $2 ~ /^ [a-z0-9-]+-ss $/ {
      name = $2; gsub(/ /, "", name)
      printf "%s %s: one stream %s MiB/s = %.2fx the one-core AEAD limit (%.0f MiB/s)\n",
             method, name, $3 + 0, ($3 * 1048576) / limit, limit / 1048576
    }' "$dir/$method/out.txt"
  for p in "${pair_pids[@]}" "$l_pid" "$s_pid"; do kill "$p" 2>/dev/null || true; done
done
