/*
 * Turns two KEXINIT messages into one agreed set of algorithms, and the outcome of the exchange
 * into a checked server signature and keys for both directions. ClientKexInit and ParseKexInit
 * produce the KexInit values that Negotiate reduces to an Algorithms value. Its cipher and MAC
 * names then set the key sizes in DeriveKeys, while its host key name is the kind of value
 * VerifyHostSignature takes. ExchangeHash produces the digest for both of those last steps. The
 * functions share no mutable state, so the caller carries each result to the next step.
 */
#include "lib/ssh/kex.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/sign.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

// Order is preference in these default lists, because Choose takes the first client entry that the
// server also has.
const std::vector<std::string> kKexDefault = {"curve25519-sha256", "curve25519-sha256@libssh.org",
                                              "ecdh-sha2-nistp256"};
const std::vector<std::string> kHostKeyDefault = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512",
                                                  "rsa-sha2-256"};
// The AEAD ciphers come first, so the MAC lists matter only when a CTR cipher is chosen. Each name
// must be known to CipherSizesOf, whose result Negotiate dereferences unchecked.
const std::vector<std::string> kCipherDefault = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com",
                                                 "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
// Each name needs an entry in MacKeySizeOf, since DeriveKeys dereferences the size it returns.
const std::vector<std::string> kMacDefault = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                              "hmac-sha2-256", "hmac-sha2-512"};

// Wider than the default list: the two larger curves and "ssh-rsa" are offered only on request. A
// name added here also needs a branch in VerifyHostSignature.
bool HostKeyKnown(std::string_view a) {
  return a == "ssh-ed25519" || a == "ecdsa-sha2-nistp256" || a == "ecdsa-sha2-nistp384" ||
         a == "ecdsa-sha2-nistp521" || a == "rsa-sha2-512" || a == "rsa-sha2-256" || a == "ssh-rsa";
}

// A repeated name keeps its first position, and with it its higher preference.
void AddOnce(std::vector<std::string>& v, const std::string& name) {
  if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
}

// The client's order decides and the server's is ignored: client [aes128-ctr, aes256-ctr] against
// server [aes256-ctr, aes128-ctr] gives aes128-ctr. An empty list on either side fails.
Result<std::string> Choose(std::string_view what, const std::vector<std::string>& client,
                           const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  return Fail(Errorf("ssh: no common algorithm for {}; client offered: [{}], server offered: [{}]", what,
                     fmt::join(client, " "), fmt::join(server, " ")));
}

}  // namespace

Result<KexInit> ParseKexInit(std::span<const uint8_t> payload) {
  Reader r(payload);
  uint8_t type = 0;
  std::span<const uint8_t> cookie;
  KexInit k;
  // The 16 bytes asked for match the size of k.cookie, so the copy below fits exactly.
  if (!r.U8(type) || type != kKexInit || !r.Bytes(16, cookie)) return Fail("ssh: malformed KEXINIT");
  std::copy(cookie.begin(), cookie.end(), k.cookie.begin());
  // Relies on KexList following the wire order, since the array index alone decides which list is
  // read.
  for (auto& list : k.lists) {
    if (!r.NameList(list)) return Fail("ssh: malformed KEXINIT");
  }
  // The reserved word must be present, but its value is ignored.
  uint32_t reserved = 0;
  if (!r.Bool(k.first_kex_packet_follows) || !r.U32(reserved)) return Fail("ssh: malformed KEXINIT");
  return k;
}

// Must write the fields in the order ParseKexInit reads them, ending with a zero reserved word.
std::vector<uint8_t> EncodeKexInit(const KexInit& k) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.U8(kKexInit).Raw(k.cookie);
  for (const auto& list : k.lists) w.NameList(list);
  w.Bool(k.first_kex_packet_follows).U32(0);
  return out;
}

