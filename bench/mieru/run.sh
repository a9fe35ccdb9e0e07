#!/usr/bin/env bash
# mieru pairs, each behind one SOCKS5 port, measured by bench_inbound in one
# run (single-stream throughput, connection rate, idle memory per relayed
# connection), against a Shadowsocks pair as the anchor:
#   ss-chacha20  ss-local -> ss-server (shadowsocks-libev, chacha20-ietf-poly1305)
#   tarvok       core (mixed port, a "mieru" proxy) -> a second core with a
#                "mieru" inbound
# Every process of a pair runs under one shell, whose process tree is the
# pair's memory. Everything listens on 127.0.0.1 and is stopped by its
# process id at exit.
#
#   bench/mieru/run.sh [BUILD_DIR] [bench_inbound flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "$PWD/${1:-build/dev}"
shift || true
command -v ss-server >/dev/null || { echo "shadowsocks-libev is not installed"; exit 1; }

bench_kill_groups=1
bench_start

core_cmd() {  # NAME CONFIG_TEXT
  local home="$dir/$1"
  mkdir -p "$home"
  printf '%s\n' "$2" >"$home/config.yaml"
  echo "$corectl --core $core --core-output $home/core.log --follow --timeout 10000 \
'initUlmora={\"home-dir\":\"$home\",\"version\":1}' 'setupConfig={}' startListener >$home/corectl.log 2>&1 &"
}

start_pair() {  # NAME SOCKS_PORT COMMANDS
  setsid bash -c "$3 wait" &
  pids+=($!)
  wait_port "$2"
  targets+=("--target=$1=127.0.0.1:$2@$!")
}

targets=()

s=$(free_port); c=$(free_port)
start_pair ss-chacha20 "$c" "ss-server -s 127.0.0.1 -p $s -k bench-pw -m chacha20-ietf-poly1305 >$dir/ss-server.log 2>&1 & \
ss-local -s 127.0.0.1 -p $s -b 127.0.0.1 -l $c -k bench-pw -m chacha20-ietf-poly1305 >$dir/ss-local.log 2>&1 &"

server_config() {  # PORT
  cat <<YAML
bind-address: 127.0.0.1
log-level: warning
listeners:
  - {name: mi-in, type: mieru, listen: 127.0.0.1, port: $1, transport: TCP, users: {bench: bench-pw}}
rules:
  - MATCH,DIRECT
YAML
}

client_config() {  # MIXED_PORT SERVER_PORT
  cat <<YAML
mixed-port: $1
bind-address: 127.0.0.1
log-level: warning
proxies:
  - {name: mi, type: mieru, server: 127.0.0.1, port: $2, transport: TCP, username: bench, password: bench-pw}
rules:
  - MATCH,mi
YAML
}

s=$(free_port); c=$(free_port)
start_pair tarvok "$c" "$(core_cmd m-server "$(server_config "$s")") $(core_cmd m-client "$(client_config "$c" "$s")")"
wait_port "$s"

"$inbound" "${targets[@]}" --baseline=ss-chacha20 "$@"
