#!/usr/bin/env bash
# The inbound benchmark (bench/inbound) against the real core process: core
# is started under corectl with the benchmark configuration beside this
# script (a mixed port, every connection DIRECT, log level warning), set up
# over its control channel, and handed to bench/inbound/run.sh as the
# engine to measure (TARVOK=HOST:PORT@PID). Everything listens on 127.0.0.1
# and is stopped by its process id at exit.
#
#   bench/core/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
shift || true
core="$build/core/core"
corectl="$build/tools/corectl/corectl"
for bin in "$core" "$corectl"; do
  [ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev)"; exit 1; }
done

home=$(mktemp -d)
ctl_pid=
cleanup() {
  if [ -n "$ctl_pid" ]; then kill "$ctl_pid" 2>/dev/null || true; wait "$ctl_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed "s/@MIXED_PORT@/$port/" bench/core/config.yaml >"$home/config.yaml"

# corectl keeps the control channel open (core lives as long as it) and
# prints the pid of the core it started.
"$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 10000 \
  "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
  >"$home/corectl.log" 2>&1 &
ctl_pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done
core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$home/corectl.log" | head -1)
[ -n "$core_pid" ] || { cat "$home/corectl.log"; exit 1; }

TARVOK="127.0.0.1:$port@$core_pid" bench/inbound/run.sh "$build" "$@"
