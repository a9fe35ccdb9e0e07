// The server side of the choice between OpenSSL and the engine's own TLS.
#include "component/tls/server_choice.h"

#include <algorithm>
#include <cstdint>

#include "component/tls/fingerprint.h"
#include "lib/tls/messages.h"
#include "lib/tls/signature.h"

namespace tarvok::component::tls::detail {
namespace {

using lib::tls::ByteView;
using lib::tls::FindExtension;

constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;

bool Has(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The body of a 16-bit list extension; empty when absent or malformed.
std::vector<uint16_t> U16List(const lib::tls::ClientHello& ch, uint16_t type) {
  const auto* e = FindExtension(ch.extensions, type);
  if (!e) return {};
  auto list = lib::tls::ParseU16List(e->data);
  return list ? std::move(*list) : std::vector<uint16_t>{};
}

}  // namespace

std::shared_ptr<const lib::tls::Config> EngineServerConfig(const ca::Config& cfg) {
  // OpenSSL's own group list differs from the engine's; a version bound
  // below TLS 1.3 leaves the engine nothing to speak.
  if (!cfg.curve_preferences.empty() || cfg.certificates.empty()) return nullptr;
  if (cfg.max_version != 0 && cfg.max_version < lib::tls::kVersionTLS13) return nullptr;
  if (cfg.min_version > lib::tls::kVersionTLS13) return nullptr;
  auto made = UConfig(cfg);
  if (!made) return nullptr;
  // TLS 1.2 suites only: never used by a TLS 1.3 handshake.
  (*made)->cipher_suites.clear();
  (*made)->client_session_cache = nullptr;
  return std::move(*made);
}

bool EngineAnswers(const lib::tls::Config& cfg, std::span<const std::byte> record) {
  ByteView rec(reinterpret_cast<const uint8_t*>(record.data()), record.size());
  if (rec.size() < kRecordHeader + kHandshakeHeader) return false;
  if (rec[0] != static_cast<uint8_t>(lib::tls::ContentType::kHandshake)) return false;
  const size_t rec_len = size_t{rec[3]} << 8 | rec[4];
  if (rec.size() != kRecordHeader + rec_len) return false;
  ByteView msg = rec.subspan(kRecordHeader);
  if (msg[0] != static_cast<uint8_t>(lib::tls::HandshakeType::kClientHello)) return false;
  const size_t msg_len = size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3];
  // The whole hello and nothing after it in this record.
  if (msg.size() != kHandshakeHeader + msg_len) return false;
  auto ch = lib::tls::ParseClientHello(msg.subspan(kHandshakeHeader));
  if (!ch) return false;

  const auto* sv = FindExtension(ch->extensions, lib::tls::kExtSupportedVersions);
  if (!sv) return false;
  auto versions = lib::tls::ParseClientVersions(sv->data);
  if (!versions || !Has(*versions, lib::tls::kVersionTLS13)) return false;
  if (!Has(ch->cipher_suites, lib::tls::kTLS_AES_128_GCM_SHA256) &&
      !Has(ch->cipher_suites, lib::tls::kTLS_AES_256_GCM_SHA384) &&
      !Has(ch->cipher_suites, lib::tls::kTLS_CHACHA20_POLY1305_SHA256)) {
    return false;
  }
  const auto groups = U16List(*ch, lib::tls::kExtSupportedGroups);
  if (!Has(groups, lib::tls::kGroupX25519) && !Has(groups, lib::tls::kGroupSecp256r1) &&
      !Has(groups, lib::tls::kGroupSecp384r1)) {
    return false;
  }
  if (cfg.certificates.empty() ||
      !lib::tls::PickScheme(cfg.certificates.front(),
                            U16List(*ch, lib::tls::kExtSignatureAlgorithms))) {
    return false;
  }
  // Without a protocol in common OpenSSL decides: it lets an h2 server go
  // on without ALPN for an http/1.1 client, and otherwise refuses.
  if (const auto* e = FindExtension(ch->extensions, lib::tls::kExtALPN);
      e && !cfg.next_protos.empty()) {
    auto offered = lib::tls::ParseALPN(e->data);
    if (!offered) return false;
    bool common =
        std::any_of(cfg.next_protos.begin(), cfg.next_protos.end(), [&](const std::string& p) {
          return std::find(offered->begin(), offered->end(), p) != offered->end();
        });
    if (!common) return false;
  }
  return true;
}

}  // namespace tarvok::component::tls::detail
