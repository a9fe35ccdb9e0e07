# Sourced by the DNS benchmark scripts after bench/lib.sh: a port free for
# TCP and UDP alike (DNS servers answer on both), in place of the TCP-only
# one of bench/lib.sh, waiting for a server's answer to probe.bench.test,
# and the dnsperf load ($loaders processes, names counted on from
# $next_name so that none is asked twice) with its rate and latency.
free_port() {
  /usr/bin/python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        u.close(); t.close()'
}
wait_answer() {  # port [the address expected, default 192.0.2.1]
  for _ in $(seq 1 250); do
    if kdig @127.0.0.1 -p "$1" +time=1 +retry=0 +short probe.bench.test A 2>/dev/null | grep -qx "${2:-192.0.2.1}"; then return 0; fi
    sleep 0.02
  done
  echo "no answer on port $1"; exit 1
}

# Each loader and each run its own names: a name is asked once.
queries() {  # file first count
  awk -v f="$2" -v n="$3" 'BEGIN { for (i = f; i < f + n; i++) printf "q%d.bench.test A\n", i }' >"$1"
}
next_name=0
load() {  # port seconds [extra dnsperf args]
  local port=$1 secs=$2 i
  shift 2
  for i in $(seq 1 "$loaders"); do
    queries "$dir/queries.$i" "$next_name" 1500000
    next_name=$((next_name + 1500000))
    dnsperf -s 127.0.0.1 -p "$port" -d "$dir/queries.$i" -l "$secs" -c 16 -T 4 -q 100 "$@" >"$dir/load.$i" 2>&1 &
  done
  wait $(jobs -p | tail -n "$loaders")
  cat "$dir"/load.*
  rm -f "$dir"/load.* "$dir"/queries.*
}
qps() { awk '/Queries per second/ {s += $4} END {printf "%.0f", s}'; }
latency() {  # port: mean and p99 in ms at a rate both sides keep up with
  local port=$1
  queries "$dir/lat" "$next_name" 100000
  next_name=$((next_name + 100000))
  dnsperf -s 127.0.0.1 -p "$port" -d "$dir/lat" -l 5 -c 4 -Q "${LATENCY_RATE:-1000}" -v 2>/dev/null |
    awk '$1 == ">" && $NF ~ /^[0-9.]+$/ { print $NF * 1000 }' | sort -n |
    awk '{ v[n++] = $1; s += $1 } END { if (n == 0) { printf "- -"; exit } printf "%.3f %.3f", s / n, v[int(n * 0.99)] }'
  rm -f "$dir/lat"
}
