// The device's line-based configuration text: "key=value" lines, each ended
// by "\n". Device keys come first; "public_key=" opens a peer section and
// the keys after it apply to that peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/netip/netip.h"
#include "lib/wireguard/amnezia.h"
#include "lib/wireguard/noise.h"

namespace tarvok::lib::wireguard {

struct PeerConfig {
  Key public_key{};
  bool remove = false;
  bool update_only = false;  // change an existing peer only, never create one
  bool replace_allowed_ips = false;
  std::optional<crypto::SecretBytes> preshared_key;
  std::optional<netip::AddrPort> endpoint;
  std::optional<uint16_t> persistent_keepalive;  // seconds, 0 = off
  std::vector<netip::Prefix> allowed_ips;
};

struct DeviceConfig {
  std::optional<crypto::SecretBytes> private_key;  // 32 bytes
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  // An AmneziaWG device's settings, when the text gives any: they replace
  // the device's settings as a whole.
  std::optional<Amnezia> amnezia;
  std::vector<PeerConfig> peers;
};

// Parses the whole text first, so a refused text changes nothing. Errors
// name the key and the line number, never the value (it may be a key).
// With amnezia the AmneziaWG keys are taken too.
Result<DeviceConfig> ParseConfig(std::string_view text, bool amnezia = false);

}  // namespace tarvok::lib::wireguard
