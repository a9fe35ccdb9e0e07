#!/usr/bin/env bash
# What a TLS half-open costs the server: core B of our VLESS pair (its
# "vless" inbound over TLS) takes CONNS connections that each send one byte
# (the first byte of a record header) and wait; the figure is the growth of
# that core's VmRSS divided by CONNS, while they are open. BUILDS="NAME=BUILD_DIR ..." adds a
# core from each of those builds, measured in the same run. Everything
# listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/memory/halfopen.sh [BUILD_DIR] [CONNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
conns=${2:-2000}

bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

uuid=b831381d-6324-4d53-ad4f-8cda48b30811

names=(this)
declare -A port pid
read -r _ _ pid[this] port[this] < <(vless_tls_pair "$dir/this")
for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  other=${build_entry#*=}
  names+=("$name")
  read -r _ _ pid[$name] port[$name] < <(core="$other/core/core" corectl="$other/tools/corectl/corectl" \
    vless_tls_pair "$dir/$name")
done
sleep 2

echo "$conns TLS half-opens (one byte sent, then waiting) on core B's \"vless\" inbound over TLS"
echo
echo "| core | KiB per half-open | vs ${names[-1]} |"
echo "|---|---|---|"
declare -A per
for n in "${names[@]}"; do
  per[$n]=$(python3 - "${port[$n]}" "${pid[$n]}" "$conns" <<'PY'
import socket, sys, time
port, pid, conns = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def rss():
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
before = rss()
held = []
for _ in range(conns):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"\x16")
    held.append(c)
time.sleep(2)
print((rss() - before) / conns)
for c in held:
    c.close()
PY
)
done
for n in "${names[@]}"; do
  awk -v n="$n" -v p="${per[$n]}" -v b="${per[${names[-1]}]}" \
    'BEGIN {printf "| %s | %.1f | %.2fx |\n", n, p, p/b}'
done
