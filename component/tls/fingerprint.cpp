#include "component/tls/fingerprint.h"

#include <atomic>
#include <mutex>
#include <random>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/tls/verifier.h"
#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"
#include "log/log.h"

namespace tarvok::component::tls {
namespace {

using lib::tls::RandomizationWeights;

struct Entry {
  const char* name;
  const char* client;
  const char* version;
};

const Entry kTable[] = {
    {"chrome", "Chrome", "133"},
    {"firefox", "Firefox", "120"},
    {"safari", "Safari", "16.0"},
    {"ios", "iOS", "14"},
    {"android", "Android", "11"},
    {"edge", "Edge", "85"},
    {"360", "360Browser", "7.5"},
    {"qq", "QQBrowser", "11.1"},
    {"chrome_psk", "Chrome", "100_PSK"},
    {"chrome_psk_shuffle", "Chrome", "106"},
    {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
    {"chrome_pq", "Chrome", "115_PQ"},
    {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
};

std::mutex& GlobalMu() {
  static std::mutex& mu = *new std::mutex();
  return mu;
}
std::string& GlobalName() {
  static std::string& name = *new std::string();
  return name;
}

std::mutex& RandomizedMu() {
  static std::mutex& mu = *new std::mutex();
  return mu;
}
std::optional<HelloID>& Randomized() {
  static std::optional<HelloID>& id = *new std::optional<HelloID>();
  return id;
}

std::optional<HelloID> Lookup(std::string_view name) {
  if (name == "randomized") return detail::RandomizedIdentity();
  for (const auto& e : kTable) {
    if (name == e.name) return HelloID{e.client, e.version, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

HelloID PickRandom() {
  const auto& weights = detail::RandomWeights();
  std::vector<int> w;
  for (const auto& [n, weight] : weights) w.push_back(weight);
  std::random_device rd;
  std::mt19937 gen(rd());
  std::discrete_distribution<size_t> pick(w.begin(), w.end());
  const std::string& name = weights[pick(gen)].first;
  log::Debugln("initial random HelloID:{}", name);
  auto id = Lookup(name);
  if (!id) {
    log::Warnln("error in initial random HelloID:{}", name);
    return {};
  }
  return *id;
}

const HelloID& RandomIdentity() {
  static const HelloID& id = *new HelloID(PickRandom());
  return id;
}

}  // namespace

namespace detail {

const std::vector<std::pair<std::string, int>>& RandomWeights() {
  static const auto& w = *new std::vector<std::pair<std::string, int>>{
      {"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  return w;
}

std::optional<HelloID> RandomizedIdentity() {
  std::lock_guard lock(RandomizedMu());
  return Randomized();
}

}  // namespace detail

Status InitFingerprints() {
  std::lock_guard lock(RandomizedMu());
  if (Randomized()) return {};
  std::array<uint8_t, 32> seed{};
  if (auto st = lib::crypto::RandomBytes(seed); !st) {
    return Fail(Errorf("tls: cannot draw the randomized fingerprint's seed: {}", st.error()));
  }
  RandomizationWeights w = lib::tls::DefaultRandomizationWeights();
  w.tls_max_13 = 1.0;
  w.first_key_share_p256 = 0.0;
  Randomized() = HelloID{"Randomized", "0", seed, w};
  return {};
}

std::pair<HelloID, bool> GetFingerprint(std::string_view name) {
  std::string n(name);
  if (n.empty()) n = GlobalFingerprint();
  if (n.empty() || n == "none") return {HelloID{}, false};
  if (n == "random") {
    const HelloID& id = RandomIdentity();
    log::Debugln("use initial random HelloID:{}", id.client);
    return {id, !id.Empty()};
  }
  auto id = Lookup(n);
  if (!id) {
    log::Warnln("wrong clientFingerprint:{}", n);
    return {HelloID{}, false};
  }
  log::Debugln("use specified fingerprint:{}", id->client);
  return {*id, true};
}

void SetGlobalFingerprint(std::string name) {
  std::lock_guard lock(GlobalMu());
  GlobalName() = std::move(name);
}

std::string GlobalFingerprint() {
  std::lock_guard lock(GlobalMu());
  return GlobalName();
}

const HelloID& HelloChromeAuto() {
  static const HelloID& id = *new HelloID{"Chrome", "133", std::nullopt, std::nullopt};
  return id;
}

const HelloID& HelloChrome120() {
  static const HelloID& id = *new HelloID{"Chrome", "120", std::nullopt, std::nullopt};
  return id;
}

Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn,
                                       std::shared_ptr<const lib::tls::Config> cfg, HelloID id) {
  return NewUClient(std::move(conn), std::move(cfg), std::move(id));
}

Result<std::shared_ptr<UConn>> Client(std::shared_ptr<common::net::Conn> conn,
                                      std::shared_ptr<const lib::tls::Config> cfg) {
  return NewUClient(std::move(conn), std::move(cfg), HelloID{});
}

Result<lib::tls::Certificate> UCertificate(const ca::KeyPair& pair) {
  if (!pair.Valid()) return Fail("tls: empty certificate");
  lib::tls::Certificate out;
  for (const auto& der : pair.ChainDER()) out.chain.emplace_back(der.begin(), der.end());
  unsigned char* buf = nullptr;
  int n = i2d_PrivateKey(pair.Key(), &buf);
  if (n <= 0) return Fail("tls: cannot export the private key");
  lib::crypto::SecretBytes der(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  auto key = lib::crypto::PrivateKey::FromDer(der);
  if (!key) return Fail(Errorf("tls: private key: {}", key.error()));
  out.key = std::make_shared<const lib::crypto::PrivateKey>(std::move(*key));
  return out;
}

// The two records' enumerations are cast into each other.
static_assert(static_cast<int>(ca::ClientAuthType::kRequireAndVerifyClientCert) ==
              static_cast<int>(lib::tls::ClientAuth::kRequireAndVerifyClientCert));
static_assert(static_cast<int>(ca::RenegotiationSupport::kRenegotiateFreelyAsClient) ==
              static_cast<int>(lib::tls::Renegotiation::kFreelyAsClient));

Result<std::shared_ptr<lib::tls::Config>> UConfig(const ca::Config& cfg) {
  auto out = std::make_shared<lib::tls::Config>();
  if (cfg.rand) out->rand = cfg.rand;
  if (cfg.time) out->time = cfg.time;
  for (const auto& pair : cfg.certificates) {
    // Dropping one would shake hands without the certificate the peer
    // asks for, and fail there with nothing to say why.
    auto c = UCertificate(pair);
    if (!c)
      return Fail(
          Errorf("tls: certificate cannot be used with a client fingerprint: {}", c.error()));
    out->certificates.push_back(std::move(*c));
  }
  if (cfg.verify_peer_certificate) {
    auto verify = cfg.verify_peer_certificate;
    out->verify_peer_certificate = [verify](const std::vector<lib::tls::Bytes>& raw) {
      ca::RawCerts certs;
      for (const auto& c : raw) certs.emplace_back(c.begin(), c.end());
      return verify(certs);
    };
  }
  out->root_verifier = NewPoolVerifier(cfg.root_cas, true);
  out->next_protos = cfg.next_protos;
  out->server_name = cfg.server_name;
  out->client_auth = static_cast<lib::tls::ClientAuth>(cfg.client_auth);
  out->client_verifier = NewPoolVerifier(cfg.client_cas, false);
  out->insecure_skip_verify = cfg.insecure_skip_verify;
  out->cipher_suites = cfg.cipher_suites;
  out->min_version = cfg.min_version;
  out->max_version = cfg.max_version;
  out->curve_preferences = cfg.curve_preferences;
  out->session_tickets_disabled = cfg.session_tickets_disabled;
  out->renegotiation = static_cast<lib::tls::Renegotiation>(cfg.renegotiation);
  return out;
}

Status BuildWebsocketHandshakeState(UConn& conn) {
  if (!conn.Hello()) {
    if (auto st = conn.BuildHandshakeState(); !st) return st;
  }
  lib::tls::BuiltHello* hello = conn.Hello();
  if (!hello) return Fail("tls: no hello to change");
  auto& exts = hello->msg.extensions;
  auto* alpn = lib::tls::FindExtension(exts, lib::tls::kExtALPN);
  lib::tls::Bytes only = lib::tls::MarshalALPN({"http/1.1"});
  if (alpn) {
    alpn->data = std::move(only);
  } else {
    // pre_shared_key must stay last.
    auto at = exts.end();
    if (!exts.empty() && exts.back().type == lib::tls::kExtPreSharedKey) --at;
    exts.insert(at, lib::tls::Extension{lib::tls::kExtALPN, std::move(only)});
  }
  return hello->Rebuild();
}

}  // namespace tarvok::component::tls
