#!/usr/bin/env bash
# 100 SOCKS inbounds from one configuration: how soon after its start a
# process accepts on all of them, and its resident memory then. core runs
# under corectl (initUlmora, setupConfig, startListener) with 100 "socks"
# entries in its listeners section; v2ray with 100 socks inbounds and a
# freedom outbound. Rounds alternate between the two; everything listens on
# 127.0.0.1 and is stopped by its process id.
#
#   bench/config/listeners.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
rounds=${2:-5}
core="$build/core/core"
corectl="$build/tools/corectl/corectl"
for bin in "$core" "$corectl"; do
  [ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev --target core corectl)"; exit 1; }
done
command -v v2ray >/dev/null || { echo "v2ray missing (scripts/deps.sh)"; exit 1; }

count=100
# 100 consecutive free ports below the ephemeral range, so that no client
# socket of another program takes one of them between the runs.
first=$(python3 - <<'PY'
import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    first = random.randrange(20000, 32000)
    if all(free(p) for p in range(first, first + 100)):
        print(first)
        break
PY
)
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && { trap - EXIT; echo "kept $dir" >&2; }

{
  echo "bind-address: 127.0.0.1"
  echo "allow-lan: false"
  echo "log-level: warning"
  echo 'rules: ["MATCH,DIRECT"]'
  echo "listeners:"
  for i in $(seq 0 $((count - 1))); do
    echo "  - {name: s$i, type: socks, listen: 127.0.0.1, port: $((first + i)), udp: false}"
  done
} >"$dir/config.yaml"
python3 - "$first" "$count" >"$dir/v2ray.json" <<'EOF'
import json, sys
first, count = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({
    "log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": first + i, "protocol": "socks",
                  "settings": {"udp": False}} for i in range(count)],
    "outbounds": [{"protocol": "freedom"}],
}))
EOF

# Waits until every port accepts; prints the milliseconds since $1 (ns).
wait_all() {
  python3 - "$1" "$first" "$count" <<'EOF'
import socket, sys, time
start, first, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
pending = set(range(first, first + count))
deadline = time.monotonic() + 20
while pending and time.monotonic() < deadline:
    for p in sorted(pending):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", p))
            pending.discard(p)
        except OSError:
            pass
        finally:
            s.close()
    if pending:
        time.sleep(0.001)
if pending:
    sys.exit(f"{len(pending)} ports never accepted")
print(f"{(time.time_ns() - start) / 1e6:.1f}")
EOF
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

run_core() {
  local home="$dir/home"
  rm -rf "$home" && mkdir -p "$home" && cp "$dir/config.yaml" "$home/config.yaml"
  local start
  start=$(date +%s%N)
  "$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 20000 \
    "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
    >"$home/corectl.log" 2>&1 &
  pid=$!
  local ms
  ms=$(wait_all "$start")
  local core_pid
  core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$home/corectl.log" | head -1)
  echo "core $ms ms $(rss_kib "$core_pid") KiB"
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
  # corectl's exit ends core; make sure the ports are free for the next run.
  while kill -0 "$core_pid" 2>/dev/null; do sleep 0.05; done
}

run_v2ray() {
  local start
  start=$(date +%s%N)
  v2ray -config "$dir/v2ray.json" >"$dir/v2ray.log" 2>&1 &
  pid=$!
  local ms
  ms=$(wait_all "$start")
  echo "v2ray $ms ms $(rss_kib "$pid") KiB"
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
}

for _ in $(seq 1 "$rounds"); do
  run_core
  run_v2ray
done | tee "$dir/runs.txt"
python3 - "$dir/runs.txt" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ms, _, kib, _ = line.split()
    rows.setdefault(name, []).append((float(ms), int(kib)))
med = {k: (statistics.median(a for a, _ in v), statistics.median(b for _, b in v)) for k, v in rows.items()}
for k, (ms, kib) in med.items():
    print(f"median {k}: all {len(rows[k])} runs, accepting after {ms:.1f} ms, {kib} KiB resident")
c, v = med["core"], med["v2ray"]
print(f"core accepts {v[0] / c[0]:.2f}x sooner than v2ray (goal 3x); memory {c[1] / v[1]:.2f} of v2ray's (goal 0.5)")
EOF
