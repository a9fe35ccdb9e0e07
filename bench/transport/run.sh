#!/usr/bin/env bash
# Runs bench_transport binaries in interleaved rounds (a, b, a, b, ...) and
# prints each one's medians with the ratios the goals are set in. Several
# binaries compare builds (before and after a change) under the same load.
#
#   bench/transport/run.sh ROUNDS BINARY [BINARY...] [-- benchmark flags...]
set -euo pipefail
rounds=$1
shift
bins=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do bins+=("$1"); shift; done
[ $# -gt 0 ] && shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for r in $(seq "$rounds"); do
  for i in "${!bins[@]}"; do
    "${bins[$i]}" --benchmark_format=json --benchmark_out="$dir/$i.$r.json" \
      --benchmark_out_format=json "$@" > /dev/null
  done
done
python3 - "$dir" "${bins[@]}" <<'PY'
import glob, json, statistics, sys
d, bins = sys.argv[1], sys.argv[2:]
keys = ("bytes_per_second", "bytes_per_conn", "bytes_per_stream")
for i, b in enumerate(bins):
    runs = {}
    for f in sorted(glob.glob(f"{d}/{i}.*.json")):
        for x in json.load(open(f))["benchmarks"]:
            for k in keys:
                if k in x:
                    runs.setdefault(x["run_name"], []).append(x[k])
    m = {n: statistics.median(v) for n, v in runs.items()}
    e = lambda c: m.get(f"BM_Echo/{c}/real_time", 0)
    print(f"## {b} ({len(next(iter(runs.values()), []))} rounds, medians)")
    for c in ("tcp", "tls_ours", "tls_openssl", "ws", "ws_tls", "h2", "gun"):
        if e(c):
            print(f"  {c:12s} {e(c) / 2**20:8.0f} MiB/s")
    r = lambda a, base: f"{a / base:.2f}x" if base else "-"
    print(f"  ws / tcp {r(e('ws'), e('tcp'))}, ws_tls / tls_openssl {r(e('ws_tls'), e('tls_openssl'))}, "
          f"h2 / tcp {r(e('h2'), e('tcp'))}, gun / tcp {r(e('gun'), e('tcp'))}, "
          f"tls_ours / tcp {r(e('tls_ours'), e('tcp'))}, tls_openssl / tcp {r(e('tls_openssl'), e('tcp'))}")
    ws, tcp = m.get("BM_IdleConns/ws/500/iterations:1"), m.get("BM_IdleConns/tcp/500/iterations:1")
    if ws is not None and tcp is not None:
        print(f"  idle ws connection {ws:.0f} B, {ws - tcp:.0f} B beyond bare TCP's {tcp:.0f} B")
    g = m.get("BM_IdleGunStreams/100/iterations:1")
    if g is not None:
        print(f"  idle gun stream {g:.0f} B")
PY
