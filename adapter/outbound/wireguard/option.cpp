/*
 * Turns the proxy's address texts into prefixes and checks the texts meant for the device's
 * configuration. Both functions stop at the first bad value and return an error that says which
 * option it came from.
 */
#include "adapter/outbound/wireguard/option.h"

#include <fmt/format.h>

namespace tarvok::adapter::outbound {

namespace netip = lib::netip;

Result<std::vector<netip::Prefix>> Prefixes(const WireGuardOption& option, std::string* warning) {
  std::vector<netip::Prefix> out;
  if (!option.Ip.empty()) {
    std::string text = option.Ip;
    bool bare = text.find('/') == std::string::npos;
    if (bare) {
      // An IPv6 address under "ip" is taken as its own host, not as a /32
      // range of IPv6 space.
      auto a = netip::ParseAddr(text);
      // A text that does not parse counts as not IPv6 and gets "/32"; ParsePrefix below then
      // reports the error.
      bool v6 = a && a->Is6() && !a->Is4In6();
      text += v6 ? "/128" : "/32";
      if (v6 && warning) *warning = fmt::format("IPv6 address {} given under \"ip\", use \"ipv6\"", option.Ip);
    }
    auto p = netip::ParsePrefix(text);
    if (!p) return Fail(Errorf("ip address parse error: {}", p.error()));
    out.push_back(*p);
  }
  if (!option.Ipv6.empty()) {
    std::string text = option.Ipv6;
    if (text.find('/') == std::string::npos) text += "/128";
    auto p = netip::ParsePrefix(text);
    if (!p) return Fail(Errorf("ipv6 address parse error: {}", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail("missing local address");
  return out;
}

namespace {

Status Clean(std::string_view key, std::string_view text) {
  // The unsigned type matters: where char is signed, the bytes of non-ASCII UTF-8 text would be
  // negative and fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(fmt::format("invalid {}: control character in the text", key));
  }
  return {};
}

}  // namespace

Status CheckConfigTexts(const WireGuardOption& o) {
  auto peer = [](const WireGuardPeerOption& p, std::string_view where) -> Status {
    for (auto [k, v] : {std::pair<std::string_view, const std::string*>{"server", &p.Server},
                        {"public-key", &p.PublicKey},
                        {"pre-shared-key", &p.PreSharedKey}}) {
      if (auto s = Clean(fmt::format("{}{}", where, k), *v); !s) return s;
    }
    for (const auto& a : p.AllowedIPs) {
      if (auto s = Clean(fmt::format("{}allowed-ips", where), a); !s) return s;
    }
    return {};
  };
  if (auto s = Clean("private-key", o.PrivateKey); !s) return s;
  // The options inherit the peer fields, so the proxy itself is checked as a peer, with no prefix
  // on its keys. Entries of Peers are named by index from zero, as in "peer 0 public-key".
  if (auto s = peer(o, ""); !s) return s;
  for (size_t i = 0; i < o.Peers.size(); ++i) {
    if (auto s = peer(o.Peers[i], fmt::format("peer {} ", i)); !s) return s;
  }
  if (o.AmneziaWG) {
    const auto& a = *o.AmneziaWG;
    for (auto [k, v] : {std::pair<std::string_view, const std::string*>{"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3},
                        {"h4", &a.H4}, {"i1", &a.I1}, {"i2", &a.I2}, {"i3", &a.I3}, {"i4", &a.I4}, {"i5", &a.I5},
                        {"j1", &a.J1}, {"j2", &a.J2}, {"j3", &a.J3}}) {
      if (auto s = Clean(fmt::format("amnezia-wg-option {}", k), *v); !s) return s;
    }
  }
  return {};
}

}  // namespace tarvok::adapter::outbound
