#!/usr/bin/python3
"""Helpers of bench/rest/run.sh.

  ws.py clients URL N [URL N ...] --count FILE
      opens N WebSocket clients on each URL (at most 100 handshakes at a
      time), writes "ready" to FILE when all are open, then keeps the total
      number of messages received in FILE (rewritten every 100 ms) until
      killed; with --save FILE the first client of the first URL writes the
      messages it receives to FILE, one a line.
  ws.py burst SOCKS_PORT DEST_PORT K
      K short SOCKS5 CONNECTs through 127.0.0.1:SOCKS_PORT to
      127.0.0.1:DEST_PORT, one after another (each is closed after the
      reply); prints the seconds taken.
  ws.py broadcast PORT MESSAGES N SECONDS --stats FILE
      a python3-websockets server on 127.0.0.1:PORT that waits for N clients,
      then hands each line of MESSAGES to all of them with
      websockets.broadcast, spread evenly over SECONDS, and writes the CPU
      seconds the broadcast took to FILE.
"""
import asyncio
import os
import resource
import socket
import struct
import sys
import time

import websockets


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Client(asyncio.Protocol):
    """One WebSocket client that only counts the frames it receives (and,
    when told to, keeps their texts): the clients should cost as little CPU
    as possible next to the servers they measure."""

    counter = [0]

    def __init__(self, host_port, path, opened, save):
        self.request = (f"GET {path} HTTP/1.1\r\nHost: {host_port}\r\n"
                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode()
        self.opened = opened
        self.save = save
        self.upgraded = False
        self.buf = bytearray()

    def connection_made(self, transport):
        transport.write(self.request)

    def data_received(self, data):
        self.buf += data
        if not self.upgraded:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            if not self.buf.startswith(b"HTTP/1.1 101"):
                self.opened.set_exception(RuntimeError(bytes(self.buf[:end]).decode()))
                return
            del self.buf[:end + 4]
            self.upgraded = True
            self.opened.set_result(None)
        buf = self.buf
        at = 0
        frames = 0
        while len(buf) - at >= 2:
            n = buf[at + 1] & 0x7F
            head = 2
            if n == 126:
                if len(buf) - at < 4:
                    break
                n = int.from_bytes(buf[at + 2:at + 4], "big")
                head = 4
            elif n == 127:
                if len(buf) - at < 10:
                    break
                n = int.from_bytes(buf[at + 2:at + 10], "big")
                head = 10
            if len(buf) - at < head + n:
                break
            if self.save is not None:
                # Our log lines end in a line feed; one line a message.
                text = bytes(buf[at + head:at + head + n]).decode().rstrip("\n")
                self.save.write(text + "\n")
            at += head + n
            frames += 1
        del buf[:at]
        Client.counter[0] += frames


async def clients(streams, count_file, save_file):
    save = open(save_file, "w", buffering=1) if save_file else None
    loop = asyncio.get_running_loop()
    gate = asyncio.Semaphore(100)
    keep = []

    async def one(url, saving):
        host_port, _, path = url.removeprefix("ws://").partition("/")
        host, _, port = host_port.partition(":")
        async with gate:
            opened = loop.create_future()
            transport, _ = await loop.create_connection(
                lambda: Client(host_port, "/" + path, opened, save if saving else None),
                host, int(port))
            await asyncio.wait_for(opened, 30)
        keep.append(transport)

    tasks = [one(url, save is not None and s == 0 and i == 0)
             for s, (url, n) in enumerate(streams) for i in range(n)]
    await asyncio.gather(*tasks)
    with open(count_file + ".tmp", "w") as f:
        f.write("ready\n")
    os.replace(count_file + ".tmp", count_file)
    while True:
        await asyncio.sleep(0.1)
        with open(count_file + ".tmp", "w") as f:
            f.write(f"{Client.counter[0]}\n")
        os.replace(count_file + ".tmp", count_file)


def burst(socks_port, dest_port, k):
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dest_port)
    start = time.monotonic()
    for _ in range(k):
        s = socket.create_connection(("127.0.0.1", socks_port))
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
        s.sendall(request)
        reply = b""
        while len(reply) < 10:
            chunk = s.recv(10 - len(reply))
            if not chunk:
                break
            reply += chunk
        s.close()
    print(f"{time.monotonic() - start:.3f}")


async def broadcast(port, messages_file, n, seconds, stats_file):
    with open(messages_file) as f:
        # Sent as the engine sent them, with their line feed.
        messages = [line for line in f if line.strip()]
    connected = set()
    all_in = asyncio.Event()

    async def handler(ws, *_):
        connected.add(ws)
        if len(connected) >= n:
            all_in.set()
        try:
            await ws.wait_closed()
        finally:
            connected.discard(ws)

    async with websockets.serve(handler, "127.0.0.1", port, ping_interval=None,
                                max_size=None, backlog=1024):
        await all_in.wait()
        await asyncio.sleep(1)
        cpu0 = time.process_time()
        wall0 = time.monotonic()
        # Ten batches a second, as a log source under load hands them out.
        batches = max(1, int(seconds * 10))
        per = (len(messages) + batches - 1) // batches
        for b in range(batches):
            for m in messages[b * per:(b + 1) * per]:
                websockets.broadcast(connected, m)
            due = wall0 + (b + 1) * seconds / batches
            await asyncio.sleep(max(0, due - time.monotonic()))
        # Let the write buffers drain before the CPU is read.
        while any(ws.transport.get_write_buffer_size() for ws in connected):
            await asyncio.sleep(0.01)
        cpu = time.process_time() - cpu0
        with open(stats_file, "w") as f:
            f.write(f"{cpu:.3f} {len(messages)}\n")
        await asyncio.sleep(3600)


def main():
    raise_nofile()
    args = sys.argv[1:]
    if args[0] == "clients":
        save_file = None
        if "--save" in args:
            j = args.index("--save")
            save_file = args[j + 1]
            del args[j:j + 2]
        i = args.index("--count")
        count_file = args[i + 1]
        rest = args[1:i]
        streams = [(rest[j], int(rest[j + 1])) for j in range(0, len(rest), 2)]
        asyncio.run(clients(streams, count_file, save_file))
    elif args[0] == "burst":
        burst(int(args[1]), int(args[2]), int(args[3]))
    elif args[0] == "broadcast":
        i = args.index("--stats")
        asyncio.run(broadcast(int(args[1]), args[2], int(args[3]), float(args[4]), args[i + 1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
