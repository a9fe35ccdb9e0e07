#!/usr/bin/env bash
# The geo data benchmarks that need whole processes, in one run:
#
#  1. the peak resident set of reading one list out of a 20 MB GeoSite file
#     (1,000 lists of 700 domains, written here) with the memory-saving
#     ("memconservative") loader against the "standard" one, each in a
#     fresh bench_geo_load process, rounds interleaved;
#  2. the rate of short SOCKS5 connections to a host name that none of 1,000
#     GEOSITE rules matches (so every rule is walked), through core's mixed
#     port and through v2ray's SOCKS inbound with the same 1,000 geosite
#     rules read from the same .dat file (1,000 lists of 20 domains; v2ray
#     finds it as geosite.dat in V2RAY_LOCATION_ASSET), with bench_inbound
#     --dest-host=localhost (core maps it to 127.0.0.1 in its hosts table,
#     v2ray's direct outbound asks the system resolver; v2ray's own hosts
#     table dropped some of these connections).
#
#   bench/geo/run.sh [BUILD_DIR] [ROUNDS]
# Everything listens on 127.0.0.1 and is stopped by its process id at exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
rounds=${2:-3}
load="$build/bench/geo/bench_geo_load"
bench_require bench_geo_load "$load"
command -v v2ray >/dev/null || { echo "missing v2ray (scripts/deps.sh)"; exit 1; }

bench_start
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. Peak memory of one list's load.
mkdir -p "$dir/big"
"$load" write "$dir/big/GeoSite.dat" 1000 700
: >"$dir/standard.peak"
: >"$dir/memconservative.peak"
for r in $(seq 1 "$rounds"); do
  for loader in standard memconservative; do
    line=$("$load" load "$loader" "$dir/big/GeoSite.dat" list500)
    echo "round $r $line"
    # peak growth over the process before the load
    echo "$line" | awk '{print $(NF-2) - $(NF-5)}' >>"$dir/$loader.peak"
  done
done
std_peak=$(median <"$dir/standard.peak")
mem_peak=$(median <"$dir/memconservative.peak")

# 2. Connection rate with 1,000 GEOSITE rules.
home="$dir/home"
mkdir -p "$home"
"$load" write "$home/GeoSite.dat" 1000 20
cp "$home/GeoSite.dat" "$dir/geosite.dat"
mixed=$(free_port)
{
  echo "mixed-port: $mixed"
  echo "bind-address: 127.0.0.1"
  echo "mode: rule"
  echo "log-level: warning"
  echo "hosts:"
  echo "  localhost: 127.0.0.1"
  echo "rules:"
  for i in $(seq 0 999); do echo "  - GEOSITE,list$i,REJECT"; done
  echo "  - MATCH,DIRECT"
} >"$home/config.yaml"
# The loopback detector refuses some of these connections when the
# kernel gives a client and one of core's own dials the same local port
# (they go to different destinations): off here, since v2ray has none and
# the rule walk is what this measures.
DISABLE_LOOPBACK_DETECTOR=1 "$corectl" --core "$core" --core-output "$home/core.log" --follow --timeout 120000 \
  "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' startListener \
  >"$dir/corectl.log" 2>&1 &
pids+=($!)
wait_port "$mixed" 1200 || { tail -n 5 "$dir/corectl.log" "$home/core.log"; exit 1; }
core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$dir/corectl.log" | head -1)
[ -n "$core_pid" ] || { cat "$dir/corectl.log"; exit 1; }

v2=$(free_port)
python3 - "$v2" >"$dir/v2ray.json" <<'EOF'
import json, sys
rules = [{"type": "field", "domain": [f"geosite:list{i}"], "outboundTag": "block"}
         for i in range(1000)]
print(json.dumps({
    "log": {"loglevel": "none"},
    "inbounds": [{"listen": "127.0.0.1", "port": int(sys.argv[1]), "protocol": "socks",
                  "settings": {"auth": "noauth", "udp": False}}],
    "outbounds": [{"protocol": "freedom", "tag": "direct"},
                  {"protocol": "blackhole", "tag": "block"}],
    "routing": {"domainStrategy": "AsIs", "rules": rules}}))
EOF
V2RAY_LOCATION_ASSET="$dir" v2ray -config "$dir/v2ray.json" >"$dir/v2ray.log" 2>&1 &
pids+=($!)
wait_port "$v2" 1200 || { tail -n 5 "$dir/v2ray.log"; exit 1; }

: >"$dir/core.rate"
: >"$dir/v2ray.rate"
for r in $(seq 1 "$rounds"); do
  out=$("$inbound" "--target=core=127.0.0.1:$mixed" "--target=v2ray=127.0.0.1:$v2" \
    --dest-host=localhost '--benchmark_filter=^(core|v2ray)/conn_rate' --benchmark_min_time=2 \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
d = json.JSONDecoder().raw_decode(sys.stdin.read().lstrip())[0]
for b in d["benchmarks"]:
    print(b["name"].split("/")[0], "%.0f" % b["items_per_second"])')
  echo "round $r: $(echo "$out" | tr '\n' ' ')conn/s"
  echo "$out" | awk '$1 == "core" {print $2}' >>"$dir/core.rate"
  echo "$out" | awk '$1 == "v2ray" {print $2}' >>"$dir/v2ray.rate"
done
core_rate=$(median <"$dir/core.rate")
v2_rate=$(median <"$dir/v2ray.rate")

echo
echo "| measure | ours | baseline | ratio | goal |"
echo "|---|---|---|---|---|"
awk -v a="$mem_peak" -v b="$std_peak" 'BEGIN {printf "| peak RSS growth loading one list of a 20 MB .dat (KiB), memconservative vs standard | %s | %s | %.3f | <= 0.2 |\n", a, b, a / b}'
awk -v a="$core_rate" -v b="$v2_rate" 'BEGIN {printf "| conn/s with 1,000 GEOSITE rules, core vs v2ray | %s | %s | %.2f | >= 1.5 |\n", a, b, a / b}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
