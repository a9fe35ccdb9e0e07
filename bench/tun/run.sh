#!/usr/bin/env bash
# The TUN inbound against the direct path and a wireguard-go tunnel, in one
# run. Two network namespaces made here, joined by a veth (10.77.0.1 and
# 10.77.0.2); the servers (iperf3, flows.py) run in the second. Per path:
# iperf3 TCP with one and 8 streams, UDP packets per second (64-byte
# datagrams, unlimited rate, as received), and the rate of short TCP
# connections; per TUN stack also the memory each idle TCP flow adds to core.
#
# Paths: "direct" (the veth), "system", "gvisor" and "mixed" (core in the
# first namespace with its TUN device, auto-route and strict-route, mode
# direct: every flow enters the device and leaves through the veth on the
# engine's own marked sockets), and "wireguard-go" (a user-space WireGuard
# tunnel 10.78.0.1 - 10.78.0.2 over the veth). Rounds are interleaved.
#
#   bench/tun/run.sh [BUILD_DIR] [ROUNDS]     (as root)
# Every namespace, link and process made here is removed at exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
rounds=${2:-2}
core="$(pwd)/$build/core/core"
corectl="$build/tools/corectl/corectl"
bench_require "core corectl" "$core" "$corectl"
for tool in iperf3 wireguard-go wg ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh)"; exit 1; }
done
secs=${SECONDS_PER_TEST:-4}
idle_flows=${IDLE_FLOWS:-1000}
flows="python3 $(pwd)/bench/tun/flows.py"

ns_c=tvbc$$
ns_s=tvbs$$
bench_on_exit() {
  ip netns del "$ns_c" 2>/dev/null || true
  ip netns del "$ns_s" 2>/dev/null || true
}
bench_start

in_c() { ip netns exec "$ns_c" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }
# In place of bench/lib.sh's: a port in a namespace.
wait_port() { wait_ns_port "$@"; }  # namespace host port

ip netns add "$ns_c"
ip netns add "$ns_s"
in_c ip link set lo up
in_s ip link set lo up
ip link add tvbc0 netns "$ns_c" type veth peer name tvbs0 netns "$ns_s"
in_c ip addr add 10.77.0.1/24 dev tvbc0
in_s ip addr add 10.77.0.2/24 dev tvbs0
in_c ip link set tvbc0 up
in_s ip link set tvbs0 up

# wireguard-go on both ends (foreground, so its pid is ours).
wg_c=$(wg genkey)
wg_s=$(wg genkey)
wg_up() {  # namespace device address private peer-public endpoint listen-port
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go -f "$2" >"$dir/$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do ip netns exec "$1" ip link show "$2" >/dev/null 2>&1 && break; sleep 0.05; done
  echo "$4" >"$dir/$2.key"
  ip netns exec "$1" wg set "$2" listen-port "$7" private-key "$dir/$2.key" \
    peer "$5" allowed-ips 10.78.0.0/24 endpoint "$6"
  ip netns exec "$1" ip addr add "$3/24" dev "$2"
  ip netns exec "$1" ip link set "$2" up
}
wg_up "$ns_c" tvbwgc 10.78.0.1 "$wg_c" "$(echo "$wg_s" | wg pubkey)" 10.77.0.2:51902 51901
wg_up "$ns_s" tvbwgs 10.78.0.2 "$wg_s" "$(echo "$wg_c" | wg pubkey)" 10.77.0.1:51901 51902

# Started by ip netns exec itself (not a shell function), so that $! is the
# server's own pid.
ip netns exec "$ns_s" iperf3 -s -p 5201 >"$dir/iperf3.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_s" $flows serve 7001 &
pids+=($!)
ip netns exec "$ns_s" $flows hold 7002 &
pids+=($!)
wait_port "$ns_c" 10.77.0.2 5201
wait_port "$ns_c" 10.77.0.2 7001
wait_port "$ns_c" 10.78.0.2 7001

# One measurement a line: "tcp1 tcp8 udp_pps conn_rate" (MiB/s, MiB/s,
# packets/s, connections/s).
measure() {  # host
  local t1 t8 udp rate
  t1=$(in_c iperf3 -c "$1" -p 5201 -t "$secs" -J |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 1048576))')
  t8=$(in_c iperf3 -c "$1" -p 5201 -t "$secs" -P 8 -J |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 1048576))')
  udp=$(in_c iperf3 -c "$1" -p 5201 -t "$secs" -u -b 0 -l 64 -J |
    python3 -c 'import json,sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))')
  rate=$(in_c $flows rate "$1" 7001 "$secs" 8)
  echo "$t1 $t8 $udp $rate"
}

