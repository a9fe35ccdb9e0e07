#!/usr/bin/env python3
"""HTTP/2 server for the carriers' tests, on python3-h2 (cleartext, prior
knowledge). Every request is answered with the status given on the command
line; the body starts with one line "<method> <path> <authority>
<content-type>" and then echoes the request body in DATA frames, one per
DATA frame received (gRPC-shaped messages come back unchanged).

    h2_peer.py PORT STATUS [grpc]

With "grpc" the line also names the scheme and the user agent, and goes
out as one gRPC message (the one-field record the gun carrier reads).
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events


def grpc_message(payload):
    n, varint = len(payload), b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            varint += bytes([b | 0x80])
        else:
            varint += bytes([b])
            break
    body = b"\x0a" + varint + payload
    return b"\x00" + len(body).to_bytes(4, "big") + body


def serve(sock, status, grpc):
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = {k.decode(): v.decode() for k, v in ev.headers}
                conn.send_headers(ev.stream_id, [(":status", str(status)),
                                                 ("content-type", "application/grpc")])
                line = "%s %s %s %s\n" % (h.get(":method"), h.get(":path"),
                                          h.get(":authority"), h.get("content-type", "-"))
                if grpc:
                    line = line[:-1] + " %s %s\n" % (h.get(":scheme"), h.get("user-agent", "-"))
                    conn.send_data(ev.stream_id, grpc_message(line.encode()))
                else:
                    conn.send_data(ev.stream_id, line.encode())
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.data:
                    conn.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                conn.end_stream(ev.stream_id)
        sock.sendall(conn.data_to_send())


def main():
    port, status = int(sys.argv[1]), int(sys.argv[2])
    grpc = len(sys.argv) > 3 and sys.argv[3] == "grpc"
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", port))
    ln.listen()
    while True:
        s, _ = ln.accept()
        threading.Thread(target=serve, args=(s, status, grpc), daemon=True).start()


if __name__ == "__main__":
    main()
