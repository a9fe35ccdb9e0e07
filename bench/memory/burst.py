#!/usr/bin/env python3
"""The load of bench/memory: an echo server, and a burst of connections
through a SOCKS5 port that each move some bytes, stay open together, then
close, with the resident memory of the processes behind the port read before,
at the peak and after a wait.

  burst.py echo PORT
  burst.py burst SOCKS_PORT ECHO_PORT CONNS BYTES WAIT_S PID...
"""
import asyncio
import socket
import struct
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def echo(port):
    async def serve(r, w):
        try:
            while data := await r.read(65536):
                w.write(data)
                await w.drain()
        except ConnectionError:
            pass
        w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
    async with server:
        await server.serve_forever()


async def one(socks_port, echo_port, size, gate, held, release):
    async with gate:
        r, w = await asyncio.open_connection("127.0.0.1", socks_port)
        w.write(b"\x05\x01\x00")
        await r.readexactly(2)
        w.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port))
        reply = await r.readexactly(10)
        if reply[1] != 0:
            raise RuntimeError(f"SOCKS5 reply {reply[1]}")
        payload = b"x" * size
        w.write(payload)
        await w.drain()
        await r.readexactly(size)
    held.append(w)
    await release.wait()
    w.close()


async def burst(socks_port, echo_port, conns, size, wait_s, pids):
    before = [rss_kib(p) for p in pids]
    gate = asyncio.Semaphore(256)
    held, release = [], asyncio.Event()
    tasks = [asyncio.create_task(one(socks_port, echo_port, size, gate, held, release))
             for _ in range(conns)]
    while len(held) < conns:
        if any(t.done() and t.exception() for t in tasks):
            raise next(t.exception() for t in tasks if t.done() and t.exception())
        await asyncio.sleep(0.05)
    peak = [rss_kib(p) for p in pids]
    release.set()
    await asyncio.gather(*tasks)
    time.sleep(wait_s)
    after = [rss_kib(p) for p in pids]
    print(sum(before), sum(peak), sum(after))


def main():
    if sys.argv[1] == "echo":
        asyncio.run(echo(int(sys.argv[2])))
    else:
        a = sys.argv[2:]
        asyncio.run(burst(int(a[0]), int(a[1]), int(a[2]), int(a[3]), float(a[4]),
                          [int(p) for p in a[5:]]))


if __name__ == "__main__":
    main()
