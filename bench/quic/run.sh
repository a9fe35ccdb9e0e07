#!/usr/bin/env bash
# One-stream bulk downloads, both ends as processes, in one run:
#   - our pair: bench_quic serve / pull (one raw stream through the QUIC
#     driver, read and dropped) and serve / get (HTTP/3, the body in memory);
#   - the ngtcp2 example pair: gtlsserver / gtlsclient (HTTP/3);
#   - our TCP+TLS pair: bench_tls_socket's bulk row, ours / ours, server sends.
# Each QUIC row is the median of RUNS interleaved downloads of BYTES; the
# throughput is the body over the client's wall time, CPU per GiB counts
# both ends (the client process and the server's CPU over the download).
#
#   bench/quic/run.sh [BUILD_DIR] [BYTES] [RUNS] [CONTROLLER]
#
# BEFORE=path/to/another/bench_quic adds its one-stream row (same run).
# CONTROLLER is cubic (default), new_reno or bbr for both pairs.
# LINK=veth puts each server in a namespace of its own behind a veth pair
# with RATE (tbf, default 100mbit) and LOSS percent nftables numgen random
# drops of arriving datagrams each way; CONTROLLER then also takes
# bbr_quenzo_v1 and brutal:<bytes/s> for our pair (ngtcp2 then runs cubic).
# Everything stays on 127.0.0.1 or inside the namespaces the run creates.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
bytes=${2:-$((512 << 20))}
runs=${3:-5}
cc=${4:-cubic}
bin="$build/bench/quic/bench_quic"
tlsbin="$build/bench/tls/bench_tls_socket"
for b in "$bin"; do
  [ -x "$b" ] || { echo "missing $b (cmake --build --preset dev --target bench_quic bench_tls_socket)"; exit 1; }
done
command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null || { echo "ngtcp2-server and ngtcp2-client are needed"; exit 1; }
exec python3 bench/quic/run.py "$bin" "$tlsbin" "$bytes" "$runs" "$cc"
