#!/usr/bin/env python3
"""WebSocket peer for the carrier's tests, on python3-websockets.

server PORT: echoes every message. Early data (Sec-WebSocket-Protocol, or
the path after "/ws") comes back first, prefixed "early:". The message
"frag" is answered with a message in three fragments, "ping" with a ping
before the echo, "close" with a close (1000).

client URI: sends "hello" in two fragments and a ping, prints the echo,
then closes; exits 0 when the echo matched.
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


async def serve(port):
    async with websockets.serve(handler, "127.0.0.1", port, max_size=None):
        await asyncio.Future()


async def client(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        await ws.send([b"hel", b"lo"])
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 10)
        got = await asyncio.wait_for(ws.recv(), 10)
        print("got", got)
        return got == b"hello"


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        sys.exit(0 if asyncio.run(client(sys.argv[2])) else 1)
