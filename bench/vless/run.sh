#!/usr/bin/env bash
# The VLESS benchmark: our pair (core A's mixed port -> its "vless" proxy
# over TLS -> core B's named "vless" inbound -> DIRECT) against v2ray's pair
# (socks inbound -> VLESS outbound over TLS -> VLESS inbound over TLS ->
# freedom) and the direct loopback path, all measured by bench_inbound in
# one run. Both pairs use one self-signed P-256 certificate made here. Memory
# per idle connection and CPU per short connection are those of both
# processes of each pair. Everything listens on 127.0.0.1 and is stopped by
# its process id at exit.
#
#   bench/vless/run.sh [BUILD_DIR] [benchmark flags...]
#
# BUILDS="NAME=BUILD_DIR ..." adds a pair of cores from each of those builds
# (earlier ones, say), measured in the same run as target NAME.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
shift || true
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

read -r a_port a_pid b_pid _ < <(vless_tls_pair "$dir")
echo "core B (server side): pid $b_pid, core A (client side): pid $a_pid" >&2
targets=("--target=tarvok-vless=127.0.0.1:$a_port@$a_pid+$b_pid")
for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  other=${build_entry#*=}
  read -r o_port o_a_pid o_b_pid _ < <(core="$other/core/core" corectl="$other/tools/corectl/corectl" \
    vless_tls_pair "$dir/$name")
  targets+=("--target=$name=127.0.0.1:$o_port@$o_a_pid+$o_b_pid")
done

read -r va va_pid vb_pid _ < <(v2ray_vless_tls_pair "$dir/v2ray" vless.test)
targets+=("--target=v2ray-vless=127.0.0.1:$va@$va_pid+$vb_pid")

"$inbound" "${targets[@]}" --baseline=v2ray-vless "$@"
