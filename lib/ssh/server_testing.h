// Test support for the client: the server's half of a connection, made by
// hand. It answers key exchanges with an Ed25519 host key of its own, opens
// what the client sends with the client's keys, and hands its own messages
// to the client as opened payloads (Client::ReceivePayload), so tests and
// fuzzing reach every message the client takes after the key exchange.
//
//   Client c(options);
//   TestServer s(c);
//   if (s.Handshake() && s.LogIn()) { uint32_t id = c.OpenDirectTcpip("a", 1); ... }
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/crypto/kex.h"
#include "lib/crypto/sign.h"
#include "lib/crypto/ssh_private_key.h"
#include "lib/ssh/client.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

class TestServer {
 public:
  static constexpr std::string_view kVersion = "SSH-2.0-TestServer";

  explicit TestServer(Client& client, std::string client_version = ClientOptions{}.version)
      : c_(client), client_version_(std::move(client_version)) {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    host_ = *crypto::PrivateKey::FromEd25519Seed(seed);
    auto raw = *host_->Public().Ed25519Raw();
    Writer(host_blob_).Text("ssh-ed25519").String(raw);
  }

  // What this server offers: one algorithm of each kind.
  static KexInit ServerKexInit() {
    KexInit k;
    k.lists[kKexAlgorithms] = {"curve25519-sha256"};
    k.lists[kHostKeyAlgorithms] = {"ssh-ed25519"};
    k.lists[kCiphersClientToServer] = k.lists[kCiphersServerToClient] = {"aes128-ctr"};
    k.lists[kMacsClientToServer] = k.lists[kMacsServerToClient] = {"hmac-sha2-256"};
    k.lists[kCompressionClientToServer] = k.lists[kCompressionServerToClient] = {"none"};
    return k;
  }

  // An Ed25519 user key made from a seed of fill bytes.
  static crypto::SshSigningKey UserKey(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    auto key = *crypto::PrivateKey::FromEd25519Seed(seed);
    std::vector<uint8_t> blob;
    Writer(blob).Text("ssh-ed25519").String(*key.Public().Ed25519Raw());
    return {{"ssh-ed25519", std::move(blob), false}, std::move(key)};
  }

  // The version line and the first key exchange: true once the client has
  // its keys in place.
  bool Handshake() {
    c_.Start();
    auto line = std::string(kVersion) + "\r\n";
    c_.Receive(Bytes(line));
    return KeyExchange();
  }

  // A key exchange after the first (either side may have started it).
  bool KeyExchange() {
    (void)Take();
    if (c_.Failed()) return false;
    KexInit ours = ServerKexInit();
    auto our_kexinit = EncodeKexInit(ours);
    Deliver(our_kexinit);
    auto sent = Take();
    auto share_msg =
        std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m[0] == kKexEcdhInit; });
    if (c_.Failed() || client_kexinit_.empty() || share_msg == sent.end()) return false;
    auto theirs = ParseKexInit(client_kexinit_);
    if (!theirs) return false;
    auto algs = Negotiate(*theirs, ours);
    if (!algs) return false;
    Reader r(std::span<const uint8_t>(*share_msg).subspan(1));
    std::span<const uint8_t> client_share;
    if (!r.String(client_share)) return false;
    auto reply = crypto::RespondKeyShare(crypto::KexGroup::kX25519, client_share);
    if (!reply) return false;
    auto hash = ExchangeHash({client_version_, kVersion, client_kexinit_, our_kexinit, host_blob_,
                              client_share, reply->public_key, reply->shared_secret.span()});
    if (session_id_.empty()) session_id_.assign(hash.begin(), hash.end());
    auto keys = DeriveKeys(*algs, reply->shared_secret.span(), hash, session_id_);
    if (!keys) return false;
    pending_ = keys->client_to_server;
    auto sig = host_->Sign(crypto::SignatureScheme::kEd25519, hash);
    if (!sig) return false;
    std::vector<uint8_t> sig_blob, m;
    Writer(sig_blob).Text("ssh-ed25519").String(*sig);
    Writer(m).U8(kKexEcdhReply).String(host_blob_).String(reply->public_key).String(sig_blob);
    client_kexinit_.clear();
    Deliver(m);
    (void)Take();  // the client's NEWKEYS puts its new keys in place here
    Deliver(std::vector<uint8_t>{kNewKeys});
    return !c_.Failed() && !pending_;
  }

  // Accepts the service request and the first login attempt.
  bool LogIn() {
    Deliver(std::vector<uint8_t>{kServiceAccept});
    Deliver(std::vector<uint8_t>{kUserauthSuccess});
    return c_.Ready();
  }

  void Deliver(std::span<const uint8_t> payload) { c_.ReceivePayload(payload); }

  // The client's messages since the last call, opened. A packet that does
  // not open is a fault of the client's: opened_ok() turns false.
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> got;
    auto out = c_.TakeOutput();
    in_.insert(in_.end(), out.begin(), out.end());
    if (!version_seen_) {
      auto end = std::search(in_.begin(), in_.end(), kCrLf.begin(), kCrLf.end());
      if (end == in_.end()) return got;
      pos_ = static_cast<size_t>(end - in_.begin()) + 2;
      version_seen_ = true;
    }
    while (ok_) {
      auto opened = opener_.Open(std::span(in_).subspan(pos_));
      if (!opened) {
        ok_ = false;
        break;
      }
      if (!*opened) break;
      pos_ += (*opened)->consumed;
      std::vector<uint8_t> m((*opened)->payload.begin(), (*opened)->payload.end());
      if (m[0] == kKexInit) client_kexinit_ = m;
      if (m[0] == kNewKeys) {
        if (!pending_ || !opener_.SetKeys(*pending_)) ok_ = false;
        pending_.reset();
      }
      got.push_back(std::move(m));
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    return got;
  }
  bool opened_ok() const { return ok_; }

 private:
  static constexpr std::string_view kCrLf = "\r\n";

  Client& c_;
  std::string client_version_;
  std::optional<crypto::PrivateKey> host_;
  std::vector<uint8_t> host_blob_;
  std::vector<uint8_t> session_id_;
  std::vector<uint8_t> client_kexinit_;
  std::optional<DirectionKeys> pending_;
  Opener opener_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  bool version_seen_ = false;
  bool ok_ = true;
};

}  // namespace tarvok::lib::ssh
