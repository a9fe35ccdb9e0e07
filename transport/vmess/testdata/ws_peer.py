#!/usr/bin/env python3
"""WebSocket peer for the carrier's tests, on python3-websockets.

server PORT: echoes every message. Early data (Sec-WebSocket-Protocol, or
the path after "/ws") comes back first, prefixed "early:". The message
"frag" is answered with a message in three fragments, "ping" with a ping
before the echo, "close" with a close (1000).

relay PORT TARGET: a WebSocket-to-TCP relay: each connection is joined to
a TCP connection to 127.0.0.1:TARGET, early data (Sec-WebSocket-Protocol)
sent first.

client URI [EARLY]: sends "hello" in two fragments and a ping, prints the
echo, then closes; exits 0 when the echo matched. EARLY, when given, is
offered as the subprotocol (URL-safe base64) and expected in front of the
echo.
"""
import asyncio
import base64
import sys

import websockets


def decode(text):
    text = text.replace("+", "-").replace("/", "_").rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


async def handler(ws, path=None):
    path = path if path is not None else ws.path
    early = ws.request_headers.get("Sec-WebSocket-Protocol")
    if not early and path.startswith("/ws") and len(path) > 3:
        early = path[3:]
    if early:
        await ws.send(b"early:" + decode(early))
    async for msg in ws:
        if msg == b"frag":
            await ws.send([b"one-", b"two-", b"three"])
        elif msg == b"ping":
            pong = await ws.ping(b"p")
            await asyncio.wait_for(pong, 10)
            await ws.send(b"pong-seen")
        elif msg == b"close":
            await ws.close(1000)
            return
        else:
            await ws.send(msg)


async def relay_handler(ws, path=None, target=0):
    reader, writer = await asyncio.open_connection("127.0.0.1", target)
    early = ws.request_headers.get("Sec-WebSocket-Protocol")
    if early:
        writer.write(decode(early))

    async def up():
        async for msg in ws:
            writer.write(msg)
            await writer.drain()
        writer.write_eof()

    async def down():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(data)
        await ws.close()

    await asyncio.gather(up(), down(), return_exceptions=True)
    writer.close()


async def relay(port, target):
    async def h(ws, path=None):
        await relay_handler(ws, path, target)
    async with websockets.serve(h, "127.0.0.1", port, max_size=None):
        await asyncio.Future()


async def serve(port):
    async with websockets.serve(handler, "127.0.0.1", port, max_size=None):
        await asyncio.Future()


async def client(uri, early=b""):
    protocols = None
    if early:
        protocols = [base64.urlsafe_b64encode(early).rstrip(b"=").decode()]
    async with websockets.connect(uri, max_size=None, subprotocols=protocols) as ws:
        await ws.send([b"hel", b"lo"])
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 10)
        got = await asyncio.wait_for(ws.recv(), 10)
        print("got", got)
        return got == early + b"hello"


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
    elif sys.argv[1] == "relay":
        asyncio.run(relay(int(sys.argv[2]), int(sys.argv[3])))
    else:
        early = sys.argv[3].encode() if len(sys.argv) > 3 else b""
        sys.exit(0 if asyncio.run(client(sys.argv[2], early)) else 1)
