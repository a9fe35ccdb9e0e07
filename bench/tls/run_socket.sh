#!/usr/bin/env bash
# The TLS connections over loopback sockets (bench_tls_socket): each row's
# median with its ratio to the OpenSSL pair of the same kind, the process's
# CPU time per iteration and its ratio (the OpenSSL pair's CPU time over the
# row's, so above 1 is cheaper), then the bytes per write system call of
# each bulk sender, counted under strace.
# Everything stays on 127.0.0.1.
#
#   bench/tls/run_socket.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
shift || true
bin="$build/bench/tls/bench_tls_socket"
[ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev --target bench_tls_socket)"; exit 1; }
command -v strace >/dev/null || { echo "strace is not installed"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$bin" --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.3 --benchmark_format=json --benchmark_out="$dir/rows.json" \
  --benchmark_out_format=json "$@" >&2

# Writes of each bulk row: every write-like call of the process with its
# result; the thread that wrote the most bytes is the sender.
for row in 0/server_openssl:0 0/server_openssl:1 1/server_openssl:0 1/server_openssl:1; do
  for sender in 0 1; do
    name="BM_SocketBulk/client_openssl:$row/sender_server:$sender/real_time"
    strace -f -qq -e trace=write,writev,sendmsg,sendto -o "$dir/trace" \
      "$bin" --benchmark_filter="^${name}\$" --benchmark_min_time=0.2 >/dev/null 2>&1 || true
    python3 - "$name" "$dir/trace" >> "$dir/writes.txt" <<'PY'
import re, sys
name, path = sys.argv[1], sys.argv[2]
per = {}
for line in open(path, errors="replace"):
    m = re.match(r"(\d+)\s+(write|writev|sendmsg|sendto)\(.*\)\s+=\s+(\d+)$", line.strip())
    if not m:
        continue
    tid, n = m.group(1), int(m.group(3))
    calls, total = per.get(tid, (0, 0))
    per[tid] = (calls + 1, total + n)
if per:
    calls, total = max(per.values(), key=lambda v: v[1])
    print(f"{name}\t{calls}\t{total}")
PY
  done
done

python3 - "$dir/rows.json" "$dir/writes.txt" <<'PY'
import json, sys
rows, cpu = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    rows[name] = b.get("items_per_second") or b.get("bytes_per_second")
    cpu[name] = b["cpu_us"]
writes = {}
for line in open(sys.argv[2]):
    name, calls, total = line.rstrip("\n").split("\t")
    writes[name] = int(total) / int(calls)

def who(name):
    c = "OpenSSL" if "client_openssl:1" in name else "ours"
    s = "OpenSSL" if "server_openssl:1" in name else "ours"
    return f"{c} / {s}"

def baseline(name):
    parts = name.split("/")
    parts[1] = "client_openssl:1"
    parts[2] = "server_openssl:1"
    return "/".join(parts)

print("| row | client / server | median | ratio | process CPU per iteration | CPU ratio | bytes per write |")
print("|---|---|---|---|---|---|---|")
for name in sorted(rows):
    base = rows.get(baseline(name))
    kind = "handshakes" if "Handshake" in name else ("bulk, server sends" if "sender_server:1" in name else "bulk, client sends")
    value = f"{rows[name]:.0f}/s" if "Handshake" in name else f"{rows[name] / 1e6:.0f} MB/s"
    ratio = f"{rows[name] / base:.2f}" if base else "-"
    w = f"{writes[name] / 1024:.1f} KiB" if name in writes else ""
    base_cpu = cpu.get(baseline(name))
    # Below 1 means more CPU than the OpenSSL pair: the rate per CPU second.
    cpu_ratio = f"{base_cpu / cpu[name]:.2f}" if base_cpu else "-"
    print(f"| {kind} | {who(name)} | {value} | {ratio} | {cpu[name]:.0f} us | {cpu_ratio} | {w} |")
PY
