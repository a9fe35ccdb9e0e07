#!/usr/bin/python3
"""A test-only ShadowsocksR server: the server side of the disguises, the
stream ciphers and the protocol plug-ins the "ssr" outbound speaks, written
from their byte layouts, on python3 and python3-cryptography alone.

ssr_server.py PORT PASSWORD METHOD PROTOCOL PROTOCOL_PARAM OBFS [SPLIT]

Listens on 127.0.0.1:PORT for TCP and UDP. Each connection's and datagram's
destination (a SOCKS address) must be 127.0.0.1; TCP is relayed to it and
UDP datagrams are sent to it, replies come back the same way. SPLIT > 0
writes the first 64 bytes of each answer to the client in pieces of SPLIT
bytes, each flushed on its own. Every failed check is printed and ends the connection. The
server exits after 300 s.
"""
import asyncio
import base64
import hashlib
import hmac
import os
import random
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

M64 = (1 << 64) - 1


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Refused(Exception):
    pass


def kdf(password, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


def b64(b):
    return base64.b64encode(b)


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def hmac_sha1(key, data):
    return hmac.new(key, data, hashlib.sha1).digest()


def le16(b):
    return b[0] | (b[1] << 8)


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def update(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(data)
        for k in range(len(out)):
            i = (i + 1) & 255
            j = (j + s[i]) & 255
            s[i], s[j] = s[j], s[i]
            out[k] ^= s[(s[i] + s[j]) & 255]
        self.i, self.j = i, j
        return bytes(out)


class XorShift:
    def __init__(self):
        self.s0 = self.s1 = 0

    def next(self):
        t, u = self.s0, self.s1
        self.s0 = u
        t ^= (t << 23) & M64
        self.s1 = t ^ u ^ (t >> 17) ^ (u >> 26)
        return (self.s1 + u) & M64

    def init(self, seed):
        seed = (bytes(seed[:16]) + bytes(16))[:16]
        self.s0 = int.from_bytes(seed[:8], "little")
        self.s1 = int.from_bytes(seed[8:], "little")

    def init_len(self, seed, n):
        seed = bytearray((bytes(seed[:16]) + bytes(16))[:16])
        seed[0], seed[1] = n & 255, (n >> 8) & 255
        self.init(seed)
        for _ in range(4):
            self.next()


# Stream ciphers: (key size, iv size, maker of a keystream from key, iv).
def _aes(mode):
    def make(key, iv, enc):
        c = Cipher(algorithms.AES(key), mode(iv))
        return c.encryptor() if enc else c.decryptor()
    return make


def _chacha_ietf(key, iv, enc):
    return Cipher(algorithms.ChaCha20(key, b"\0" * 4 + iv), None).encryptor()


def _rc4_md5(key, iv, enc):
    return RC4(hashlib.md5(key + iv).digest())


METHODS = {
    "aes-128-cfb": (16, 16, _aes(modes.CFB)),
    "aes-256-cfb": (32, 16, _aes(modes.CFB)),
    "aes-128-ctr": (16, 16, _aes(modes.CTR)),
    "aes-256-ctr": (32, 16, _aes(modes.CTR)),
    "chacha20-ietf": (32, 12, _chacha_ietf),
    "rc4-md5": (16, 16, _rc4_md5),
    "none": (16, 0, None),
}


class Settings:
    def __init__(self, password, method, protocol, param, obfs, split):
        size, self.iv_size, self.make = METHODS[method]
        self.key = kdf(password.encode(), size)
        self.protocol, self.obfs, self.split = protocol, obfs, split
        self.user_id, self.user_piece = None, None
        pieces = param.split(":")
        if len(pieces) >= 2 and pieces[0].isdigit():
            self.user_id = struct.pack("<I", int(pieces[0]))
            self.user_piece = pieces[1].encode()

    def user_key(self, uid):
        """The key of the user the id names; other ids use the cipher key."""
        if self.user_id is None or uid != self.user_id or not self.user_piece:
            return self.key
        if self.protocol == "auth_aes128_md5":
            return hashlib.md5(self.user_piece).digest()
        if self.protocol == "auth_aes128_sha1":
            return hashlib.sha1(self.user_piece).digest()
        return self.user_piece

    def keystream(self, iv, enc):
        if self.make is None:
            return None
        return self.make(self.key, iv, enc)


def padding(chunk):
    """Random padding for short frames, both prefix forms; frames stay
    within the readers' 8191 bytes."""
    return random.randrange(300) if len(chunk) < 1200 else 0


def rand_part(r, big_endian):
    if r < 128:
        return bytes([r + 1]) + os.urandom(r)
    return b"\xff" + struct.pack(">H" if big_endian else "<H", r + 3) + os.urandom(r)


def identity_block(user_key, salt, block):
    """The first packet's identity block in the clear: time, client id,
    connection id and two 16-bit values."""
    aes_key = kdf(b64(user_key) + salt, 16)
    dec = Cipher(algorithms.AES(aes_key), modes.CBC(bytes(16))).decryptor()
    return dec.update(block) + dec.finalize()


def rand_part_size(frame, big_endian):
    if frame[4] < 255:
        return frame[4]
    return struct.unpack(">H" if big_endian else "<H", frame[5:7])[0]


class Origin:
    def __init__(self, s, iv):
        pass

    def decode(self, buf):
        out = bytes(buf)
        del buf[:]
        return out

    def encode(self, data):
        return data

    def decode_packet(self, b):
        return b

    def encode_packet(self, b):
        return b


class AuthSHA1V4(Origin):
    def __init__(self, s, iv):
        self.s, self.iv, self.first = s, iv, True

    def decode(self, buf):
        out = b""
        if self.first:
            if len(buf) < 2 or len(buf) < struct.unpack(">H", buf[:2])[0]:
                return out
            t = struct.unpack(">H", buf[:2])[0]
            crc = zlib.crc32(buf[:2] + b"auth_sha1_v4" + self.s.key) & 0xFFFFFFFF
            if crc != struct.unpack("<I", buf[2:6])[0]:
                raise Refused("auth_sha1_v4 first packet crc")
            if hmac_sha1(self.iv + self.s.key, bytes(buf[:t - 10]))[:10] != buf[t - 10:t]:
                raise Refused("auth_sha1_v4 first packet hmac")
            p = 6 + (buf[6] if buf[6] < 255 else struct.unpack(">H", buf[7:9])[0])
            out += bytes(buf[p + 12:t - 10])
            del buf[:t]
            self.first = False
        while len(buf) > 4:
            if zlib.crc32(buf[:2]) & 0xFFFF != le16(buf[2:4]):
                raise Refused("auth_sha1_v4 length crc")
            n = struct.unpack(">H", buf[:2])[0]
            if len(buf) < n:
                break
            if zlib.adler32(bytes(buf[:n - 4])) != struct.unpack("<I", buf[n - 4:n])[0]:
                raise Refused("auth_sha1_v4 adler32")
            out += bytes(buf[4 + rand_part_size(buf, True):n - 4])
            del buf[:n]
        return out

    def encode(self, data):
        out = b""
        for at in range(0, len(data), 8100):
            chunk = data[at:at + 8100]
            part = rand_part(padding(chunk), True)
            n = len(chunk) + len(part) + 8
            head = struct.pack(">H", n)
            frame = head + struct.pack("<H", zlib.crc32(head) & 0xFFFF) + part + chunk
            out += frame + struct.pack("<I", zlib.adler32(frame))
        return out


class AuthAES128:
    def __init__(self, s, iv):
        self.s, self.iv, self.first = s, iv, True
        sha1 = s.protocol == "auth_aes128_sha1"
        self.h = hmac_sha1 if sha1 else hmac_md5
        self.salt = s.protocol.encode()
        self.recv_id = self.send_id = 1

    def decode(self, buf):
        out = b""
        check_key = self.iv + self.s.key
        if self.first:
            if len(buf) < 31:
                return out
            if self.h(check_key, bytes(buf[:1]))[:6] != buf[1:7]:
                raise Refused("auth_aes128 check tag")
            self.user_key = self.s.user_key(bytes(buf[7:11]))
            block = identity_block(self.user_key, self.salt, bytes(buf[11:27]))
            t, r = struct.unpack("<HH", block[12:16])
            if self.h(check_key, bytes(buf[7:27]))[:4] != buf[27:31]:
                raise Refused("auth_aes128 identity tag")
            if len(buf) < t:
                return out
            if self.h(self.user_key, bytes(buf[:t - 4]))[:4] != buf[t - 4:t]:
                raise Refused("auth_aes128 first packet tag")
            out += bytes(buf[31 + r:t - 4])
            del buf[:t]
            self.first = False
        while len(buf) > 4:
            key = self.user_key + struct.pack("<I", self.recv_id)
            if self.h(key, bytes(buf[:2]))[:2] != buf[2:4]:
                raise Refused("auth_aes128 length tag")
            n = le16(buf)
            if len(buf) < n:
                break
            if self.h(key, bytes(buf[:n - 4]))[:4] != buf[n - 4:n]:
                raise Refused("auth_aes128 frame tag")
            out += bytes(buf[4 + rand_part_size(buf, False):n - 4])
            self.recv_id += 1
            del buf[:n]
        return out

    def encode(self, data):
        out = b""
        for at in range(0, len(data), 8100):
            chunk = data[at:at + 8100]
            part = rand_part(padding(chunk), False)
            key = self.user_key + struct.pack("<I", self.send_id)
            self.send_id += 1
            head = struct.pack("<H", len(chunk) + len(part) + 8)
            frame = head + self.h(key, head)[:2] + part + chunk
            out += frame + self.h(key, frame)[:4]
        return out

    # Datagrams: the client's carry the user id and a tag under the user
    # key, the server's a tag under the cipher key.
    def decode_packet(self, b):
        if len(b) < 8:
            raise Refused("auth_aes128 short datagram")
        self.user_key = self.s.user_key(b[-8:-4])
        if self.h(self.user_key, b[:-4])[:4] != b[-4:]:
            raise Refused("auth_aes128 datagram tag")
        return b[:-8]

    def encode_packet(self, b):
        return b + self.h(self.s.key, b)[:4]


class ChainPadding:
    def __init__(self, chain_b, key, overhead):
        self.chain_b, self.overhead = chain_b, overhead
        self.sizes, self.sizes2 = [], []
        if chain_b:
            g = XorShift()
            g.init(key)
            for lst, base, count in ((self.sizes, 4, 8), (self.sizes2, 8, 16)):
                for _ in range(g.next() % count + base):
                    lst.append(g.next() % 2340 % 2040 % 1440)
                lst.sort()

    @staticmethod
    def tail(n, g):
        v = g.next()
        return v % (31 if n > 1300 else 127 if n > 900 else 521 if n > 400 else 1021)

    def length(self, n, h, g):
        if not self.chain_b:
            if n > 1440:
                return 0
            g.init_len(h, n)
            return self.tail(n, g)
        if n >= 1440:
            return 0
        g.init_len(h, n)
        want = n + self.overhead
        p1 = next((i for i, v in enumerate(self.sizes) if v >= want), len(self.sizes))
        f1 = p1 + g.next() % len(self.sizes)
        if f1 < len(self.sizes):
            return self.sizes[f1] - want
        p2 = next((i for i, v in enumerate(self.sizes2) if v >= want), len(self.sizes2))
        f2 = p2 + g.next() % len(self.sizes2)
        if f2 < len(self.sizes2):
            return self.sizes2[f2] - want
        if f2 < p2 + len(self.sizes2) - 1:
            return 0
        return self.tail(n, g)


class AuthChain:
    def __init__(self, s, iv):
        self.s, self.iv, self.first = s, iv, True
        self.salt = s.protocol.encode()
        self.recv_id = self.send_id = 1

    def decode(self, buf):
        out = b""
        if self.first:
            if len(buf) < 36:
                return out
            ch = hmac_md5(self.iv + self.s.key, bytes(buf[:4]))
            if ch[:8] != buf[4:12]:
                raise Refused("auth_chain client hash")
            uid = bytes(a ^ b for a, b in zip(buf[12:16], ch[8:12]))
            self.user_key = self.s.user_key(uid)
            block = identity_block(self.user_key, self.salt, bytes(buf[16:32]))
            overhead = le16(block[12:14])
            sh = hmac_md5(self.user_key, bytes(buf[12:32]))
            if sh[:4] != buf[32:36]:
                raise Refused("auth_chain server hash")
            log("auth_chain first packet: overhead", overhead, "connection", struct.unpack("<I", block[8:12])[0])
            rc4_key = kdf(b64(self.user_key) + b64(ch), 16)
            self.dec, self.enc = RC4(rc4_key), RC4(rc4_key)
            self.recv_hash, self.send_hash = ch, sh
            self.padding = ChainPadding(self.s.protocol == "auth_chain_b", self.s.key, overhead)
            del buf[:36]
            self.first = False
        g = XorShift()
        while len(buf) > 4:
            d = le16(buf) ^ le16(self.recv_hash[14:16])
            r = self.padding.length(d, self.recv_hash, g)
            if d + r >= 4096:
                raise Refused("auth_chain length")
            if len(buf) < d + r + 4:
                break
            key = self.user_key + struct.pack("<I", self.recv_id)
            tag = hmac_md5(key, bytes(buf[:d + r + 2]))
            if tag[:2] != buf[d + r + 2:d + r + 4]:
                raise Refused("auth_chain frame tag")
            self.recv_hash = tag
            p = 2 + ((g.next() % 8589934609) % r if d > 0 and r > 0 else 0)
            out += self.dec.update(bytes(buf[p:p + d]))
            self.recv_id += 1
            del buf[:d + r + 4]
        return out

    def pack(self, data):
        g = XorShift()
        enc = self.enc.update(data)
        key = self.user_key + struct.pack("<I", self.send_id)
        self.send_id += 1
        frame = struct.pack("<H", len(data) ^ le16(self.send_hash[14:16]))
        r = self.padding.length(len(data), self.send_hash, g)
        if not data:
            frame += os.urandom(r)
        elif r == 0:
            frame += enc
        else:
            p = (g.next() % 8589934609) % r
            frame += os.urandom(p) + enc + os.urandom(r - p)
        self.send_hash = hmac_md5(key, frame)
        return frame + self.send_hash[:2]

    def encode(self, data):
        out = b""
        if self.send_id == 1:
            # The client drops the first two bytes of the first frame; an
            # empty frame after it carries padding only.
            first, data = data[:2798], data[2798:]
            out += self.pack(os.urandom(2) + first) + self.pack(b"")
        for at in range(0, len(data), 2800):
            out += self.pack(data[at:at + 2800])
        return out

    def decode_packet(self, b):
        if len(b) < 9:
            raise Refused("auth_chain short datagram")
        md5data = hmac_md5(self.s.key, b[-8:-5])
        uid = bytes(x ^ y for x, y in zip(b[-5:-1], md5data[:4]))
        self.user_key = self.s.user_key(uid)
        if hmac_md5(self.user_key, b[:-1])[:1] != b[-1:]:
            raise Refused("auth_chain datagram tag")
        g = XorShift()
        g.init(md5data)
        r = g.next() % 127
        if len(b) < 8 + r:
            raise Refused("auth_chain datagram padding")
        return RC4(kdf(b64(self.user_key) + b64(md5data), 16)).update(b[:len(b) - 8 - r])

    def encode_packet(self, b):
        auth = os.urandom(7)
        md5data = hmac_md5(self.s.key, auth)
        g = XorShift()
        g.init(md5data)
        r = g.next() % 127
        out = RC4(kdf(b64(self.user_key) + b64(md5data), 16)).update(b) + os.urandom(r) + auth
        return out + hmac_md5(self.user_key, out)[:1]


PROTOCOLS = {
    "origin": Origin,
    "auth_sha1_v4": AuthSHA1V4,
    "auth_aes128_md5": AuthAES128,
    "auth_aes128_sha1": AuthAES128,
    "auth_chain_a": AuthChain,
    "auth_chain_b": AuthChain,
}


# Disguises: feed() takes what the socket gave and returns (the cipher
# stream's bytes, what to send back at once); wrap() disguises an answer.
class Plain:
    def __init__(self, s):
        pass

    def feed(self, data):
        return data, b""

    def wrap(self, data):
        return data


class Http:
    def __init__(self, s):
        self.s, self.buf, self.got, self.sent = s, b"", False, False

    def feed(self, data):
        if self.got:
            return data, b""
        self.buf += data
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buf) > 65536:
                raise Refused("http request head too long")
            return b"", b""
        head, rest = self.buf[:end].decode("latin-1"), self.buf[end + 4:]
        line = head.split("\r\n")[0]
        method, path, version = line.split(" ")
        want = "POST" if self.s.obfs == "http_post" else "GET"
        if method != want or version != "HTTP/1.1" or "\r\nHost: " not in head:
            raise Refused("http request line " + line)
        encoded = path[1:]
        if len(encoded) % 3:
            raise Refused("http request path")
        data = bytes(int(encoded[i + 1:i + 3], 16) for i in range(0, len(encoded), 3))
        self.got, self.buf = True, b""
        return data + rest, b""

    def wrap(self, data):
        if self.sent:
            return data
        self.sent = True
        return (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                b"Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n") + data


class RandomHead:
    def __init__(self, s):
        self.buf, self.got = b"", False

    @staticmethod
    def head():
        body = os.urandom(random.randrange(4, 100))
        return body + struct.pack("<I", ~zlib.crc32(body) & 0xFFFFFFFF)

    def feed(self, data):
        if self.got:
            return data, b""
        self.buf += data
        # The longest head that checks: the client sends nothing after its
        # head until ours arrives, and a shorter match is no proof, since
        # one head in 256 also checks one byte short (a last body byte equal
        # to the low byte of the running CRC leaves the register shifted).
        for n in range(min(len(self.buf), 103), 7, -1):
            if ~zlib.crc32(self.buf[:n - 4]) & 0xFFFFFFFF == struct.unpack("<I", self.buf[n - 4:n])[0]:
                self.got = True
                rest, self.buf = self.buf[n:], b""
                return rest, self.head()
        if len(self.buf) > 103:
            raise Refused("random_head without a valid head")
        return b"", b""

    def wrap(self, data):
        return data


class Tls12Ticket:
    def __init__(self, s):
        self.s, self.buf, self.state = s, b"", 0

    def tag(self, data):
        return hmac_sha1(self.s.key + self.client_id, data)[:10]

    def flight(self):
        rnd = struct.pack(">I", int(time.time()) & 0xFFFFFFFF) + os.urandom(18)
        body = b"\x03\x03" + rnd + self.tag(rnd) + b"\x20" + self.client_id + b"\xc0\x2f\x00"
        body += b"\x00\x09\xff\x01\x00\x01\x00\x00\x17\x00\x00"
        hs = b"\x02" + struct.pack(">I", len(body))[1:] + body
        out = b"\x16\x03\x03" + struct.pack(">H", len(hs)) + hs
        out += b"\x14\x03\x03\x00\x01\x01" + b"\x16\x03\x03\x00\x20" + os.urandom(22)
        return out + self.tag(out)

    def feed(self, data):
        self.buf += data
        reply, out = b"", b""
        if self.state == 0:
            if len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
                return b"", b""
            n = 5 + struct.unpack(">H", self.buf[3:5])[0]
            hello, self.buf = self.buf[:n], self.buf[n:]
            if hello[:3] != b"\x16\x03\x01" or hello[5] != 1 or hello[43] != 0x20:
                raise Refused("tls client hello layout")
            self.client_id = hello[44:76]
            if self.tag(hello[11:33]) != hello[33:43]:
                raise Refused("tls client hello tag")
            self.state, reply = 1, self.flight()
        if self.state == 1:
            if len(self.buf) < 43:
                return b"", reply
            fin, self.buf = self.buf[:43], self.buf[43:]
            if fin[:11] != b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20" or self.tag(fin[:33]) != fin[33:]:
                raise Refused("tls client finished")
            self.state = 2
        while len(self.buf) >= 5:
            if self.buf[:3] != b"\x17\x03\x03":
                raise Refused("tls record type")
            n = 5 + struct.unpack(">H", self.buf[3:5])[0]
            if len(self.buf) < n:
                break
            out, self.buf = out + self.buf[5:n], self.buf[n:]
        return out, reply

    def wrap(self, data):
        out = b""
        while data:
            n = random.randrange(100, 4096)
            out += b"\x17\x03\x03" + struct.pack(">H", len(data[:n])) + data[:n]
            data = data[n:]
        return out


OBFS = {
    "plain": Plain,
    "http_simple": Http,
    "http_post": Http,
    "random_head": RandomHead,
    "tls1.2_ticket_auth": Tls12Ticket,
    "tls1.2_ticket_fastauth": Tls12Ticket,
}


def split_addr(b):
    """(host, port, length) of the SOCKS address at the start of b, or None
    while it is incomplete."""
    if not b:
        return None
    kind = b[0] & 7
    if kind == 1:
        n = 7
        host = socket.inet_ntop(socket.AF_INET, bytes(b[1:5])) if len(b) >= n else None
    elif kind == 4:
        n = 19
        host = socket.inet_ntop(socket.AF_INET6, bytes(b[1:17])) if len(b) >= n else None
    elif kind == 3:
        if len(b) < 2:
            return None
        n = 4 + b[1]
        host = bytes(b[2:2 + b[1]]).decode() if len(b) >= n else None
    else:
        raise Refused("address type %d" % b[0])
    if len(b) < n:
        return None
    if host not in ("127.0.0.1", "localhost"):
        raise Refused("destination %s is not loopback" % host)
    return host, struct.unpack(">H", bytes(b[n - 2:n]))[0], n


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


async def serve(s, reader, writer):
    obfs = OBFS[s.obfs](s)
    raw, plain, head = bytearray(), bytearray(), bytearray()
    protocol = upstream = dec = None
    up_task = None
    enc_iv = os.urandom(s.iv_size)
    enc = s.keystream(enc_iv, True)
    first_out = [True]

    async def send(data):
        data = obfs.wrap(data)
        # The head of each answer goes out in pieces, the rest at once.
        at = 0
        while s.split and at < min(len(data), 64):
            writer.write(data[at:at + s.split])
            at += s.split
            await writer.drain()
            await asyncio.sleep(0.001)
        writer.write(data[at:])
        await writer.drain()

    async def down(target_reader):
        while True:
            data = await target_reader.read(16384)
            if not data:
                break
            data = protocol.encode(data)
            if enc is not None:
                data = enc.update(data)
            if first_out[0]:
                data, first_out[0] = enc_iv + data, False
            await send(data)
        writer.close()

    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            data, reply = obfs.feed(data)
            if reply:
                writer.write(reply)
                await writer.drain()
            raw += data
            if protocol is None:
                if len(raw) < s.iv_size:
                    continue
                iv = bytes(raw[:s.iv_size])
                del raw[:s.iv_size]
                dec = s.keystream(iv, False)
                protocol = PROTOCOLS[s.protocol](s, iv)
            plain += dec.update(bytes(raw)) if dec is not None else bytes(raw)
            del raw[:]
            got = protocol.decode(plain)
            if upstream is None:
                head += got
                addr = split_addr(head)
                if addr is None:
                    continue
                host, port, n = addr
                target_reader, upstream = await asyncio.open_connection("127.0.0.1", port)
                up_task = asyncio.ensure_future(down(target_reader))
                got = bytes(head[n:])
            if got:
                upstream.write(got)
                await upstream.drain()
        if upstream is not None:
            upstream.write_eof()
            await up_task
    except Exception as e:  # noqa: BLE001 - every failure ends the connection
        log("tcp:", type(e).__name__, e)
    finally:
        writer.close()
        if upstream is not None:
            upstream.close()


class Udp(asyncio.DatagramProtocol):
    def __init__(self, s):
        self.s, self.flows = s, {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        try:
            s = self.s
            iv, body = data[:s.iv_size], data[s.iv_size:]
            dec = s.keystream(iv, False)
            body = dec.update(body) if dec is not None else body
            protocol = PROTOCOLS[s.protocol](s, b"")
            body = protocol.decode_packet(body)
            host, port, n = split_addr(body)
            flow = self.flows.get(client)
            if flow is None:
                flow = self.flows[client] = Relay(self, client)
                asyncio.ensure_future(flow.open())
            flow.send(protocol, body[n:], port)
        except Exception as e:  # noqa: BLE001 - a bad datagram is dropped
            log("udp:", type(e).__name__, e)

    def reply(self, client, protocol, data, port):
        s = self.s
        body = protocol.encode_packet(socks_addr("127.0.0.1", port) + data)
        iv = os.urandom(s.iv_size)
        enc = s.keystream(iv, True)
        self.transport.sendto(iv + (enc.update(body) if enc is not None else body), client)


class Relay(asyncio.DatagramProtocol):
    def __init__(self, server, client):
        self.server, self.client, self.queue, self.transport = server, client, [], None

    async def open(self):
        loop = asyncio.get_running_loop()
        await loop.create_datagram_endpoint(lambda: self, local_addr=("127.0.0.1", 0))

    def connection_made(self, transport):
        self.transport = transport
        for item in self.queue:
            self.send(*item)
        self.queue = []

    def send(self, protocol, data, port):
        if self.transport is None:
            self.queue.append((protocol, data, port))
            return
        self.protocol = protocol
        self.transport.sendto(data, ("127.0.0.1", port))

    def datagram_received(self, data, source):
        self.server.reply(self.client, self.protocol, data, source[1])


async def main():
    port = int(sys.argv[1])
    s = Settings(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6],
                 int(sys.argv[7]) if len(sys.argv) > 7 else 0)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Udp(s), local_addr=("127.0.0.1", port))
    server = await asyncio.start_server(lambda r, w: serve(s, r, w), "127.0.0.1", port)
    log("listening on", port, s.protocol, s.obfs)
    async with server:
        await asyncio.sleep(300)


if __name__ == "__main__":
    asyncio.run(main())
