#!/usr/bin/env bash
# Two builds' VLESS-over-TLS core pairs (as bench/vless/run.sh makes them)
# up side by side, measured by bench_inbound runs that alternate between
# them one run at a time, the order flipped every round; beside each run's
# rate, the CPU the pair's two cores spent in it (utime + stime ticks), so
# that a gap in rate can be told from a gap in work on a loaded machine.
#
#   bench/vless/alternate.sh BUILD_DIR OTHER_BUILD_DIR
#
# WHAT (throughput/16 or conn_rate, default throughput/16), ROUNDS (6),
# MIN_TIME (--benchmark_min_time, 2), OTHER_FIRST=1 starts the other
# build's pair first. Prints one line a run and the medians; "ours" is
# BUILD_DIR's pair, "other" OTHER_BUILD_DIR's. Everything listens on
# 127.0.0.1 and is stopped by its process id at exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:?BUILD_DIR}"
other_build=${2:?OTHER_BUILD_DIR}
bench_require "core corectl" "$other_build/core/core" "$other_build/tools/corectl/corectl"
bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

# Each pair's mixed port on core A and the pids of its cores A and B.
declare -A port a_pid b_pid
start_ours() { read -r "port[ours]" "a_pid[ours]" "b_pid[ours]" _ < <(vless_tls_pair "$dir/ours"); }
start_other() {
  read -r "port[other]" "a_pid[other]" "b_pid[other]" _ < <(core="$other_build/core/core" \
    corectl="$other_build/tools/corectl/corectl" vless_tls_pair "$dir/other")
}
if [ "${OTHER_FIRST:-0}" = 1 ]; then start_other; start_ours; else start_ours; start_other; fi
echo "ours: A ${a_pid[ours]} B ${b_pid[ours]}; other: A ${a_pid[other]} B ${b_pid[other]};" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
what=${WHAT:-throughput/16}
: >"$dir/runs"
for r in $(seq 1 "${ROUNDS:-6}"); do
  if [ $((r % 2)) = 1 ]; then order="ours other"; else order="other ours"; fi
  for t in $order; do
    a=${a_pid[$t]}
    b=${b_pid[$t]}
    ca=$(ticks "$a")
    cb=$(ticks "$b")
    t0=$(date +%s.%N)
    # The rate: MB/s or connections/s.
    read -r rate < <("$inbound" "--target=$t=127.0.0.1:${port[$t]}" "--benchmark_filter=^$t/$what" \
      "--benchmark_min_time=${MIN_TIME:-2}" --benchmark_format=json 2>/dev/null |
      python3 -c 'import json,sys
b = json.JSONDecoder().raw_decode(sys.stdin.read().lstrip())[0]["benchmarks"][0]
rate = b["bytes_per_second"] / 1e6 if "bytes_per_second" in b else b["items_per_second"]
print("%.1f" % rate)')
    secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')
    ca=$(($(ticks "$a") - ca))
    cb=$(($(ticks "$b") - cb))
    echo "$t $rate $secs $ca $cb" >>"$dir/runs"
    echo "round $r $t: $rate, A $ca ticks, B $cb ticks, load $(cut -d' ' -f1 /proc/loadavg)"
  done
done

# Ticks per unit moved (per MB or per connection): the rate times the
# whole bench_inbound call, the library's trial runs included, as the
# ticks count them too; its start and connection set-up add a little to
# both pairs alike.
python3 - "$dir/runs" <<'PY'
import statistics as st, sys
runs = {}
for line in open(sys.argv[1]):
    t, rate, secs, a, b = line.split()
    rate, secs, a, b = float(rate), float(secs), int(a), int(b)
    runs.setdefault(t, []).append((rate, (a + b) / (rate * secs)))
med = {t: (st.median(r for r, _ in v), st.median(c for _, c in v)) for t, v in runs.items()}
for t in ("ours", "other"):
    print("%-5s median rate %.1f, ticks per unit %.4f" % (t, *med[t]))
print("ours / other: rate %.3f, ticks per unit %.3f" % (med["ours"][0] / med["other"][0],
                                                        med["ours"][1] / med["other"][1]))
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
