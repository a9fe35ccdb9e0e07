/*
 * Turns the raw tun and sniffer settings into the records used when the configuration is applied.
 * The TUN half reports no errors but needs the DNS section parsed first, because the device
 * address comes from its fake-IP range. The sniffer half fills its record step by step and returns
 * at the first error, so a caller gets a complete record or none. Its checks run even when the
 * sniffer is disabled.
 */
#include "config/tun_section.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config/dns_section.h"
#include "log/log.h"

namespace tarvok::config {

namespace netip = lib::netip;

listener::config::Tun ParseTun(const RawTun& raw, const DNS& dns) {
  listener::config::Tun tun;
  // Assigns just the options part of tun; the interface switch and the IPv4 address lie outside it
  // and are set separately below.
  static_cast<listener::config::TunOptions&>(tun) = raw;
  tun.AutoDetectInterface = raw.AutoDetectInterface;
  netip::Addr addr = dns.FakeIPRange.IsValid() ? dns.FakeIPRange.Addr()
                                               : netip::MustParseAddr("198.18.0.1");
  tun.Inet4Address = {netip::Prefix(addr, 30)};
  return tun;
}

namespace {

// Folds case, so "tls" and "Tls" both give "TLS", the spelling used as map key. Other names give
// nullopt, which the caller turns into an error.
std::optional<std::string> SnifferType(std::string_view name) {
  std::string upper(name);
  // std::toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "TLS" || upper == "HTTP" || upper == "QUIC") return upper;
  return std::nullopt;
}

}  // namespace

Result<SnifferSection> ParseSniffer(const RuleProviderTable& rule_providers, const RawSniffer& raw) {
  SnifferSection s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIp;

  // A non-empty Sniff wins outright: Sniffing and the section-wide Ports are then not read.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(
          entry.Ports ? *entry.Ports : std::vector<std::string>{});
      if (!ports) return Fail(ports.error());
      auto type = SnifferType(name);
      if (!type) return Fail(fmt::format("not find the sniffer[{}]", name));
      // An entry without its own OverrideDest takes the section's. Names differing only in case
      // share one key, so the one visited later replaces the earlier.
      s.Sniffers[*type] = SnifferConfig{entry.OverrideDest.value_or(raw.OverrideDest), *ports};
    }
  } else {
    const std::vector<std::string> none;
    const auto& sniffing = raw.Sniffing ? *raw.Sniffing : none;
    if (raw.Enable && !sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed before the loop, so a bad port list fails even when no sniffer is named.
    auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : sniffing) {
      auto type = SnifferType(name);
      if (!type) return Fail(fmt::format("not find the sniffer[{}]", name));
      s.Sniffers[*type] = SnifferConfig{raw.OverrideDest, *ports};
    }
  }

  // Stands in for an absent address list, which is thus parsed as an empty one.
  const std::vector<std::string> none;
  auto force = ParseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", rule_providers);
  if (!force) return Fail(Errorf("error in force-domain, error:{}", force.error()));
  s.ForceDomain = std::move(*force);
  auto src = ParseIPCIDR(raw.SkipSrcAddress ? *raw.SkipSrcAddress : none, nullptr,
                         "sniffer.skip-src-address", rule_providers);
  if (!src) return Fail(Errorf("error in skip-src-address, error:{}", src.error()));
  s.SkipSrcAddress = std::move(*src);
  auto dst = ParseIPCIDR(raw.SkipDstAddress ? *raw.SkipDstAddress : none, nullptr,
                         "sniffer.skip-dst-address", rule_providers);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:{}", dst.error()));
  s.SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", rule_providers);
  if (!skip) return Fail(Errorf("error in skip-domain, error:{}", skip.error()));
  s.SkipDomain = std::move(*skip);
  return s;
}

}  // namespace tarvok::config
