#!/usr/bin/env python3
"""Helpers of bench/tun/run.sh, run inside its namespaces.

  flows.py serve PORT           answers one byte with one byte and closes
                                (connection rate), on 0.0.0.0:PORT
  flows.py hold PORT            accepts and keeps every connection open
                                (idle flows), on 0.0.0.0:PORT
  flows.py rate HOST PORT SECONDS THREADS
                                connect, one byte out, one byte back, close,
                                from THREADS threads for SECONDS; prints the
                                connections per second
  flows.py idle HOST PORT N READY_FILE
                                opens N connections that each carry one byte
                                out and back, writes READY_FILE, then holds
                                them until killed
"""
import os
import resource
import socket
import sys
import threading
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4096)
    return s


def serve(port):
    s = listener(port)

    def worker():
        while True:
            c, _ = s.accept()
            try:
                if c.recv(1):
                    c.sendall(b"y")
            except OSError:
                pass
            c.close()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def hold(port):
    s = listener(port)
    kept = []
    while True:
        c, _ = s.accept()
        kept.append(c)
        try:
            if c.recv(1):
                c.sendall(b"y")
        except OSError:
            pass


def rate(host, port, seconds, threads):
    counts = [0] * threads
    deadline = time.monotonic() + seconds

    def worker(i):
        while time.monotonic() < deadline:
            c = socket.create_connection((host, port), timeout=10)
            c.sendall(b"x")
            c.recv(1)
            c.close()
            counts[i] += 1

    start = time.monotonic()
    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"{sum(counts) / (time.monotonic() - start):.0f}")


def idle(host, port, n, ready_file):
    kept = []
    for _ in range(n):
        c = socket.create_connection((host, port), timeout=10)
        c.sendall(b"x")
        if c.recv(1) != b"y":
            sys.exit("no answer on an idle flow")
        kept.append(c)
    with open(ready_file, "w") as f:
        f.write("ready\n")
    while True:
        time.sleep(3600)


def main():
    raise_nofile()
    a = sys.argv[1:]
    if a[0] == "serve":
        serve(int(a[1]))
    elif a[0] == "hold":
        hold(int(a[1]))
    elif a[0] == "rate":
        rate(a[1], int(a[2]), float(a[3]), int(a[4]))
    elif a[0] == "idle":
        idle(a[1], int(a[2]), int(a[3]), a[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
