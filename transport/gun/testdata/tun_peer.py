#!/usr/bin/env python3
"""The Tun stream service in python3-grpcio, for the gun tests. Messages are
one-field protocol-buffers records (field 1, bytes), coded here by hand.

server PORT SERVICE: sends "hello-from-grpc", then echoes every message.
client PORT SERVICE: sends "abc" and 5000 bytes, expects them back; exit 0.
"""
import sys
import threading
from concurrent import futures

import grpc


def encode(payload):
    n, out = len(payload), bytearray(b"\x0a")
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            break
    return bytes(out) + payload


def decode(msg):
    assert msg[0] == 0x0A, msg[:1]
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]
        n |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if not b & 0x80:
            break
    return msg[i:i + n]


def tun(requests, context):
    yield encode(b"hello-from-grpc")
    for m in requests:
        yield encode(decode(m))


def serve(port, service):
    handler = grpc.method_handlers_generic_handler(
        service, {"Tun": grpc.stream_stream_rpc_method_handler(tun)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination()


def client(port, service):
    with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
        call = ch.stream_stream("/%s/Tun" % service)
        sent = [b"abc", b"y" * 5000]
        got = []
        echoed = threading.Event()

        def requests():
            for p in sent:
                yield encode(p)
            # The request side stays open until every echo is in: a tunnel
            # ends with its body and no gRPC status trailers, and this
            # library drops messages it has not handed out yet once the
            # stream ends that way.
            echoed.wait(20)

        responses = call(requests(), timeout=20)
        try:
            for m in responses:
                got.append(decode(m))
                if len(got) == len(sent):
                    break
        except grpc.RpcError as e:
            print("ended:", e.code(), e.details())
        echoed.set()
        responses.cancel()
        print("got", [len(g) for g in got])
        return got == sent


if __name__ == "__main__":
    mode, port, service = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "server":
        serve(port, service)
    else:
        sys.exit(0 if client(port, service) else 1)
