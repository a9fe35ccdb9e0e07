#!/usr/bin/env bash
# Streams and connection rate through WireGuard, all measured by
# bench_inbound in one run against one wireguard-go peer:
#   wg-go   a wireguard-go client (TUN device, kernel TCP) with microsocks
#           in front of it
#   tarvok  core (mixed port, a "wireguard" proxy; its own stack)
# with wg-go as the baseline; "direct" is bench_inbound reaching the origins
# without a tunnel. bench_inbound and the peer share the server namespace,
# where the origins listen on the peer's tunnel address 172.16.0.1; both
# clients share the client namespace, joined to it by a veth pair. Needs
# root (namespaces, TUN devices); everything is stopped by its process id
# and the namespaces removed at exit.
#
#   bench/wireguard/streams.sh [BUILD_DIR] [bench_inbound flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "$PWD/${1:-build/dev}"
shift || true
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces and TUN devices)"; exit 1; }
for p in wireguard-go wg microsocks; do command -v "$p" >/dev/null || { echo "$p is not installed"; exit 1; }; done

S=wgbs$$ C=wgbc$$ dev_s=wgbs$$ dev_c=wgbc$$
bench_on_exit() { ip netns del "$S" 2>/dev/null; ip netns del "$C" 2>/dev/null; }
bench_start
ip netns add "$S"
ip netns add "$C"
in_s() { ip netns exec "$S" "$@"; }
in_c() { ip netns exec "$C" "$@"; }
in_s ip link set lo up
in_c ip link set lo up
in_c ip link add wgbva type veth peer name wgbvb netns "$S"
in_c ip addr add 10.210.0.1/24 dev wgbva
in_c ip link set wgbva up
in_s ip addr add 10.210.0.2/24 dev wgbvb
in_s ip link set wgbvb up

wait_link() {  # NS DEV
  for _ in $(seq 1 100); do ip netns exec "$1" ip link show "$2" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "no $2 in $1" >&2
  return 1
}

umask 077
wg genkey >"$dir/s.key"; wg pubkey <"$dir/s.key" >"$dir/s.pub"
wg genkey >"$dir/t.key"; wg pubkey <"$dir/t.key" >"$dir/t.pub"
wg genkey >"$dir/g.key"; wg pubkey <"$dir/g.key" >"$dir/g.pub"

# The peer: wireguard-go in the server namespace, both clients as its peers.
in_s wireguard-go -f "$dev_s" >"$dir/wg-s.log" 2>&1 &
pids+=($!)
wait_link "$S" "$dev_s"
in_s wg set "$dev_s" listen-port 51820 private-key "$dir/s.key" \
  peer "$(cat "$dir/t.pub")" allowed-ips 172.16.0.2/32 peer "$(cat "$dir/g.pub")" allowed-ips 172.16.0.3/32
in_s ip addr add 172.16.0.1/24 dev "$dev_s"
in_s ip link set "$dev_s" mtu 1420 up

# The baseline: a wireguard-go client with kernel TCP, microsocks before it.
in_c wireguard-go -f "$dev_c" >"$dir/wg-c.log" 2>&1 &
pids+=($!)
wg_c_pid=$!
wait_link "$C" "$dev_c"
in_c wg set "$dev_c" private-key "$dir/g.key" peer "$(cat "$dir/s.pub")" endpoint 10.210.0.2:51820 \
  allowed-ips 172.16.0.1/32
in_c ip addr add 172.16.0.3/32 dev "$dev_c"
in_c ip link set "$dev_c" mtu 1420 up
in_c ip route add 172.16.0.1/32 dev "$dev_c"
g_port=$(free_port)
in_c microsocks -i 10.210.0.1 -p "$g_port" >"$dir/microsocks.log" 2>&1 &
pids+=($!)
ms_pid=$!
wait_ns_port "$C" 10.210.0.1 "$g_port"

# Ours: core with a wireguard proxy, in the same namespace.
t_port=$(free_port)
mkdir -p "$dir/core"
cat >"$dir/core/config.yaml" <<EOF2
mixed-port: $t_port
bind-address: 10.210.0.1
allow-lan: true
mode: rule
log-level: warning
proxies:
  - {name: tunnel, type: wireguard, server: 10.210.0.2, port: 51820, ip: 172.16.0.2, udp: true,
     private-key: "$(cat "$dir/t.key")", public-key: "$(cat "$dir/s.pub")", mtu: 1420${WORKERS:+, workers: $WORKERS}}
rules:
  - MATCH,tunnel
EOF2
in_c "$corectl" --core "$core" --core-output "$dir/core/core.log" --follow --timeout 10000 \
  "initUlmora={\"home-dir\":\"$dir/core\",\"version\":1}" 'setupConfig={}' startListener \
  >"$dir/core/corectl.log" 2>&1 &
pids+=($!)
wait_ns_port "$C" 10.210.0.1 "$t_port"
core_pid=$(sed -n 's/^corectl: started .* (pid \([0-9]*\)).*/\1/p' "$dir/core/corectl.log" | head -1)

in_s "$inbound" --origin=172.16.0.1 "--target=wg-go=10.210.0.1:$g_port@$ms_pid+$wg_c_pid" \
  "--target=tarvok=10.210.0.1:$t_port@$core_pid" --baseline=wg-go "$@"
