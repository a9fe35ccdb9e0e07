#!/usr/bin/env bash
# The memory benchmark: what a pair of cores (core A's mixed port -> its
# "vless" proxy over TLS -> core B's "vless" inbound -> DIRECT -> an echo
# server) keeps resident after a burst of connections has closed. Each
# variant is its own pair, all started in one run and loaded one after the
# other: "kept" has the return of freed memory switched off
# (TARVOK_MEMORY_RETURN=off), "arena_max=2" and "trim_threshold=128K" are
# "kept" with a glibc tunable, and "returned" is the build as it ships. The
# figures are VmRSS of both cores together before the burst, with every
# connection open, and WAIT seconds after the last one closed. Everything
# listens on 127.0.0.1 and is stopped by its process id at exit.
#
#   bench/memory/run.sh [BUILD_DIR] [CONNS] [BYTES] [WAIT]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_engine "${1:-}"
conns=${2:-4000}
bytes=${3:-262144}
wait_s=${4:-15}

bench_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

echo_port=$(free_port)
start_server "$dir/echo.log" "$echo_port" python3 bench/memory/burst.py echo "$echo_port"

names=(kept arena_max=2 trim_threshold=128K returned)
envs=("TARVOK_MEMORY_RETURN=off"
      "TARVOK_MEMORY_RETURN=off GLIBC_TUNABLES=glibc.malloc.arena_max=2"
      "TARVOK_MEMORY_RETURN=off GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072"
      "")
declare -A port pa pb
for i in "${!names[@]}"; do
  n=${names[$i]}
  # shellcheck disable=SC2086 # the variant's settings are words on purpose
  read -r port[$n] pa[$n] pb[$n] _ < <(for kv in ${envs[$i]}; do export "${kv?}"; done
                                    vless_tls_pair "$dir/$i")
done
sleep 2

echo "burst: $conns connections through the pair, $bytes bytes echoed on each, then all closed;" \
  "resident memory of both cores, after = $wait_s s after the close"
echo
echo "| variant | before MiB | all open MiB | after MiB | after vs kept |"
echo "|---|---|---|---|---|"
kept_after=
for n in "${names[@]}"; do
  read -r before peak after < <(python3 bench/memory/burst.py burst "${port[$n]}" "$echo_port" \
    "$conns" "$bytes" "$wait_s" "${pa[$n]}" "${pb[$n]}")
  [ -n "$kept_after" ] || kept_after=$after
  awk -v n="$n" -v b="$before" -v p="$peak" -v a="$after" -v k="$kept_after" \
    'BEGIN {printf "| %s | %.1f | %.1f | %.1f | %.2fx |\n", n, b/1024, p/1024, a/1024, a/k}'
done
