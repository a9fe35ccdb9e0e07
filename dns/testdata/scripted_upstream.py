#!/usr/bin/python3
"""A UDP name server whose answers the tests choose by the query name.

    scripted_upstream.py PORTFILE

It binds two sockets on 127.0.0.1 with ports the system picks and writes
"<scripted port> <plain port>\n" to PORTFILE once both are bound.

The scripted socket answers by the first label of the name:
  servfail.*  SERVFAIL          refused.*  REFUSED
  silent.*    no reply at all   ttl-N.*    A 192.0.2.7 with TTL N
  anything else: NXDOMAIN
The plain socket answers every A query with 192.0.2.99, TTL 60.
Every query is logged as "<socket> <name> <type>" on stdout.
"""
import os
import select
import socket
import sys

from dnslib import A, QTYPE, RCODE, RR, DNSRecord


def scripted(request):
    name = str(request.q.qname)
    label = name.split(".")[0]
    reply = request.reply()
    if label == "servfail":
        reply.header.rcode = RCODE.SERVFAIL
    elif label == "refused":
        reply.header.rcode = RCODE.REFUSED
    elif label == "silent":
        return None
    elif label.startswith("ttl-") and request.q.qtype == QTYPE.A:
        reply.add_answer(RR(name, QTYPE.A, ttl=int(label[4:]), rdata=A("192.0.2.7")))
    elif not label.startswith("ttl-"):
        reply.header.rcode = RCODE.NXDOMAIN
    return reply


def plain(request):
    reply = request.reply()
    if request.q.qtype == QTYPE.A:
        reply.add_answer(RR(str(request.q.qname), QTYPE.A, ttl=60, rdata=A("192.0.2.99")))
    return reply


def main():
    socks = {}
    for kind in ("scripted", "plain"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks[s] = kind
    ports = " ".join(str(s.getsockname()[1]) for s in socks)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(ports + "\n")
    os.rename(tmp, sys.argv[1])
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            data, peer = s.recvfrom(65535)
            try:
                request = DNSRecord.parse(data)
            except Exception:
                continue
            kind = socks[s]
            print(kind, request.q.qname, QTYPE[request.q.qtype], flush=True)
            reply = scripted(request) if kind == "scripted" else plain(request)
            if reply is not None:
                s.sendto(reply.pack(), peer)


if __name__ == "__main__":
    main()