Result<KexInit> ClientKexInit(const std::vector<std::string>& host_key_algorithms,
                              const std::vector<std::string>& ciphers) {
  KexInit k;
  if (auto st = crypto::RandomBytes(k.cookie); !st) return Fail(st.error());
  k.lists[kKexAlgorithms] = kKexDefault;
  // The markers go after the real methods. Negotiate filters them out again before choosing.
  k.lists[kKexAlgorithms].emplace_back(kExtInfoClient);
  k.lists[kKexAlgorithms].emplace_back(kStrictClient);
  auto& hk = k.lists[kHostKeyAlgorithms];
  // With no names given, the loop below does nothing and the defaults stand.
  if (host_key_algorithms.empty()) hk = kHostKeyDefault;
  // For {"ssh-rsa", "ssh-ed25519"} the loop builds rsa-sha2-512, rsa-sha2-256, ssh-rsa,
  // ssh-ed25519. The step after it moves ssh-rsa to the end.
  for (const auto& a : host_key_algorithms) {
    if (!HostKeyKnown(a)) return Fail(Errorf("ssh: unsupported host key algorithm {}", a));
    if (a == "ssh-rsa") {
      AddOnce(hk, "rsa-sha2-512");
      AddOnce(hk, "rsa-sha2-256");
    }
    AddOnce(hk, a);
  }
  // The SHA-1 signature stays behind the SHA-2 ones wherever it was named.
  if (auto it = std::find(hk.begin(), hk.end(), "ssh-rsa"); it != hk.end()) {
    hk.erase(it);
    hk.emplace_back("ssh-rsa");
  }
  // Refusing unknown names here means that any cipher Negotiate picks from this client's lists has
  // known sizes.
  for (const auto& c : ciphers) {
    if (!CipherSizesOf(c)) return Fail(Errorf("ssh: unsupported cipher {}", c));
  }
  const auto& cs = ciphers.empty() ? kCipherDefault : ciphers;
  // Both directions offer the same list but are negotiated separately. The two language lists stay
  // empty.
  k.lists[kCiphersClientToServer] = cs;
  k.lists[kCiphersServerToClient] = cs;
  k.lists[kMacsClientToServer] = kMacDefault;
  k.lists[kMacsServerToClient] = kMacDefault;
  k.lists[kCompressionClientToServer] = {"none"};
  k.lists[kCompressionServerToClient] = {"none"};
  return k;
}

// Walks the lists in wire order and stops at the first one without a match. The language lists are
// not negotiated.
Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server) {
  Algorithms a;
  // The markers ride in the key-exchange list but are no methods.
  std::vector<std::string> kex;
  for (const auto& n : client.lists[kKexAlgorithms]) {
    if (n != kExtInfoClient && n != kStrictClient) kex.push_back(n);
  }
  const auto& skex = server.lists[kKexAlgorithms];
  // Strict mode needs each side's own marker in its own list; one alone leaves it off.
  a.strict = std::find(skex.begin(), skex.end(), kStrictServer) != skex.end() &&
             std::find(client.lists[kKexAlgorithms].begin(), client.lists[kKexAlgorithms].end(), kStrictClient) !=
                 client.lists[kKexAlgorithms].end();
  auto pick = [&](std::string_view what, KexList l, std::string& out) -> Status {
    // The filtered list is used for key exchange so that a marker echoed by the server can't be
    // picked as a method.
    auto c = Choose(what, l == kKexAlgorithms ? kex : client.lists[l], server.lists[l]);
    if (!c) return Fail(c.error());
    out = std::move(*c);
    return {};
  };
  // The result is not returned: ClientKexInit offers only "none", so these picks merely check that
  // the server accepts it.
  std::string compression;
  if (auto st = pick("key exchange", kKexAlgorithms, a.kex); !st) return Fail(st.error());
  if (auto st = pick("host key", kHostKeyAlgorithms, a.host_key); !st) return Fail(st.error());
  if (auto st = pick("client to server cipher", kCiphersClientToServer, a.cipher_cs); !st) return Fail(st.error());
  if (auto st = pick("server to client cipher", kCiphersServerToClient, a.cipher_sc); !st) return Fail(st.error());
  // An AEAD cipher leaves the MAC name empty, which DeriveKeys reads as a zero-length MAC key. A
  // server with no common MAC is therefore still accepted if both ciphers are AEAD.
  if (!CipherSizesOf(a.cipher_cs)->aead) {
    if (auto st = pick("client to server MAC", kMacsClientToServer, a.mac_cs); !st) return Fail(st.error());
  }
  if (!CipherSizesOf(a.cipher_sc)->aead) {
    if (auto st = pick("server to client MAC", kMacsServerToClient, a.mac_sc); !st) return Fail(st.error());
  }
  if (auto st = pick("client to server compression", kCompressionClientToServer, compression); !st) {
    return Fail(st.error());
  }
  if (auto st = pick("server to client compression", kCompressionServerToClient, compression); !st) {
    return Fail(st.error());
  }
  return a;
}

