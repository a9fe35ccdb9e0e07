#!/usr/bin/env bash
# Packet crypto of the WireGuard device on one core (1420-byte packets,
# seal and open) against keyed EVP ChaCha20-Poly1305 in the same binary,
# then `openssl speed -evp chacha20-poly1305` on 1420-byte blocks.
#
#   bench/wireguard/run.sh [build dir, default build/dev] [seconds for openssl, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
seconds=${2:-3}
bin="$build/bench/wireguard/bench_wireguard"
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target bench_wireguard)"; exit 1; }
"$bin" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo "== openssl speed -evp chacha20-poly1305 -bytes 1420"
openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds "$seconds" 2>/dev/null | tail -1
