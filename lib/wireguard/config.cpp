/*
 * Reads a configuration text of key=value lines into a DeviceConfig without touching a device.
 * Lines up to the first public_key describe the device; each public_key then starts a peer that
 * takes the lines after it. The first bad line ends parsing with an error and no partial result.
 * AmneziaWG settings are gathered line by line and checked together once the text is complete.
 */
#include "lib/wireguard/config.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace tarvok::lib::wireguard {
namespace {

// Each pair of digits forms one byte, high digit first: "a8" gives 10 << 4 | 8, which is 168. The
// length check keeps the indexing in bounds.
Result<crypto::SecretBytes> HexKey(std::string_view v) {
  if (v.size() != 64) return Fail(fmt::format("key must be 64 hexadecimal characters, got {}", v.size()));
  crypto::SecretBytes out(32);
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(v[2 * i]), lo = nib(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("key is not hexadecimal");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// T sets the accepted range: as uint16_t, 65535 passes and 65536 is refused. Trailing characters
// and an empty value also fail.
template <typename T>
Result<T> Number(std::string_view v) {
  T n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return Fail("not a number in range");
  return n;
}

// Flags can only be switched on; leaving the line out is the way to say false, and "false" itself
// is an error.
Result<bool> True(std::string_view v) {
  if (v == "true") return true;
  return Fail("only \"true\" is accepted");
}

}  // namespace

// Each line, including the last, must end in a line break, so a text cut off mid-line is refused
// rather than read as a shorter value. Empty lines are skipped but counted, and an empty text
// gives the defaults.
Result<DeviceConfig> ParseConfig(std::string_view text, bool amnezia) {
  DeviceConfig cfg;
  PeerConfig* peer = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return Fail(fmt::format("configuration line {}: not ended by a line break", line_no + 1));
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    if (line.empty()) continue;
    // Only the first "=" splits the line, so any later one stays in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(fmt::format("configuration line {}: no \"=\"", line_no));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto bad = [&](const Error& why) {
      return Fail(fmt::format("configuration line {}: invalid {}: {}", line_no, key, why.Message()));
    };
    if (key == "public_key") {
      auto k = HexKey(value);
      if (!k) return bad(k.error());
      cfg.peers.emplace_back();
      // Fetched again for each peer, since emplace_back may move the vector's elements and
      // invalidate the earlier pointer.
      peer = &cfg.peers.back();
      std::copy(k->begin(), k->end(), peer->public_key.begin());
      continue;
    }
    // No peer yet means device keys. After the first public_key there is no way back: a later
    // listen_port is refused as an unknown peer key.
    if (!peer) {
      if (key == "private_key") {
        auto k = HexKey(value);
        if (!k) return bad(k.error());
        cfg.private_key = std::move(*k);
      } else if (key == "listen_port") {
        auto n = Number<uint16_t>(value);
        if (!n) return bad(n.error());
        cfg.listen_port = *n;
      } else if (key == "fwmark") {
        auto n = Number<uint32_t>(value);
        if (!n) return bad(n.error());
        cfg.fwmark = *n;
      } else if (key == "replace_peers") {
        auto b = True(value);
        if (!b) return bad(b.error());
        cfg.replace_peers = true;
      } else if (amnezia && IsAmneziaKey(key)) {
        // Created by the first such key, so an unset value means the text named none. Keys not
        // given keep the defaults.
        if (!cfg.amnezia) cfg.amnezia.emplace();
        if (auto st = ParseAmneziaKey(key, value, *cfg.amnezia); !st) return bad(st.error());
      } else {
        return Fail(fmt::format("configuration line {}: unknown device key \"{}\"", line_no, key));
      }
      continue;
    }
    if (key == "remove" || key == "update_only" || key == "replace_allowed_ips") {
      auto b = True(value);
      if (!b) return bad(b.error());
      (key == "remove" ? peer->remove : key == "update_only" ? peer->update_only : peer->replace_allowed_ips) = true;
    } else if (key == "preshared_key") {
      auto k = HexKey(value);
      if (!k) return bad(k.error());
      peer->preshared_key = std::move(*k);
    } else if (key == "endpoint") {
      auto ap = netip::ParseAddrPort(value);
      if (!ap) return bad(ap.error());
      peer->endpoint = *ap;
    } else if (key == "persistent_keepalive_interval") {
      auto n = Number<uint16_t>(value);
      if (!n) return bad(n.error());
      peer->persistent_keepalive = *n;
    } else if (key == "allowed_ip") {
      auto p = netip::ParsePrefix(value);
      if (!p) return bad(p.error());
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return bad(Error::New("only version 1 is known"));
    } else {
      return Fail(fmt::format("configuration line {}: unknown peer key \"{}\"", line_no, key));
    }
  }
  // Waits for the end because keys may come in any order and can clash with defaults: h3=1 alone
  // collides with the default h1. The error gives no line number, as several lines may be
  // involved.
  if (cfg.amnezia) {
    if (auto st = CheckAmnezia(*cfg.amnezia); !st) return Fail(Errorf("invalid AmneziaWG settings: {}", st.error()));
  }
  return cfg;
}

}  // namespace tarvok::lib::wireguard
