#!/usr/bin/env bash
# The inbound benchmark against other SOCKS5 servers, all in one run: our
# mixed port (served by bench_inbound --serve in its own process, or any
# running engine given as TARVOK=HOST:PORT@PID), microsocks, dante and
# v2ray's SOCKS inbound with a direct outbound, and the direct loopback path.
# Every server listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/inbound/run.sh [BUILD_DIR] [benchmark flags...]
#
# ENGINES="NAME=HOST:PORT@PID ..." adds further running engines as targets.
# BUILDS="NAME=PATH/bench_inbound ..." adds a mixed port served by each of
# those binaries (earlier builds), as target NAME, to measure changes in one
# run.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
build=${1:-build/dev}
shift || true
bin="$build/bench/inbound/bench_inbound"
bench_require bench_inbound "$bin"
bench_start

targets=()
if [ -n "${TARVOK:-}" ]; then
  targets+=("--target=tarvok=$TARVOK")
else
  p=$(free_port)
  start_server "$dir/tarvok.log" "$p" "$bin" --serve="127.0.0.1:$p"
  targets+=("--target=tarvok=127.0.0.1:$p@$!")
fi

for engine in ${ENGINES:-}; do
  targets+=("--target=$engine")
done

for build_entry in ${BUILDS:-}; do
  name=${build_entry%%=*}
  p=$(free_port)
  start_server "$dir/$name.log" "$p" "${build_entry#*=}" --serve="127.0.0.1:$p"
  targets+=("--target=$name=127.0.0.1:$p@$!")
done

if command -v microsocks >/dev/null; then
  p=$(free_port)
  start_server "$dir/microsocks.log" "$p" microsocks -i 127.0.0.1 -p "$p"
  targets+=("--target=microsocks=127.0.0.1:$p@$!")
fi

if command -v danted >/dev/null; then
  p=$(free_port)
  cat >"$dir/danted.conf" <<EOF
logoutput: /dev/null
internal: 127.0.0.1 port = $p
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
EOF
  start_server "$dir/danted.log" "$p" danted -f "$dir/danted.conf" -p "$dir/danted.pid"
  targets+=("--target=dante=127.0.0.1:$p@$!")
fi

if command -v v2ray >/dev/null; then
  p=$(free_port)
  cat >"$dir/v2ray.json" <<EOF
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $p, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  start_server "$dir/v2ray.log" "$p" v2ray -config "$dir/v2ray.json"
  targets+=("--target=v2ray=127.0.0.1:$p@$!")
fi

"$bin" "${targets[@]}" --baseline=v2ray "$@"
