// What the fuzz target and the mutation test do with one input: every
// handshake-message parser, the record and handshake readers, and a client
// engine that takes the input as the server's bytes. Nothing may crash,
// and what parses must encode and parse back to the same value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tls/client.h"
#include "lib/tls/messages.h"
#include "lib/tls/record.h"
#include "lib/tls/server.h"

namespace tarvok::lib::tls::fuzz {

inline void ParseMessages(ByteView in) {
  if (auto ch = ParseClientHello(in)) {
    Bytes again = Marshal(*ch);
    auto back = ParseClientHello(ByteView(again).subspan(4));
    if (!back || back->extensions != ch->extensions || back->random != ch->random ||
        back->cipher_suites != ch->cipher_suites) {
      __builtin_trap();
    }
    for (const auto& e : ch->extensions) {
      (void)ParseServerName(e.data);
      (void)ParseU16List(e.data);
      (void)ParseALPN(e.data);
      (void)ParseClientKeyShares(e.data);
      (void)ParseClientVersions(e.data);
      (void)ParseOfferedPSKs(e.data);
    }
  }
  if (auto sh = ParseServerHello(in)) {
    Bytes again = Marshal(*sh);
    auto back = ParseServerHello(ByteView(again).subspan(4));
    if (!back || back->extensions != sh->extensions) __builtin_trap();
    for (const auto& e : sh->extensions) {
      (void)ParseServerKeyShare(e.data);
      (void)ParseHRRKeyShare(e.data);
      (void)ParseServerVersion(e.data);
    }
  }
  (void)ParseEncryptedExtensions(in);
  (void)ParseCertificate(in, true);
  (void)ParseCertificate(in, false);
  (void)ParseCertificateVerify(in);
  (void)ParseCertificateRequest(in);
  (void)ParseNewSessionTicket(in);
  (void)ParseCompressedCertificate(in);
  (void)ParseKeyUpdate(in);
}

inline void Readers(ByteView in) {
  RecordReader records;
  HandshakeReader handshake(1 << 16);
  // Fed in two pieces, so records also straddle reads.
  records.Feed(in.first(in.size() / 2));
  records.Feed(in.subspan(in.size() / 2));
  ProtocolError err;
  while (auto r = records.Next(kMaxCiphertext12, &err)) {
    if (r->type != ContentType::kHandshake) continue;
    handshake.Feed(r->fragment);
    while (auto m = handshake.Next(&err)) ParseMessages(m->Body());
  }
}

inline void Client(ByteView in) {
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "fuzz.test";
  cfg->insecure_skip_verify = true;
  auto e = ClientEngine::New(cfg, {"Chrome", "120", {}, {}});
  if (!e) __builtin_trap();
  TimePoint now(std::chrono::seconds(1700000000));
  if (!(*e)->Start(now)) __builtin_trap();
  (void)(*e)->Feed(in, now);
  (void)(*e)->TakeOutput();
}

// A server whose certificate is only a key behind a few DER bytes: the
// hello handling is what is exercised, and it signs with the key.
inline void Server(ByteView in) {
  static const std::shared_ptr<const Config> cfg = [] {
    auto c = std::make_shared<Config>();
    auto key = std::make_shared<const crypto::PrivateKey>(
        *crypto::PrivateKey::Generate(crypto::KeyType::kEcdsaP256));
    c->certificates = {Certificate{{Bytes{0x30, 0}}, key, {}, {}, {}}};
    c->next_protos = {"h2"};
    return c;
  }();
  auto s = ServerEngine::New(cfg);
  if (!s) __builtin_trap();
  TimePoint now(std::chrono::seconds(1700000000));
  (void)(*s)->Feed(in, now);
  (void)(*s)->TakeOutput();
}

inline void One(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  ParseMessages(in);
  Readers(in);
  Client(in);
  Server(in);
}

}  // namespace tarvok::lib::tls::fuzz
