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
# METHODS="aes-128-gcm" narrows the methods.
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
for p in ss-server ss-local openssl; do
  command -v "$p" >/dev/null || { echo "missing $p (shadowsocks-libev, openssl)"; exit 1; }
done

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
  for _ in $(seq 1 50); do
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
      2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Starts core under corectl with the configuration in $1/config.yaml and
# prints the core's pid once port $2 answers.
start_core() {
  local home=$1 port=$2
  "$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 10000 \
    "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
    >"$home/corectl.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
  sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$home/corectl.log" | head -1
}

# One-core AEAD throughput in bytes per second at 16 KiB records.
aead_limit() {
  local name=$1
  openssl speed -evp "$name" -bytes 16384 -seconds 3 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

secret=bench-secret
for method in ${METHODS:-aes-128-gcm chacha20-ietf-poly1305}; do
  echo "== $method"
  b_port=$(free_port)
  mkdir -p "$dir/$method/b" "$dir/$method/a"
  cat >"$dir/$method/b/config.yaml" <<EOF2
ss-config: ss://$method:$secret@127.0.0.1:$b_port
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
EOF2
  b_pid=$(start_core "$dir/$method/b" "$b_port")
  a_port=$(free_port)
  cat >"$dir/$method/a/config.yaml" <<EOF2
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
  a_pid=$(start_core "$dir/$method/a" "$a_port")

  s_port=$(free_port)
  ss-server -s 127.0.0.1 -p "$s_port" -k "$secret" -m "$method" -n 65535 \
    >"$dir/$method/ss-server.log" 2>&1 &
  pids+=($!)
  s_pid=$!
  wait_port "$s_port"
  l_port=$(free_port)
  ss-local -s 127.0.0.1 -p "$s_port" -b 127.0.0.1 -l "$l_port" -k "$secret" -m "$method" -n 65535 \
    >"$dir/$method/ss-local.log" 2>&1 &
  pids+=($!)
  l_pid=$!
  wait_port "$l_port"

  "$bin" "--target=tarvok-ss=127.0.0.1:$a_port@$a_pid+$b_pid" \
    "--target=libev-ss=127.0.0.1:$l_port@$l_pid+$s_pid" --baseline=libev-ss "$@" |
    tee "$dir/$method/out.txt"

  case $method in
    aes-128-gcm) evp=aes-128-gcm ;;
    chacha20-ietf-poly1305) evp=chacha20-poly1305 ;;
    *) evp=$method ;;
  esac
  limit=$(aead_limit "$evp")
  awk -v limit="$limit" -v method="$method" -F'|' '
    $2 ~ /^ (tarvok-ss|libev-ss) $/ {
      name = $2; gsub(/ /, "", name)
      printf "%s %s: one stream %s MiB/s = %.2fx the one-core AEAD limit (%.0f MiB/s)\n",
             method, name, $3 + 0, ($3 * 1048576) / limit, limit / 1048576
    }' "$dir/$method/out.txt"
  for p in "$a_pid" "$b_pid" "$l_pid" "$s_pid"; do kill "$p" 2>/dev/null || true; done
done
