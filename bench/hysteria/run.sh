#!/usr/bin/env bash
# The Hysteria2 benchmark: one stream (download, then upload) through our
# Hysteria2 pair (core A's mixed port -> its "hysteria2" proxy -> core B's
# "hysteria2" inbound -> DIRECT), once with Brutal at RATE_MBPS (up and down
# set on the proxy, no limit on the inbound) and once with "bbr" (no rates),
# beside our TCP+TLS path (the same two cores with "vless" over TLS) and the
# v2ray-vless-tls anchor (v2ray's VLESS client and server over TLS), on
# loopback and then on a "link": inside a network namespace whose loopback
# has a 1500-byte MTU and no segmentation offloads, first clean, then with
# LOSS percent of the packets each way on the link between the two proxies
# of every pair dropped.
# Each figure is the median of ROUNDS bench_inbound runs, the pairs' order
# reversed every other run. One self-signed P-256 certificate serves every
# pair. Everything listens on 127.0.0.1 (in the namespace, its own) and is
# stopped by its process id at exit; the namespace is deleted at exit.
#
#   bench/hysteria/run.sh [BUILD_DIR] [bench_inbound flags...]
#
# ROUNDS (default 3), STREAM_MIB (MiB per transfer on loopback, default 256),
# LOSS_STREAM_MIB (on the link, default 64), RATE_MBPS (default 1000), LOSS
# (whole percent, default 2; LOSS=0 runs loopback only).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

rounds=${ROUNDS:-3}
stream_mib=${STREAM_MIB:-256}
loss_mib=${LOSS_STREAM_MIB:-64}
mbps=${RATE_MBPS:-1000}
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

# Our Hysteria2 pair under HOME; with RATE (Mbit/s) the proxy sets up and
# down, without it neither (the controller hook picks "bbr" on both ends).
# Prints "A_PORT A_PID B_PID B_UDP_PORT".
hysteria2_pair() {  # HOME [RATE]
  local b_port rates=
  b_port=$(free_port)
  [ -z "${2:-}" ] || rates=", up: $2 Mbps, down: $2 Mbps"
  core_pair "$1" "$b_port" \
    "{name: in, type: hysteria2, listen: 127.0.0.1, port: $b_port, users: {bench: bench-pw},
     certificate: cert.pem, private-key: key.pem}" \
    "{name: hop, type: hysteria2, server: 127.0.0.1, port: $b_port, password: bench-pw,
     sni: bench.test, skip-cert-verify: true$rates}"
}

# The medians of the round files' summaries as one markdown table.
summarize() {  # LABEL MIB FILE...
  local label=$1 mib=$2
  shift 2
  # bench_inbound's tables: 12 columns for downloads, 4 for uploads.
  awk -F'|' '
    { for (i = 2; i < NF; i++) gsub(/^ +| +$/, "", $i) }
    NF == 14 && $2 ~ /^(tarvok|v2ray)-/ { print $2, "down", $3 }
    NF == 6 && $2 ~ /^(tarvok|v2ray)-/ { print $2, "up", $3 }' "$@" >"$dir/figures.txt"
  med() { awk -v n="$1" -v k="$2" '$1 == n && $2 == k {print $3}' "$dir/figures.txt" | median; }
  all() { awk -v n="$1" -v k="$2" '$1 == n && $2 == k {printf "%s%s", s, $3; s = " "}' "$dir/figures.txt"; }
  local tcp_d tcp_u v2_d v2_u target
  tcp_d=$(med tarvok-vless-tls down)
  tcp_u=$(med tarvok-vless-tls up)
  v2_d=$(med v2ray-vless-tls down)
  v2_u=$(med v2ray-vless-tls up)
  target=$(awk -v m="$mbps" 'BEGIN {print m * 1e6 / 8 / 1048576}')  # MiB/s
  echo
  echo "$label: medians of $rounds runs, $mib MiB per transfer (MiB/s; each run's figure in brackets)"
  echo
  echo "| link | pair | 1 stream down | upload | down vs our TCP+TLS | down vs anchor | up vs our TCP+TLS | up vs anchor | down, up vs Brutal target |"
  echo "|---|---|---|---|---|---|---|---|---|"
  local n d u vs
  for n in tarvok-hy2-brutal tarvok-hy2-bbr tarvok-vless-tls v2ray-vless-tls; do
    d=$(med "$n" down)
    u=$(med "$n" up)
    vs=-
    [ "$n" != tarvok-hy2-brutal ] || vs=$(awk -v d="$d" -v u="$u" -v t="$target" 'BEGIN {printf "%.2f, %.2f", d / t, u / t}')
    awk -v l="$label" -v n="$n" -v d="$d" -v u="$u" -v td="$tcp_d" -v tu="$tcp_u" -v vd="$v2_d" -v vu="$v2_u" \
      -v ad="$(all "$n" down)" -v au="$(all "$n" up)" -v vs="$vs" \
      'function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
       BEGIN { printf "| %s | %s | %s (%s) | %s (%s) | %s | %s | %s | %s | %s |\n",
               l, n, d, ad, u, au, r(d, td), r(d, vd), r(u, tu), r(u, vu), vs }'
  done
}

