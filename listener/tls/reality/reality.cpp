/*
 * Turns a listener's configuration into the settings its handshakes share. Build decodes and
 * checks the private key and the short IDs, returns the first error it meets, and generates the
 * key that signs handshakes. The Builder then passes the same read-only settings to each listener
 * it wraps, so nothing is decoded again per connection.
 */
#include "listener/tls/reality/reality.h"

#include <fmt/format.h>

#include "common/convert/base64.h"
#include "listener/tls/reality/handshake.h"
#include "common/clock/clock.h"

namespace tarvok::listener::tls::reality {
namespace {

using lib::runtime::Error;
using lib::runtime::Fail;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills from the left and leaves the rest zero: "abcd" gives ab cd and six zero bytes. The caller
// must limit the length, since out has room for 16 digits only. Characters are checked before the
// length, so "abz" reports the z.
Result<std::array<uint8_t, 8>> DecodeShortID(std::string_view text) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigit(text[i]) < 0) {
      return Fail(Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                                         static_cast<unsigned char>(text[i]), text[i])));
    }
  }
  if (text.size() % 2 != 0) return Fail(Error::New("encoding/hex: odd length hex string"));
  for (size_t i = 0; i < text.size() / 2; ++i) {
    out[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Builder>> Build(const Config& cfg, std::shared_ptr<constant::Tunnel> tunnel) {
  auto s = std::make_shared<Settings>();
  s->dest = cfg.Dest;
  if (cfg.ServerNames) s->server_names.insert(cfg.ServerNames->begin(), cfg.ServerNames->end());
  auto key = common::convert::DecodeBase64As(cfg.PrivateKey, {common::convert::Base64Alphabet::kURL, false});
  if (!key) return Fail(Error::Wrap("decode private key: " + key.error().Message(), key.error()));
  if (key->size() != 32) return Fail(Error::New("invalid private key"));
  s->private_key = lib::crypto::SecretBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key->data()), key->size()));
  // Wipes the decoded copy once SecretBytes has been built from it.
  lib::crypto::Cleanse(key->data(), key->size());
  // The setting counts microseconds: 60000000 is one minute.
  s->max_time_difference = std::chrono::microseconds(cfg.MaxTimeDifference);
  if (cfg.ShortID) {
    for (size_t i = 0; i < cfg.ShortID->size(); ++i) {
      const std::string& id = (*cfg.ShortID)[i];
      // Keeps DecodeShortID within its array: 18 digits are refused here, while 17 pass (17 / 2 =
      // 8) and then fail as an odd length.
      if (id.size() / 2 > 8) return Fail(Error::New(fmt::format("invalid short_id[{}]: {}", i, id)));
      auto decoded = DecodeShortID(id);
      if (!decoded) {
        return Fail(Error::Wrap(fmt::format("decode short_id[{}] '{}': {}", i, id, decoded.error().Message()),
                                decoded.error()));
      }
      // Padding makes "ab" and "ab00" the same entry.
      s->short_ids.insert(*decoded);
    }
  }
  s->proxy = cfg.Proxy;
  s->limit_upload = cfg.LimitFallbackUpload;
  s->limit_download = cfg.LimitFallbackDownload;
  s->tunnel = std::move(tunnel);
  s->clock = [] { return common::clock::Now(); };
  // One key per listener signs every handshake; the certificate's proof
  // differs per client.
  auto cert_key = lib::crypto::PrivateKey::Generate(lib::crypto::KeyType::kEd25519);
  if (!cert_key) return Fail(cert_key.error());
  // Read before cert_key is moved into the settings.
  auto pub = cert_key->Public().Ed25519Raw();
  if (!pub) return Fail(pub.error());
  s->cert_public = std::move(*pub);
  s->cert_key = std::make_shared<const lib::crypto::PrivateKey>(std::move(*cert_key));
  return std::make_shared<Builder>(std::move(s));
}

std::shared_ptr<common::net::Listener> Builder::NewListener(std::shared_ptr<common::net::Listener> inner,
                                                            ListenerOptions opts) const {
  return detail::NewRealityListener(std::move(inner), settings_, opts);
}

}  // namespace tarvok::listener::tls::reality