std::array<uint8_t, 32> ExchangeHash(const ExchangeInputs& in) {
  std::vector<uint8_t> buf;
  Writer w(buf);
  // Both sides must hash identical bytes, so the field order and each field's encoding are fixed.
  // The shared secret goes in as an mpint, unlike the strings before it.
  w.Text(in.client_version).Text(in.server_version).String(in.client_kexinit).String(in.server_kexinit);
  w.String(in.host_key).String(in.client_share).String(in.server_share).Mpint(in.shared_secret);
  // SHA-256 fits each method in kKexDefault. A method with another hash would need changes here
  // and in DeriveKeys.
  auto h = crypto::Sha256(buf);
  std::fill(buf.begin(), buf.end(), 0);
  return h;
}

// The hash and the session id are separate inputs because in SSH the id stays that of the first
// exchange, while the hash changes with each new one.
Result<NewKeys> DeriveKeys(const Algorithms& algs, std::span<const uint8_t> shared_secret,
                           std::span<const uint8_t> hash, std::span<const uint8_t> session_id) {
  std::vector<uint8_t> k;
  Writer(k).Mpint(shared_secret);
  auto derive = [&](char letter, size_t size) {
    crypto::SecretBytes out;
    // Covers chacha20-poly1305, which has no IV, and AEAD ciphers, which have no MAC key.
    if (size == 0) return out;
    crypto::Hash h(crypto::HashAlgorithm::kSha256);
    h.Update(k);
    h.Update(hash);
    uint8_t x = static_cast<uint8_t>(letter);
    h.Update(std::span(&x, 1));
    h.Update(session_id);
    std::vector<uint8_t> acc = h.Final();
    // One digest gives 32 bytes, so a 16-byte AES key takes no extra round and a 64-byte ChaCha
    // key takes one. Each round hashes all the output so far, not just the last block, and no
    // longer includes the letter or session id.
    while (acc.size() < size) {
      h.Update(k);
      h.Update(hash);
      h.Update(acc);
      auto more = h.Final();
      acc.insert(acc.end(), more.begin(), more.end());
    }
    out = crypto::SecretBytes(std::span<const uint8_t>(acc.data(), size));
    std::fill(acc.begin(), acc.end(), 0);
    return out;
  };
  auto cs = CipherSizesOf(algs.cipher_cs);
  auto sc = CipherSizesOf(algs.cipher_sc);
  if (!cs || !sc) return Fail("ssh: cipher not supported");
  NewKeys keys;
  // The letter keeps the keys apart: A and B for IVs, C and D for cipher keys, E and F for MAC
  // keys, the first of each pair being client to server. DirectionKeys holds the key before the
  // IV, hence C before A.
  keys.client_to_server = {algs.cipher_cs, algs.mac_cs, derive('C', cs->key), derive('A', cs->iv),
                           derive('E', algs.mac_cs.empty() ? 0 : *MacKeySizeOf(algs.mac_cs))};
  keys.server_to_client = {algs.cipher_sc, algs.mac_sc, derive('D', sc->key), derive('B', sc->iv),
                           derive('F', algs.mac_sc.empty() ? 0 : *MacKeySizeOf(algs.mac_sc))};
  std::fill(k.begin(), k.end(), 0);
  return keys;
}

// Other names come back as the same view, so the caller's string must outlive the result.
std::string_view KeyTypeOf(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return algorithm;
}

