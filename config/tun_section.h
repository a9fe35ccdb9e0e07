// The TUN settings and the sniffer settings of a parsed configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/utils/ranges.h"
#include "config/lists.h"
#include "config/raw_config.h"
#include "listener/config/tun.h"

namespace tarvok::config {

struct DNS;

// The TUN record: every key of the tun section, and the device's IPv4
// address derived from the fake-IP range (its address with length 30, or
// 198.18.0.1/30 without one), in every DNS mode.
listener::config::Tun ParseTun(const RawTun& raw, const DNS& dns);

// What one sniffer type does: whether a found host replaces the destination,
// and on which ports it looks.
struct SnifferConfig {
  bool OverrideDest = false;
  common::utils::IntRanges<uint16_t> Ports;
};

// The parsed sniffer section; the sniffer component is built from it when
// the configuration is applied.
struct SnifferSection {
  bool Enable = false;
  std::map<std::string, SnifferConfig> Sniffers;  // "TLS", "HTTP", "QUIC"
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// Errors: the port range reader's, "not find the sniffer[%s]", and the list
// errors wrapped as "error in force-domain, error:%w" (likewise
// skip-src-address, skip-dst-address, skip-domain).
Result<SnifferSection> ParseSniffer(const RuleProviderTable& rule_providers, const RawSniffer& raw);

}  // namespace tarvok::config
