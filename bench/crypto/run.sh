#!/usr/bin/env bash
# AEAD seal throughput of lib/crypto, the same ciphers driven straight
# through EVP, and `openssl speed -evp` of the same ciphers, in one run.
#
#   bench/crypto/run.sh [build dir, default build/dev] [seconds per openssl row, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
seconds=${2:-3}
bin="$build/bench/crypto/bench_crypto"
[ -x "$bin" ] || { echo "missing $bin (cmake --build --preset dev --target bench_crypto)"; exit 1; }

"$bin" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  echo "== openssl speed -evp $c"
  openssl speed -evp "$c" -bytes 16384 -seconds "$seconds" 2>/dev/null | tail -1
done