Status VerifyHostSignature(std::string_view algorithm, std::span<const uint8_t> host_key,
                           std::span<const uint8_t> signature, std::span<const uint8_t> hash) {
  using crypto::SignatureScheme;
  Reader key(host_key);
  std::string key_type;
  // For rsa-sha2-256 the key blob must say "ssh-rsa", while the signature blob further down must
  // say "rsa-sha2-256".
  if (!key.Text(key_type) || key_type != KeyTypeOf(algorithm)) {
    return Fail(Errorf("ssh: host key of type {} for algorithm {}", key_type, algorithm));
  }
  Reader sig(signature);
  std::string sig_type;
  std::span<const uint8_t> sig_bytes;
  if (!sig.Text(sig_type) || !sig.String(sig_bytes)) return Fail("ssh: malformed host key signature");
  // Compared with the algorithm, not the key type, so a server that agreed on rsa-sha2-512 can't
  // answer with an "ssh-rsa" signature.
  if (sig_type != algorithm) return Fail(Errorf("ssh: host key signature of type {} for {}", sig_type, algorithm));

  if (key_type == "ssh-ed25519") {
    std::span<const uint8_t> raw;
    if (!key.String(raw) || raw.size() != 32 || sig_bytes.size() != 64) return Fail("ssh: malformed Ed25519 host key");
    auto pub = crypto::PublicKey::FromEd25519(raw);
    if (!pub) return Fail(pub.error());
    return pub->Verify(SignatureScheme::kEd25519, hash, sig_bytes);
  }
  if (key_type == "ssh-rsa") {
    std::span<const uint8_t> e, n;
    // The blob holds the exponent before the modulus; FromRsa takes them the other way round.
    if (!key.Mpint(e) || !key.Mpint(n)) return Fail("ssh: malformed RSA host key");
    auto pub = crypto::PublicKey::FromRsa(n, e);
    if (!pub) return Fail(pub.error());
    if (pub->Bits() < 1024) return Fail(Errorf("ssh: RSA host key of {} bits is too small", pub->Bits()));
    // All three algorithms share one key type, so only the negotiated name tells which digest
    // applies.
    auto scheme = algorithm == "rsa-sha2-512"   ? SignatureScheme::kRsaPkcs1Sha512
                  : algorithm == "rsa-sha2-256" ? SignatureScheme::kRsaPkcs1Sha256
                                                : SignatureScheme::kRsaPkcs1Sha1;
    return pub->Verify(scheme, hash, sig_bytes);
  }
  std::string curve;
  std::span<const uint8_t> point;
  // The blob names its curve a second time, and both names must agree: "nistp256" belongs to
  // "ecdsa-sha2-nistp256".
  if (!key.Text(curve) || !key.String(point) || "ecdsa-sha2-" + curve != key_type) {
    return Fail("ssh: malformed ECDSA host key");
  }
  crypto::KeyType type;
  SignatureScheme scheme;
  if (curve == "nistp256") {
    type = crypto::KeyType::kEcdsaP256;
    scheme = SignatureScheme::kEcdsaSecp256r1Sha256;
  } else if (curve == "nistp384") {
    type = crypto::KeyType::kEcdsaP384;
    scheme = SignatureScheme::kEcdsaSecp384r1Sha384;
  } else if (curve == "nistp521") {
    type = crypto::KeyType::kEcdsaP521;
    scheme = SignatureScheme::kEcdsaSecp521r1Sha512;
  } else {
    return Fail(Errorf("ssh: unsupported curve {}", curve));
  }
  auto pub = crypto::PublicKey::FromEcPoint(type, point);
  if (!pub) return Fail(pub.error());
  // SSH carries r and s as two mpints, which are converted to DER for Verify. Bytes left over
  // after s are refused.
  Reader rs(sig_bytes);
  std::span<const uint8_t> r, s;
  if (!rs.Mpint(r) || !rs.Mpint(s) || !rs.empty()) return Fail("ssh: malformed ECDSA signature");
  auto der = crypto::EcdsaSignatureToDer(r, s);
  if (!der) return Fail(der.error());
  return pub->Verify(scheme, hash, *der);
}

}  // namespace tarvok::lib::ssh
