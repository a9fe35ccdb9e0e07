#!/usr/bin/env bash
# Trojan pairs, each behind one SOCKS5 port, measured by bench_inbound in
# one run (throughput, connection rate, idle memory per relayed
# connection), with trojan's own client-server pair as the baseline:
#   trojan         Debian's trojan client (SOCKS5) -> Debian's trojan server
#   trojan-full    the same pair with the client's session reuse off: every
#                  connection a full handshake, as core's client makes
#   tarvok-trojan  core (mixed port, a "trojan" proxy) -> Debian's trojan server
#   tarvok         core (mixed port, a "trojan" proxy) -> a second core with
#                  a "trojan" inbound
# Every process of a pair runs under one shell, whose process tree is the
# pair's memory. TLS 1.3 with a P-256 certificate, no certificate checks.
# Everything listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/trojan/run.sh [BUILD_DIR] [bench_inbound flags...]
#
# BUILDS="NAME=BUILD_DIR ..." adds a core/core pair from each of those
# builds (earlier ones, say), measured in the same run as target NAME.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "$PWD/${1:-build/dev}"
shift || true
command -v trojan >/dev/null || { echo "trojan is not installed"; exit 1; }

# Each pair is a process group of its own, led by its shell.
bench_kill_groups=1
bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

trojan_server() {  # NAME PORT
  cat >"$dir/$1-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $2,
 "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["bench-pw"], "log_level": 3,
 "ssl": {"cert": "$dir/cert.pem", "key": "$dir/key.pem", "session_ticket": false}}
JSON
  echo "trojan -c $dir/$1-server.json >$dir/$1-server.log 2>&1 &"
}

# A core set up over its control channel; corectl keeps it running.
core_cmd() {  # NAME CONFIG_TEXT
  local home="$dir/$1"
  mkdir -p "$home"
  cp "$dir/cert.pem" "$dir/key.pem" "$home/"
  printf '%s\n' "$2" >"$home/config.yaml"
  echo "$corectl --core $core --core-output $home/core.log --follow --timeout 10000 \
'initUlmora={\"home-dir\":\"$home\",\"version\":1}' 'setupConfig={}' startListener >$home/corectl.log 2>&1 &"
}

client_config() {  # MIXED_PORT SERVER_PORT
  cat <<YAML
mixed-port: $1
bind-address: 127.0.0.1
log-level: warning
proxies:
  - {name: tj, type: trojan, server: 127.0.0.1, port: $2, password: bench-pw, sni: bench.test, skip-cert-verify: true}
rules:
  - MATCH,tj
YAML
}

start_pair() {  # NAME SOCKS_PORT COMMANDS
  setsid bash -c "$3 wait" &
  pids+=($!)
  wait_port "$2"
  targets+=("--target=$1=127.0.0.1:$2@$!")
}

targets=()

# trojan's own pair (the baseline).
s=$(free_port); c=$(free_port)
cat >"$dir/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $c,
 "remote_addr": "127.0.0.1", "remote_port": $s, "password": ["bench-pw"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.test"}}
JSON
start_pair trojan "$c" "$(trojan_server trojan "$s") trojan -c $dir/trojan-client.json >$dir/trojan-client.log 2>&1 &"

# trojan's pair again, resuming nothing: its server keeps a session cache
# and its client offers the sessions it kept, so after the first connection
# the pair above makes only resumed handshakes (no certificate, no
# signature). This one does the handshake core's pairs do.
s=$(free_port); c=$(free_port)
cat >"$dir/trojan-full-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $c,
 "remote_addr": "127.0.0.1", "remote_port": $s, "password": ["bench-pw"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.test", "reuse_session": false}}
JSON
start_pair trojan-full "$c" "$(trojan_server trojan-full "$s") trojan -c $dir/trojan-full-client.json >$dir/trojan-full-client.log 2>&1 &"

# core as the client of trojan's server.
s=$(free_port); c=$(free_port)
start_pair tarvok-trojan "$c" "$(trojan_server tarvok-trojan "$s") $(core_cmd tt-client "$(client_config "$c" "$s")")"

server_config() {  # PORT
  cat <<YAML
bind-address: 127.0.0.1
log-level: warning
listeners:
  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: $1, users: [{username: bench, password: bench-pw}],
     certificate: cert.pem, private-key: key.pem}
rules:
  - MATCH,DIRECT
YAML
}

# core on both ends.
s=$(free_port); c=$(free_port)
start_pair tarvok "$c" "$(core_cmd t-server "$(server_config "$s")") $(core_cmd t-client "$(client_config "$c" "$s")")"
wait_port "$s"

for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  other=${build_entry#*=}
  s=$(free_port); c=$(free_port)
  start_pair "$name" "$c" "$(core="$other/core/core" corectl="$other/tools/corectl/corectl" \
    core_cmd "$name-server" "$(server_config "$s")") $(core="$other/core/core" \
    corectl="$other/tools/corectl/corectl" core_cmd "$name-client" "$(client_config "$c" "$s")")"
  wait_port "$s"
done

"$inbound" "${targets[@]}" --baseline=trojan "$@"
