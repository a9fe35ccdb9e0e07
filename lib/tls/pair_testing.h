// Test helpers for our client against our server, both sans-I/O: a
// certificate head the engine can read, a verifier that trusts one leaf,
// and a pair that moves bytes by hand.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/crypto/sign.h"
#include "lib/tls/client.h"
#include "lib/tls/server.h"

namespace tarvok::lib::tls::testing {

inline const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

// DER with a definite length.
inline Bytes Der(uint8_t tag, ByteView body) {
  Bytes out{tag};
  size_t n = body.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Just enough of a certificate for the engine: a head with the subject
// key. The verifiers below decide trust by the bytes.
inline Bytes FakeCertificate(const crypto::PrivateKey& key, uint8_t serial) {
  Bytes spki = *key.Public().SpkiDer();
  Bytes tbs;
  for (const Bytes& part : {Der(0xa0, Der(0x02, Bytes{2})), Der(0x02, Bytes{serial}),
                            Der(0x30, {}), Der(0x30, {}), Der(0x30, {}), Der(0x30, {}), spki}) {
    tbs.insert(tbs.end(), part.begin(), part.end());
  }
  Bytes body = Der(0x30, tbs);
  Bytes alg = Der(0x30, {});
  Bytes sig = Der(0x03, Bytes{0});
  body.insert(body.end(), alg.begin(), alg.end());
  body.insert(body.end(), sig.begin(), sig.end());
  return Der(0x30, body);
}

class AcceptOnly : public CertificateVerifier {
 public:
  AcceptOnly(Bytes leaf, std::string name) : leaf_(std::move(leaf)), name_(std::move(name)) {}
  Status Verify(const std::vector<Bytes>& chain, std::string_view server_name,
                TimePoint) const override {
    if (chain.empty() || chain.front() != leaf_) return Fail(Error::New("x509: unknown authority"));
    if (server_name != name_) return Fail(Error::New("x509: hostname mismatch"));
    return {};
  }

 private:
  Bytes leaf_;
  std::string name_;
};

inline Certificate MakeCert(crypto::KeyType type, uint8_t serial) {
  auto key = std::make_shared<const crypto::PrivateKey>(*crypto::PrivateKey::Generate(type));
  return Certificate{{FakeCertificate(*key, serial)}, key, {}, {}, {}};
}

// Reaches the test-only seams of the engines, for replaying recorded
// handshakes whose random choices are known.
struct EngineAccess {
  static void OnRetryHello(ClientEngine& c, std::function<void(BuiltHello*)> hook) {
    c.retry_hello_hook_ = std::move(hook);
  }
  static void FixKeyShare(ServerEngine& s, uint16_t group, ByteView private_key) {
    s.fixed_key_share_ = KeyShareKey{group, crypto::SecretBytes(private_key), nullptr};
  }
  static void SetRetryCookie(ServerEngine& s, Bytes cookie) { s.retry_cookie_ = std::move(cookie); }
};

struct Pair {
  std::unique_ptr<ClientEngine> client;
  std::unique_ptr<ServerEngine> server;
  Status client_st;
  Status server_st;

  // Moves bytes both ways until nothing moves.
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      Bytes c = client->TakeOutput();
      Bytes s = server->TakeOutput();
      if (c.empty() && s.empty()) return;
      if (!c.empty() && server_st) server_st = server->Feed(c, kNow);
      if (!s.empty() && client_st) client_st = client->Feed(s, kNow);
    }
  }
};

}  // namespace tarvok::lib::tls::testing
