#!/usr/bin/python3
"""Known answers for lib/wireguard's handshake, written once over libraries
independent of ours: python3-cryptography (X25519, BLAKE2s, HMAC,
ChaCha20-Poly1305) and python3-nacl (XChaCha20-Poly1305), with hashlib only
for keyed BLAKE2s (which cryptography lacks).

    /usr/bin/python3 tools/wireguard-vectors/generate.py > lib/wireguard/testdata/handshake.txt

The exchange: the initiator sends data, the responder is under load and
answers with a cookie reply, the initiator retries after 5 s with the
cookie's MAC2, the responder answers, and each side sends one transport
message. Random bytes are drawn in the order the device draws them:
ephemeral key then sender index for an initiation; cookie secret (first
time only) then nonce for a cookie reply; ephemeral then index for a
response.
"""
import hashlib
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
import nacl.bindings

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def HASH(*parts):
    h = hashes.Hash(hashes.BLAKE2s(32))
    for p in parts:
        h.update(p)
    return h.finalize()


def HMAC(key, data):
    h = hmac.HMAC(key, hashes.BLAKE2s(32))
    h.update(data)
    return h.finalize()


def KDF(key, data, n):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def DH(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, aad)


def tai64n(unix_nanos):
    return struct.pack(">QI", (1 << 62) + 10 + unix_nanos // 10**9, unix_nanos % 10**9)


def seq(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


init_static = seq(0x10, 32)
resp_static = seq(0x40, 32)
psk = seq(0x70, 32)
eph1, idx1, ts1 = seq(0xA0, 32), seq(0x01, 4), 1700000000_123456789
cookie_secret, cookie_nonce = seq(0xC0, 32), seq(0xE0, 24)
eph2, idx2, ts2 = seq(0x20, 32), seq(0x05, 4), 1700000005_000000001
resp_eph, resp_idx = seq(0x50, 32), seq(0x09, 4)
source = bytes([192, 0, 2, 2]) + struct.pack(">H", 51820)

Si, Sr = pub(init_static), pub(resp_static)


def initiation(eph, idx, ts, cookie):
    C = HASH(CONSTRUCTION)
    H = HASH(HASH(C, IDENTIFIER), Sr)
    E = pub(eph)
    (C,) = KDF(C, E, 1)
    H = HASH(H, E)
    C, k = KDF(C, DH(eph, Sr), 2)
    static = AEAD(k, 0, Si, H)
    H = HASH(H, static)
    C, k = KDF(C, DH(init_static, Sr), 2)
    stamp = AEAD(k, 0, tai64n(ts), H)
    H = HASH(H, stamp)
    msg = bytes([1, 0, 0, 0]) + idx + E + static + stamp
    mac1 = MAC(HASH(b"mac1----", Sr), msg)
    mac2 = MAC(cookie, msg + mac1) if cookie else bytes(16)
    return msg + mac1 + mac2, C, H


msg_a, _, _ = initiation(eph1, idx1, ts1, None)
cookie = MAC(cookie_secret, source)
enc = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(cookie, msg_a[116:132], cookie_nonce, HASH(b"cookie--", Sr))
msg_c = bytes([3, 0, 0, 0]) + msg_a[4:8] + cookie_nonce + enc

msg_b, C, H = initiation(eph2, idx2, ts2, cookie)

Er = pub(resp_eph)
(C,) = KDF(C, Er, 1)
H = HASH(H, Er)
(C,) = KDF(C, DH(resp_eph, pub(eph2)), 1)
(C,) = KDF(C, DH(resp_eph, Si), 1)
C, t, k = KDF(C, psk, 3)
H = HASH(H, t)
empty = AEAD(k, 0, b"", H)
msg = bytes([2, 0, 0, 0]) + resp_idx + idx2 + Er + empty
mac1 = MAC(HASH(b"mac1----", Si), msg)
msg_d = msg + mac1 + bytes(16)

send_i, send_r = KDF(C, b"", 2)


def ipv4(src, dst, payload):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, 17, 0, bytes(src), bytes(dst))
    return hdr + payload


def transport(key, receiver, counter, packet):
    padded = packet + bytes(-len(packet) % 16)
    return bytes([4, 0, 0, 0]) + receiver + struct.pack("<Q", counter) + AEAD(key, counter, padded, b"")


p1 = ipv4([10, 0, 0, 2], [10, 0, 0, 1], b"ping one")
p2 = ipv4([10, 0, 0, 1], [10, 0, 0, 2], b"pong, and more")
msg_e = transport(send_i, resp_idx, 0, p1)
msg_f = transport(send_r, idx2, 0, p2)

for name, value in [
    ("initiator_static", init_static), ("responder_static", resp_static), ("psk", psk),
    ("eph1", eph1), ("index1", idx1), ("eph2", eph2), ("index2", idx2),
    ("cookie_secret", cookie_secret), ("cookie_nonce", cookie_nonce),
    ("responder_eph", resp_eph), ("responder_index", resp_idx),
    ("packet1", p1), ("packet2", p2),
    ("initiation1", msg_a), ("cookie_reply", msg_c), ("initiation2", msg_b), ("response", msg_d),
    ("transport1", msg_e), ("transport2", msg_f),
]:
    print(name, value.hex())
print("timestamp1", ts1)
print("timestamp2", ts2)