# Starts the four pairs and, for each percentage in LOSSES (0: none), runs
# bench_inbound ROUNDS times over them with that share of the packets on
# their links dropped, transfers of MIB MiB.
run_pairs() {  # WHERE MIB "LOSSES" [bench_inbound flags...]
  local where=$1 mib=$2 losses=$3 loss label r i
  shift 3
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  local br_port br_a br_b bb_port bb_a bb_b vl_port vl_a vl_b v2_port v2_a v2_b
  read -r br_port br_a _ br_b < <(hysteria2_pair "$dir/brutal" "$mbps")
  read -r bb_port bb_a _ bb_b < <(hysteria2_pair "$dir/bbr")
  read -r vl_port vl_a _ vl_b < <(vless_tls_pair "$dir/vless")
  read -r v2_port v2_a _ v2_b < <(v2ray_vless_tls_pair "$dir/v2ray")
  local targets=("--target=tarvok-hy2-brutal=127.0.0.1:$br_port@$br_a"
    "--target=tarvok-hy2-bbr=127.0.0.1:$bb_port@$bb_a"
    "--target=tarvok-vless-tls=127.0.0.1:$vl_port@$vl_a"
    "--target=v2ray-vless-tls=127.0.0.1:$v2_port@$v2_a")
  for loss in $losses; do
    label=$where
    if [ "$loss" != 0 ]; then
      label="$where, $loss% loss"
      drop_on_link "$loss" udp "$br_b" udp "$bb_b" tcp "$vl_b" tcp "$v2_b"
    fi
    for r in $(seq 1 "$rounds"); do
      local order=("${targets[@]}")
      if [ $((r % 2)) = 0 ]; then
        order=()
        for ((i = ${#targets[@]} - 1; i >= 0; i--)); do order+=("${targets[i]}"); done
      fi
      echo "== $label, run $r of $rounds" >&2
      if ! "$inbound" "${order[@]}" --baseline=v2ray-vless-tls --stream-mib="$mib" \
          --benchmark_filter='^(tarvok|v2ray)-[^/]*/(throughput/1/|upload)' "$@" >"$dir/run-$loss-$r.txt" 2>&1; then
        cat "$dir/run-$loss-$r.txt" >&2
        return 1
      fi
    done
    summarize "$label" "$mib" "$dir"/run-"$loss"-*.txt
  done
}

if [ -n "${HY_BENCH_LOSS:-}" ]; then  # the link runs, already inside their namespace
  bench_start
  run_pairs "link" "$loss_mib" "0 $HY_BENCH_LOSS" "$@"
  exit 0
fi

bench_start
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run_pairs loopback "$stream_mib" 0 "$@"
# The loopback pairs' cores were started in subshells: their ids are in the file.
while read -r p; do kill "$p" 2>/dev/null || true; done <"$dir/started.pids"
: >"$dir/started.pids"
[ "${LOSS:-2}" != 0 ] || exit 0

ns="tvk-hybench-$$"
bench_on_exit() { ip netns del "$ns" 2>/dev/null || true; }
lossy_ns_add "$ns" || { echo "no network namespace (root needed): lossy run skipped"; exit 0; }
ip netns exec "$ns" env HY_BENCH_LOSS="${LOSS:-2}" ROUNDS="$rounds" LOSS_STREAM_MIB="$loss_mib" RATE_MBPS="$mbps" \
  bash bench/hysteria/run.sh "$build" "$@" || true
echo "dropped on the links: $(dropped_in_ns "$ns") packets"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
