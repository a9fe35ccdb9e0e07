#!/usr/bin/env bash
# The handshake bound of the Shadowsocks server under a crowd of idle
# half-open connections: core's ss-config server (aes-128-gcm) from this
# build and, with BUILDS="NAME=BUILD_DIR ...", from each of those builds in
# the same run. CONNS (default 10000) clients each send one byte of a salt
# and then nothing. Per build: the server's PSS before they come, with all
# of them open, and WAIT (default 12) seconds later, and how many of them
# the server still held then. Everything listens on 127.0.0.1 and is
# stopped by its process id at exit.
#
#   bench/shadowsocks/halfopen.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
core="$build/core/core"
corectl="$build/tools/corectl/corectl"
bench_require "core corectl" "$core" "$corectl"
bench_start
conns=${CONNS:-10000}
wait_s=${WAIT:-12}

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# Opens the connections, says "open", waits for a line on its input, then
# prints how many the server still holds (a read neither ends nor fails).
crowd() {  # PORT COUNT
  python3 -c '
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.send(b"\x01")
    held.append(s)
print("open", flush=True)
sys.stdin.readline()
still = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1) != b"":
            still += 1
    except BlockingIOError:
        still += 1
    except OSError:
        pass
print(still, flush=True)
' "$@"
}

measure() {  # NAME
  local name=$1 port pid before open after still
  port=$(free_port)
  mkdir -p "$dir/$name"
  cat >"$dir/$name/config.yaml" <<EOF2
ss-config: ss://aes-128-gcm:bench-secret@127.0.0.1:$port
bind-address: 127.0.0.1
allow-lan: false
log-level: warning
rules:
  - MATCH,DIRECT
EOF2
  pid=$(start_core "$dir/$name" "$port")
  sleep 1
  before=$(pss_kib "$pid")
  coproc CROWD { crowd "$port" "$conns"; }
  read -r _ <&"${CROWD[0]}"
  sleep 1
  open=$(pss_kib "$pid")
  sleep "$wait_s"
  after=$(pss_kib "$pid")
  echo go >&"${CROWD[1]}"
  read -r still <&"${CROWD[0]}"
  wait "$CROWD_PID" 2>/dev/null || true
  awk -v n="$name" -v c="$conns" -v b="$before" -v o="$open" -v a="$after" -v s="$still" -v w="$wait_s" 'BEGIN {
    printf "| %s | %d | %.1f | %.1f (+%.1f) | %.1f (+%.1f) | %d |\n",
           n, c, b / 1024, o / 1024, (o - b) / 1024, a / 1024, (a - b) / 1024, s
  }'
}

echo "| build | half-open conns | PSS before MiB | PSS all open MiB | PSS ${wait_s} s later MiB | still held |"
echo "|---|---|---|---|---|---|"
measure this
for entry in ${BUILDS:-}; do
  name=${entry%%=*}
  other=${entry#*=}
  core="$other/core/core" corectl="$other/tools/corectl/corectl" measure "$name"
done
