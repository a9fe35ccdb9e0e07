# Sourced by the benchmark scripts once they stand in the repository root:
# build checks, loopback ports, the processes a run starts and their clean-up
# at exit, core started under corectl, and small statistics.
#
#   . bench/lib.sh
#   bench_engine "${1:-}"           # $build, $core, $corectl, $inbound
#   shift || true
#   bench_start                     # $dir, pids=(), clean-up at exit
#   p=$(free_port)
#   start_server "$dir/some.log" "$p" some-server -p "$p"
#
# Everything started here listens on 127.0.0.1 and is stopped by its process
# id at exit.

# Exits unless every FILE is executable; TARGETS names the build targets
# that make them.
bench_require() {  # TARGETS FILE...
  local targets=$1 b
  shift
  for b in "$@"; do
    [ -x "$b" ] || { echo "missing $b (cmake --build --preset dev --target $targets)"; exit 1; }
  done
}

# $build (BUILD_DIR, default build/dev) and the binaries in it: $core,
# $corectl and $inbound (bench_inbound, the load generator and its report);
# exits unless each of them is built.
bench_engine() {  # [BUILD_DIR]
  build=${1:-build/dev}
  core="$build/core/core"
  corectl="$build/tools/corectl/corectl"
  inbound="$build/bench/inbound/bench_inbound"
  bench_require "core corectl bench_inbound" "$core" "$corectl" "$inbound"
}

# A scratch directory ($dir) and the list of processes the run starts
# ($pids), stopped and removed at exit, and the descriptor limit raised for
# many connections. With bench_kill_groups=1 every pid leads a process group
# that is stopped whole; KEEP=1 leaves $dir in place. A script with more to
# undo defines bench_on_exit, which runs once the processes have stopped.
bench_start() {
  dir=$(mktemp -d "$@")
  pids=()
  trap bench_cleanup EXIT
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}
bench_cleanup() {
  local p
  if [ -f "$dir/started.pids" ]; then
    while read -r p; do pids+=("$p"); done <"$dir/started.pids"
  fi
  for p in "${pids[@]}"; do
    if [ "${bench_kill_groups:-0}" = 1 ]; then
      kill -TERM -- "-$p" 2>/dev/null || true
    else
      kill "$p" 2>/dev/null || true
    fi
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if declare -F bench_on_exit >/dev/null; then bench_on_exit || true; fi
  if [ -n "${KEEP:-}" ]; then echo "logs kept in $dir" >&2; else rm -rf "$dir"; fi
}

# Stops one process the run started and drops it from the clean-up list.
stop() {  # PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() q
  for q in "${pids[@]}"; do [ "$q" = "$1" ] || keep+=("$q"); done
  pids=("${keep[@]}")
}

