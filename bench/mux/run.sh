#!/usr/bin/env bash
# Our multiplexing sessions against the reference Go smux and yamux
# libraries (Debian's golang-github-xtaci-smux-dev and
# golang-github-hashicorp-yamux-dev), all in one run, with the ratios printed
# at the end. Everything stays on 127.0.0.1.
#
#   bench/mux/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
shift || true
bin="$build/bench/mux/bench_mux"
[ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev --target bench_mux)"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(cd "$dir" && GO111MODULE=off GOFLAGS= GOPATH=/usr/share/gocode GOPROXY=off \
  GOCACHE="$dir/cache" HOME="$dir" go build -o "$dir/gopair" "$OLDPWD/bench/mux/gopair.go")

"$bin" --benchmark_format=json --benchmark_out="$dir/ours.json" --benchmark_out_format=json "$@" >&2
: > "$dir/go.txt"
for proto in smux yamux; do
  for n in 1 16 256; do "$dir/gopair" throughput "$proto" "$n" >> "$dir/go.txt"; done
  "$dir/gopair" open "$proto" >> "$dir/go.txt"
  "$dir/gopair" idle "$proto" 2000 >> "$dir/go.txt"
done

python3 - "$dir/ours.json" "$dir/go.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") not in (None, "median"):
        continue
    name = b["run_name"]
    for key in ("bytes_per_second", "items_per_second", "bytes_per_stream"):
        if key in b:
            ours[name] = b[key]
go = dict((l.split()[0], float(l.split()[1])) for l in open(sys.argv[2]) if l.strip())
def gib(x): return f"{x / 2**30:.2f} GiB/s"
print("| streams | plain TCP | " + " | ".join(f"ours {p} (x plain, x Go)" for p in ("smux", "yamux", "h2mux")) + " | Go smux | Go yamux |")
print("|---|---|---|---|---|---|---|")
for n in (1, 16, 256):
    plain = ours.get(f"BM_Plain/{n}/real_time")
    row = [str(n), gib(plain)]
    for p in ("smux", "yamux", "h2mux"):
        v = ours.get(f"BM_Mux/{p}/{n}/real_time")
        g = go.get(f"go/{p}/{n}")
        row.append(f"{gib(v)} ({v/plain:.2f}, {v/g:.2f})" if g else f"{gib(v)} ({v/plain:.2f})")
    row += [gib(go[f"go/smux/{n}"]), gib(go[f"go/yamux/{n}"])]
    print("| " + " | ".join(row) + " |")
tcp = ours["BM_OpenTCP/real_time"]
print()
print(f"| open rate | opens/s | x new TCP connection | x Go |")
print("|---|---|---|---|")
print(f"| new TCP connection | {tcp:.0f} | 1 | |")
for p in ("smux", "yamux", "h2mux"):
    v = ours[f"BM_OpenStream/{p}/real_time"]
    g = go.get(f"go/{p}/open")
    print(f"| ours {p} | {v:.0f} | {v/tcp:.2f} | {v/g:.2f} |" if g else f"| ours {p} | {v:.0f} | {v/tcp:.2f} | |")
for p in ("smux", "yamux"):
    print(f"| Go {p} | {go[f'go/{p}/open']:.0f} | {go[f'go/{p}/open']/tcp:.2f} | 1 |")
print()
print("| idle stream | bytes per stream (both ends) | x Go |")
print("|---|---|---|")
for p in ("smux", "yamux", "h2mux"):
    v = ours[f"BM_IdleStreams/{p}/2000/iterations:1"]
    g = go.get(f"go/{p}/idle")
    print(f"| ours {p} | {v:.0f} | {v/g:.2f} |" if g else f"| ours {p} | {v:.0f} | |")
for p in ("smux", "yamux"):
    print(f"| Go {p} | {go[f'go/{p}/idle']:.0f} | 1 |")
PY