# Starts core with its TUN device on the given stack, in the client
# namespace (in place of bench/lib.sh's start_core); sets core_pid.
start_core() {
  local stack=$1 home="$dir/home-$1"
  mkdir -p "$home"
  cat >"$home/config.yaml" <<EOF
log-level: warning
mode: direct
ipv6: false
tun:
  enable: true
  stack: $stack
  auto-route: true
  strict-route: true
EOF
  cat >"$dir/core-in-ns" <<EOF
#!/bin/sh
exec ip netns exec $ns_c $core "\$@"
EOF
  chmod +x "$dir/core-in-ns"
  "$corectl" --core "$dir/core-in-ns" --unix "$dir/ui-$stack.sock" --core-output "$home/core.log" \
    --follow --timeout 20000 "initUlmora={\"home-dir\":\"$home\",\"version\":1}" 'setupConfig={}' \
    startListener >"$dir/corectl-$stack.log" 2>&1 &
  ctl_pid=$!
  pids+=($ctl_pid)
  for _ in $(seq 1 200); do
    in_c ip route get 10.77.0.2 2>/dev/null | grep -q 'dev utun' && break
    sleep 0.1
  done
  in_c ip route get 10.77.0.2 | grep -q 'dev utun' || { cat "$home/core.log"; exit 1; }
  core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$dir/corectl-$stack.log" | head -1)
  [ -n "$core_pid" ] || { cat "$dir/corectl-$stack.log"; exit 1; }
}
stop_core() {
  stop "$ctl_pid"
  for _ in $(seq 1 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
paths=(direct system gvisor mixed wireguard-go)
for p in "${paths[@]}"; do : >"$dir/$p.rows"; done
for stack in system gvisor mixed; do : >"$dir/$stack.idle"; done
for r in $(seq 1 "$rounds"); do
  for p in "${paths[@]}"; do
    case $p in
      direct) measure 10.77.0.2 >>"$dir/$p.rows" ;;
      wireguard-go) measure 10.78.0.2 >>"$dir/$p.rows" ;;
      *)
        start_core "$p"
        # Idle flows first, on the fresh process.
        sleep 1
        before=$(rss_kib "$core_pid")
        rm -f "$dir/idle.ready"
        ip netns exec "$ns_c" $flows idle 10.77.0.2 7002 "$idle_flows" "$dir/idle.ready" &
        idle_pid=$!
        pids+=($idle_pid)
        for _ in $(seq 1 600); do [ -s "$dir/idle.ready" ] && break; sleep 0.1; done
        [ -s "$dir/idle.ready" ] || { echo "idle flows did not open on $p" >&2; exit 1; }
        sleep 1
        after=$(rss_kib "$core_pid")
        stop "$idle_pid"
        awk -v a="$before" -v b="$after" -v n="$idle_flows" 'BEGIN {printf "%.2f\n", (b - a) / n}' \
          >>"$dir/$p.idle"
        sleep 1
        measure 10.77.0.2 >>"$dir/$p.rows"
        stop_core
        ;;
    esac
    echo "round $r $p: $(tail -1 "$dir/$p.rows") (MiB/s 1 and 8 streams, UDP pps, conn/s)$( [ -s "$dir/$p.idle" ] && [ "$p" != direct ] && [ "$p" != wireguard-go ] && echo ", idle $(tail -1 "$dir/$p.idle") KiB/flow")"
  done
done

col() { awk -v c="$2" '{print $c}' "$dir/$1.rows" | median; }
echo
echo "| path | 1 stream (MiB/s) | 8 streams (MiB/s) | 8 vs 1 | UDP pps | conn/s | 1 stream vs direct | vs wireguard-go | 8 streams vs direct | vs wireguard-go | idle KiB/flow |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
d1=$(col direct 1); d8=$(col direct 2); w1=$(col wireguard-go 1); w8=$(col wireguard-go 2)
for p in "${paths[@]}"; do
  idle="-"
  [ -s "$dir/$p.idle" ] && idle=$(median <"$dir/$p.idle")
  awk -v p="$p" -v t1="$(col "$p" 1)" -v t8="$(col "$p" 2)" -v u="$(col "$p" 3)" -v c="$(col "$p" 4)" \
    -v d1="$d1" -v d8="$d8" -v w1="$w1" -v w8="$w8" -v idle="$idle" \
    'BEGIN {printf "| %s | %s | %s | %.2f | %s | %s | %.2f | %.2f | %.2f | %.2f | %s |\n",
            p, t1, t8, t8 / t1, u, c, t1 / d1, t1 / w1, t8 / d8, t8 / w8, idle}'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
