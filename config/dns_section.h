// The dns section and the hosts key of a configuration, checked and built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/fakeip/pool.h"
#include "component/resolver/hosts_table.h"
#include "config/lists.h"
#include "config/raw_config.h"
#include "constant/dns.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "lib/netip/netip.h"

namespace tarvok::config {

// The parsed dns section: the resolver's own settings (dns::Config, handed
// to the resolver as they are, IPv6 narrowed by the general switch) and what
// the rest of the DNS subsystem takes. respect-rules shows as the proxy name
// "RULES" on the name servers it applies to.
struct DNS : dns::Config {
  bool Enable = false;
  bool PreferH3 = false;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::kDNSNormal;
  lib::netip::Prefix FakeIPRange;   // invalid: not set
  std::shared_ptr<component::fakeip::Pool> FakeIPPool;
  lib::netip::Prefix FakeIPRange6;  // invalid: not set
  std::shared_ptr<component::fakeip::Pool> FakeIPPool6;
  std::shared_ptr<const component::fakeip::Skipper> FakeIPSkipper;
};

// The whole section is checked whether DNS is enabled or not; the first
// failing check ends it. The fake-IP pools of fake-ip mode are made here but
// do not touch the cache file: a pool's stored state is read (and a table of
// another range flushed) only when the configuration is applied, so a parse
// that is never applied leaves the running pool's mappings alone.
//
// While DNS is enabled, name servers of the kinds this build cannot query yet
// (DNS over QUIC, and HTTPS URLs that would use HTTP/3: "h3" = "true" or
// prefer-h3) are refused with "DNS NameServer %s: %s name servers are not
// supported yet".
Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderTable& rule_providers);

// The hosts key over the entry localhost -> 127.0.0.1: "%s is not a valid
// value", "%s, there is a cycle in domain name mapping". An alias chain that
// loops without passing the key being inserted ends the walk with the same
// cycle error.
Result<std::shared_ptr<const component::resolver::Hosts>> ParseHosts(const RawConfig& raw);

namespace detail {
// The pure-IP test of a default name server's address.
bool IsPureIPAddr(const std::string& addr);
// Every interface address that is neither loopback nor link-local.
Result<std::vector<lib::netip::Addr>> LanAddrs();
}  // namespace detail

}  // namespace tarvok::config
