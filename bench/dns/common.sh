# Sourced by the DNS benchmark scripts after bench/lib.sh: a port free for
# TCP and UDP alike (DNS servers answer on both), in place of the TCP-only
# one of bench/lib.sh, and waiting for a server's answer to probe.bench.test.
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
wait_answer() {  # port
  for _ in $(seq 1 250); do
    if kdig @127.0.0.1 -p "$1" +time=1 +retry=0 +short probe.bench.test A 2>/dev/null | grep -q 192.0.2.1; then return 0; fi
    sleep 0.02
  done
  echo "no answer on port $1"; exit 1
}
