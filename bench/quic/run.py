# The driver of bench/quic/run.sh (see there): starts the servers, runs the
# downloads interleaved, and prints a markdown table. Every process it
# starts is stopped by its id; namespaces it made are deleted at exit.
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

bench, tlsbench, nbytes, runs, cc = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
link = os.environ.get("LINK", "loopback")
# Another build's bench_quic, run beside ours as one more row ("before"):
# a change is measured against the tree it started from in the same run.
before = os.environ.get("BEFORE", "")
rate = os.environ.get("RATE", "100mbit")
loss = float(os.environ.get("LOSS", "1"))
tick = os.sysconf("SC_CLK_TCK")
tag = str(os.getpid())
srv_ns, cli_ns = f"qb-s{tag}", f"qb-c{tag}"
started = []
work = tempfile.mkdtemp(prefix="bench-quic-")


def sh(*argv, ns=None, check=True):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(argv)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def cleanup():
    for p in started:
        try:
            p.terminate()
            p.wait(5)
        except Exception:
            try:
                p.kill()
            except Exception:
                pass
    if link == "veth":
        for ns in (srv_ns, cli_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    subprocess.run(["rm", "-rf", work])


def cpu_of(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime


def bound(port, ns):
    table = sh("cat", "/proc/net/udp", ns=ns).stdout.splitlines()[1:]
    return any(line.split()[1].endswith(":%04X" % port) for line in table)


def free_port():
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(argv, port, ns, log):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + argv
    p = subprocess.Popen(cmd, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    started.append(p)
    for _ in range(500):
        if bound(port, ns):
            return p
        if p.poll() is not None:
            break
        time.sleep(0.01)
    sys.exit(f"{argv[0]} did not start: " + open(log).read())


def run_client(argv, ns):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + argv
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    out = p.stdout.read().decode(errors="replace")
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, p.returncode, out


def setup_veth():
    for ns in (srv_ns, cli_ns):
        subprocess.run(["ip", "netns", "add", ns], check=True)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    subprocess.run(["ip", "link", "add", "qbs" + tag, "netns", srv_ns, "type", "veth", "peer", "name", "qbc" + tag,
                    "netns", cli_ns], check=True)
    sh("ip", "addr", "add", "10.213.0.1/24", "dev", "qbs" + tag, ns=srv_ns)
    sh("ip", "addr", "add", "10.213.0.2/24", "dev", "qbc" + tag, ns=cli_ns)
    for ns, dev in ((srv_ns, "qbs" + tag), (cli_ns, "qbc" + tag)):
        # One datagram per packet on the wire (GSO batches are cut before the
        # veth), so the receiver's drop rule drops datagrams one by one.
        sh("ip", "link", "set", dev, "up", "gso_max_segs", "1", ns=ns)
        sh("tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate, "burst", "64kb", "latency", "50ms", ns=ns)
        if loss > 0:
            sh("nft", "add", "table", "inet", "benchloss", ns=ns)
            # Dropped on arrival: a drop on the way out fails the sender's
            # sendmsg with EPERM, which the ngtcp2 examples take as fatal.
            sh("nft", "add", "chain", "inet", "benchloss", "in", "{ type filter hook input priority 0; }", ns=ns)
            sh("nft", "add", "rule", "inet", "benchloss", "in", "meta", "l4proto", "udp", "numgen", "random", "mod",
               "10000", "<", str(int(loss * 100)), "counter", "drop", ns=ns)


# A stop from outside (timeout, ^C) still deletes the namespaces.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
try:
    if link == "veth":
        setup_veth()
        addr, ns_s, ns_c = "10.213.0.1", srv_ns, cli_ns
    else:
        addr, ns_s, ns_c = "127.0.0.1", None, None
    key, cert, der = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "cert.der"))
    subprocess.run(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                   f"-keyout {key} -out {cert} >/dev/null 2>&1 && openssl x509 -in {cert} -outform DER -out {der}",
                   shell=True, check=True)
    htdocs = os.path.join(work, "htdocs")
    os.mkdir(htdocs)
    with open(os.path.join(htdocs, "f"), "wb") as f:
        f.truncate(nbytes)
    ngtcp2_cc = cc if cc in ("cubic", "reno", "bbr", "bbr2") else ("reno" if cc == "new_reno" else "cubic")

    p_ours, p_theirs = free_port(), free_port()
    ours = start([bench, "serve", addr, str(p_ours), key, der, cc], p_ours, ns_s, os.path.join(work, "ours.log"))
    theirs = start(["gtlsserver", "-q", "-d", htdocs, f"--cc={ngtcp2_cc}", addr, str(p_theirs), key, cert],
                   p_theirs, ns_s, os.path.join(work, "theirs.log"))
    stream, h3 = "ours, one stream", "ours, HTTP/3 (body in memory)"
    rows = {stream: [], h3: [], "ngtcp2": []}
    old = "before, one stream"
    if before:
        p_before = free_port()
        ours_before = start([before, "serve", addr, str(p_before), key, der, cc], p_before, ns_s,
                            os.path.join(work, "before.log"))
        rows[old] = []
    failed = {}
    shm = tempfile.mkdtemp(prefix="bench-quic-", dir="/dev/shm")
    for r in range(runs):
        order = list(rows) if r % 2 == 0 else list(reversed(rows))
        for name in order:
            server = theirs if name == "ngtcp2" else (ours_before if name == old else ours)
            if name == old:
                argv = [before, "pull", addr, str(p_before), str(nbytes), cc]
            elif name == stream:
                argv = [bench, "pull", addr, str(p_ours), str(nbytes), cc]
            elif name == h3:
                argv = [bench, "get", addr, str(p_ours), f"/{nbytes}", cc]
            else:
                # Its exit status is 0 whatever happened: the downloaded
                # file (in memory, /dev/shm) tells whether the body came.
                argv = ["gtlsclient", "-q", "--exit-on-all-streams-close", f"--cc={ngtcp2_cc}", f"--download={shm}",
                        addr, str(p_theirs), f"https://{addr}:{p_theirs}/f"]
            s0 = cpu_of(server.pid)
            wall, ccpu, code, out = run_client(argv, ns_c)
            scpu = cpu_of(server.pid) - s0
            if name == "ngtcp2":
                got = os.path.getsize(os.path.join(shm, "f")) if os.path.exists(os.path.join(shm, "f")) else 0
                subprocess.run(["rm", "-f", os.path.join(shm, "f")])
                if got != nbytes:
                    failed[name] = failed.get(name, 0) + 1
                    continue
            if code != 0 or (name != "ngtcp2" and f"bytes={nbytes} " not in out):
                sys.exit(f"{name} run {r} failed ({code}): {out}")
            rows[name].append((nbytes / wall, (ccpu + scpu) * (1 << 30) / nbytes))

    subprocess.run(["rm", "-rf", shm])
    if not rows["ngtcp2"]:
        sys.exit("every ngtcp2 download failed")

    def med(name):
        return statistics.median(v[0] for v in rows[name]), statistics.median(v[1] for v in rows[name])

    table = {n: med(n) for n in rows}
    tcp = None
    if link != "veth" and os.access(tlsbench, os.X_OK):
        out = os.path.join(work, "tls.json")
        subprocess.run([tlsbench, "--benchmark_filter=^BM_SocketBulk/client_openssl:0/server_openssl:0/sender_server:1",
                        f"--benchmark_repetitions={runs}", "--benchmark_min_time=0.3", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], check=True, capture_output=True)
        med_row = [b for b in json.load(open(out))["benchmarks"] if b.get("aggregate_name") == "median"][0]
        tcp = (med_row["bytes_per_second"], med_row["cpu_us"] / 1e6 * (1 << 30) / (4 << 20))
        table["TCP+TLS (ours)"] = tcp
    base_tp, base_cpu = table["ngtcp2"]
    where = f"veth, tbf {rate}, {loss:g}% nftables loss each way" if link == "veth" else "loopback"
    print(f"{where}; {nbytes >> 20} MiB per download, medians of {runs}; controller {cc} (ngtcp2 --cc={ngtcp2_cc})")
    if failed:
        print(f"ngtcp2 downloads that ended without the whole body (left out): {failed['ngtcp2']} of {runs}")
    print()
    print("| row | throughput | vs ngtcp2 | vs TCP+TLS | CPU s per GiB (both ends) | ngtcp2 CPU / row CPU |")
    print("|---|---|---|---|---|---|")
    for name, (tp, cpu) in table.items():
        vs_tcp = f"{tp / tcp[0]:.2f}" if tcp else "-"
        print(f"| {name} | {tp * 8 / 1e6:.0f} Mbit/s | {tp / base_tp:.2f} | {vs_tcp} | {cpu:.2f} | {base_cpu / cpu:.2f} |")
    if cc.startswith("brutal:"):
        target = int(cc.split(":")[1])
        print()
        print(f"Brutal target {target * 8 / 1e6:.0f} Mbit/s: ours (one stream) at {table[stream][0] / target:.2f} of it")
finally:
    cleanup()
