#!/usr/bin/env bash
# The TUIC benchmark: our pair (core A's mixed port -> its "tuic" proxy,
# version 5 native -> core B's "tuic" inbound -> DIRECT) beside our TCP+TLS
# path (the same two cores with a "vless" proxy over TLS and a "vless"
# inbound) and v2ray's VLESS+TLS pair (socks inbound -> VLESS over TLS ->
# freedom) as the anchor, all measured by bench_inbound in one run. One
# self-signed P-256 certificate made here serves every pair. Memory per
# idle connection is that of each pair's front process (A). Everything
# listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/tuic/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

tuic_pair() {  # HOME; prints "A_PORT A_PID B_PID B_PORT"
  local b_port
  b_port=$(free_port)
  core_pair "$1" "$b_port" \
    "{name: in, type: tuic, listen: 127.0.0.1, port: $b_port, certificate: cert.pem, private-key: key.pem,
     users: {$uuid: bench-pw}}" \
    "{name: hop, type: tuic, server: 127.0.0.1, port: $b_port, uuid: $uuid, password: bench-pw,
     sni: bench.test, skip-cert-verify: true}"
}

read -r t_port t_a_pid _ < <(tuic_pair "$dir/tuic")
read -r v_port v_a_pid _ < <(vless_tls_pair "$dir/vless")
targets=("--target=tarvok-tuic=127.0.0.1:$t_port@$t_a_pid" "--target=tarvok-vless-tls=127.0.0.1:$v_port@$v_a_pid")

read -r va va_pid _ < <(v2ray_vless_tls_pair "$dir/v2ray")
targets+=("--target=v2ray-vless-tls=127.0.0.1:$va@$va_pid")

"$inbound" "${targets[@]}" --baseline=v2ray-vless-tls "$@"