# A TCP port on 127.0.0.1 that was free a moment ago. Retried: a run that
# just closed many connections may hold every ephemeral port for a moment.
free_port() {
  for _ in $(seq 1 50); do
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
      2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Waits for 127.0.0.1:PORT to accept connections, TRIES times 50 ms at the
# most (default 200, 10 s).
wait_port() {  # PORT [TRIES]
  for _ in $(seq 1 "${2:-200}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Waits for HOST:PORT to accept connections inside network namespace NS,
# 200 times 50 ms at the most.
wait_ns_port() {  # NS HOST PORT
  for _ in $(seq 1 200); do
    if ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$2:$3 did not open in $1" >&2
  return 1
}

# Starts COMMAND in the background with its output in LOG, stopped at exit,
# and returns once 127.0.0.1:PORT answers; $! is its pid afterwards.
start_server() {  # LOG PORT COMMAND...
  local log=$1 port=$2
  shift 2
  "$@" >"$log" 2>&1 &
  pids+=($!)
  wait_port "$port"
}

# Starts $core under $corectl with the configuration in HOME/config.yaml
# (corectl keeps the control channel, and so the core, alive; the core ends
# with it) and prints the core's pid once PORT answers.
start_core() {  # HOME PORT
  local home=$1 port=$2
  "$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 10000 \
    "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
    >"$home/corectl.log" 2>&1 &
  pids+=($!)
  # Called as $(start_core ...), the line above is lost with the subshell:
  # the clean-up reads this file too, so corectl (and its core) still stops.
  echo "$!" >>"$dir/started.pids"
  wait_port "$port"
  sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$home/corectl.log" | head -1
}

# A pair's core set up over its control channel, as a command line for the
# pair's shell (corectl keeps it running); the run's cert.pem and key.pem,
# when there are any, are copied into its home.
pair_core_cmd() {  # NAME CONFIG_TEXT
  local home="$dir/$1"
  mkdir -p "$home"
  if [ -f "$dir/cert.pem" ]; then cp "$dir/cert.pem" "$dir/key.pem" "$home/"; fi
  printf '%s\n' "$2" >"$home/config.yaml"
  echo "$corectl --core $core --core-output $home/core.log --follow --timeout 10000 \
'initUlmora={\"home-dir\":\"$home\",\"version\":1}' 'setupConfig={}' startListener >$home/corectl.log 2>&1 &"
}

# Runs a pair's COMMANDS under one shell leading a process group of its own
# (bench_kill_groups=1 stops it whole), waits for its SOCKS5 port and adds
# it to $targets for bench_inbound, its memory that of the shell's tree.
pair_start() {  # NAME SOCKS_PORT COMMANDS
  setsid bash -c "$3 wait" &
  pids+=($!)
  wait_port "$2"
  targets+=("--target=$1=127.0.0.1:$2@$!")
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# A process's resident memory in KiB.
rss_kib() { awk '/^Rss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# Two cores under HOME: B serves INBOUND (one "listeners" entry as YAML flow
# text, on B_PORT) going DIRECT, beside a TCP mixed port that tells when it
# is up (the inbound may listen on UDP only); A's mixed port sends
# everything through PROXY (one "proxies" entry, named hop). The run's
# cert.pem and key.pem are copied into B's home. Prints
# "A_PORT A_PID B_PID B_PORT".
core_pair() {  # HOME B_PORT INBOUND PROXY
  local home=$1 b_port=$2 a_port b_mixed a_pid b_pid
  b_mixed=$(free_port)
  mkdir -p "$home/b" "$home/a"
  cp "$dir/cert.pem" "$dir/key.pem" "$home/b/"
  cat >"$home/b/config.yaml" <<EOF2
mixed-port: $b_mixed
bind-address: 127.0.0.1
log-level: warning
rules:
  - MATCH,DIRECT
listeners:
  - $3
EOF2
  b_pid=$(start_core "$home/b" "$b_mixed")
  a_port=$(free_port)
  cat >"$home/a/config.yaml" <<EOF2
mixed-port: $a_port
bind-address: 127.0.0.1
log-level: warning
proxies:
  - $4
rules:
  - MATCH,hop
EOF2
  a_pid=$(start_core "$home/a" "$a_port")
  echo "$a_port $a_pid $b_pid $b_port"
}

# Our VLESS-over-TLS pair under HOME: core B's named "vless" inbound over TLS
# (with $dir/cert.pem and key.pem, user $uuid) going DIRECT, and core A whose
# mixed port sends everything through a "vless" proxy to B. Prints
# "A_PORT A_PID B_PID B_PORT".
vless_tls_pair() {  # HOME
  local b_port
  b_port=$(free_port)
  core_pair "$1" "$b_port" \
    "{name: vl, type: vless, listen: 127.0.0.1, port: $b_port, certificate: cert.pem, private-key: key.pem,
     users: [{username: bench, uuid: $uuid}]}" \
    "{name: hop, type: vless, server: 127.0.0.1, port: $b_port, uuid: $uuid, tls: true,
     servername: vless.test, skip-cert-verify: true}"
}

# v2ray's VLESS-over-TLS pair under HOME, the v2ray-vless-tls anchor: a
# server (VLESS over TLS with $dir/cert.pem and key.pem, user $uuid ->
# freedom) and a client whose SOCKS5 port sends everything to it asking for
# server name SNI (default bench.test, no certificate check). Prints
# "A_PORT A_PID B_PID B_PORT" (A the client, B the server).
v2ray_vless_tls_pair() {  # HOME [SNI]
  local home=$1 sni=${2:-bench.test} a_port b_port a_pid b_pid
  mkdir -p "$home"
  b_port=$(free_port)
  cat >"$home/v2ray-b.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $b_port, "protocol": "vless",
               "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
               "streamSettings": {"network": "tcp", "security": "tls",
                 "tlsSettings": {"certificates": [{"certificateFile": "$dir/cert.pem", "keyFile": "$dir/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
  v2ray -config "$home/v2ray-b.json" >"$home/v2ray-b.log" 2>&1 &
  b_pid=$!
  # Called as $(...) or < <(...): the clean-up reads this file (start_core).
  echo "$b_pid" >>"$dir/started.pids"
  wait_port "$b_port"
  a_port=$(free_port)
  cat >"$home/v2ray-a.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $a_port, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": $b_port,
                                        "users": [{"id": "$uuid", "encryption": "none"}]}]},
                "streamSettings": {"network": "tcp", "security": "tls",
                  "tlsSettings": {"serverName": "$sni", "allowInsecure": true}}}]}
EOF2
  v2ray -config "$home/v2ray-a.json" >"$home/v2ray-a.log" 2>&1 &
  a_pid=$!
  echo "$a_pid" >>"$dir/started.pids"
  wait_port "$a_port"
  echo "$a_port $a_pid $b_pid $b_port"
}

# A network namespace NS for a lossy run, its loopback up with a 1500-byte
# MTU and its segmentation offloads off (TCP, and UDP GSO batches), so that
# each datagram or segment is a packet of its own and a drop rule
# (drop_on_link) drops them one by one. (Limiting gso_max_segs instead
# slows loopback TCP at this MTU to a few dozen MiB/s.) Fails without root
# or ethtool.
lossy_ns_add() {  # NS
  command -v ethtool >/dev/null || { echo "ethtool is not installed" >&2; return 1; }
  ip netns add "$1" || return 1
  ip netns exec "$1" ip link set lo up mtu 1500
  ip netns exec "$1" ethtool -K lo tso off gso off tx-udp-segmentation off >/dev/null
}

# In the current network namespace, drops PCT percent of the packets
# arriving to and (independently) from each PROTO PORT listed: the links
# between the proxies of the pairs, not the load generator's own legs
# (nftables numgen random, input hook; this kernel has no netem).
drop_on_link() {  # PCT PROTO PORT [PROTO PORT...]
  local pct=$1 elems=()
  shift
  while [ $# -ge 2 ]; do elems+=("$1 . $2"); shift 2; done
  local IFS=,
  printf 'table inet benchloss {\n set link { type inet_proto . inet_service; elements = { %s } }\n chain in {\n  type filter hook input priority 0;\n  meta l4proto . th dport @link numgen random mod 10000 < %d counter drop\n  meta l4proto . th sport @link numgen random mod 10000 < %d counter drop\n }\n}\n' \
    "${elems[*]}" "$((pct * 100))" "$((pct * 100))" | nft -f -
}

# The packets drop_on_link has dropped in namespace NS so far.
dropped_in_ns() {  # NS
  ip netns exec "$1" nft list table inet benchloss 2>/dev/null |
    awk '/counter packets/ {for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1)} END {print n + 0}'
}
